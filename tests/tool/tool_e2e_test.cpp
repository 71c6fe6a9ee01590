// SPDX-License-Identifier: Apache-2.0
// Runs the built tool as a separate process in a fresh working directory and
// checks its standard output, standard error and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "library_log.h"
#include "shared_fixtures.h"
#include "test_text.h"

namespace {

namespace fs = std::filesystem;

const std::string kShared = FENWO_SHARED_DIR;
const std::string kFixtures = kShared + "/fixtures";
const std::string kClassMapName = "fenwo_ac_yamnet_class_map.csv";
constexpr int kClassCount = 521;
constexpr char kUsage[] = "fenwo-ac-03 <model.tflite> <audio_rate_16000.raw> <threshold>\n";
constexpr char kRawError[] = "\n*** ERROR: unable to open raw file ***\n";

std::string model(const std::string& name) { return kFixtures + "/models/" + name + ".tflite"; }
std::string recording(const std::string& name) {
  return kFixtures + "/recordings/" + name + ".raw";
}

using fenwo_test::readText;
using fenwo_test::splitLines;

// With an installed TensorFlow Lite (FENWO_TFLITE=system) only the tool's own
// contract is checked: its formats, exit statuses, stages and its own lines on
// standard error. The library's log lines ("INFO: ...") may come around them,
// and its scores and message texts are its own; the comparisons with the
// reference outputs and the engine's wording run with the builtin engine.
using fenwo_test::kBuiltinEngine;
using fenwo_test::ownErrorLines;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  long peakKiB = 0;  // the tool's peak resident memory (with its emulator)
};

// Where the tool's standard streams come from and go to, when not the
// defaults (standard input inherited, standard output captured).
struct Streams {
  int in = -1;               // descriptor to give as standard input
  std::string outPath;       // written instead of being captured
  bool closeStdout = false;  // the tool starts with descriptor 1 closed
};

// A fresh working directory per run, removed afterwards; the tool's output
// streams are captured in files beside it, not inside it.
class ToolRun {
 public:
  ToolRun() {
    std::string pattern = testing::TempDir() + "fenwo_e2e_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    fs::create_directory(workDir());
  }
  ~ToolRun() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;

  fs::path workDir() const { return root_ / "work"; }

  ToolRun& withClassMap() {
    fs::copy_file(kFixtures + "/yamnet_class_map.csv", workDir() / kClassMapName);
    return *this;
  }
  // Runs the tool with its address space limited to `bytes`.
  ToolRun& withAddressSpaceLimit(rlim_t bytes) {
    addressSpaceLimit_ = bytes;
    return *this;
  }
  ToolRun& withFile(const std::string& name, const std::string& content) {
    std::ofstream(workDir() / name, std::ios::binary) << content;
    return *this;
  }

  RunResult run(const std::vector<std::string>& args, const Streams& streams = {}) const {
    const fs::path outPath = root_ / "stdout";
    const fs::path errPath = root_ / "stderr";
    // A cross-built tool runs through the emulator (FENWO_TOOL_LAUNCHER,
    // empty natively).
    std::vector<std::string> copies;
    std::istringstream launcher(FENWO_TOOL_LAUNCHER);
    for (std::string word; launcher >> word;) copies.push_back(word);
    copies.push_back(FENWO_TOOL_BINARY);
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const std::string outTarget = streams.outPath.empty() ? outPath.string() : streams.outPath;
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = open(outTarget.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
          (streams.in >= 0 && dup2(streams.in, 0) < 0) || (streams.closeStdout && close(1) != 0) ||
          chdir(workDir().c_str()) != 0) {
        _exit(127);
      }
      const struct rlimit limit = {addressSpaceLimit_, addressSpaceLimit_};
      if (addressSpaceLimit_ != RLIM_INFINITY && setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
      execv(argv[0], argv.data());
      _exit(127);
    }
    RunResult result;
    int waitStatus = 0;
    struct rusage usage {};
    if (pid > 0 && wait4(pid, &waitStatus, 0, &usage) == pid) {
      result.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
      result.peakKiB = usage.ru_maxrss;
    }
    result.out = readText(outPath);
    result.err = readText(errPath);
    return result;
  }

 private:
  fs::path root_;
  rlim_t addressSpaceLimit_ = RLIM_INFINITY;
};

// One parsed report line.
struct Entry {
  std::string idx;
  double prob = 0;
  std::string probText;
  std::string threshold;
  std::string ts;
};

// Parses a whole report, failing the test on any line out of format.
std::vector<Entry> parseReport(const std::string& out) {
  static const std::regex kLine(
      R"re(\{ "idx" : "([^"]*)", "prob" : "([^"]*)", "threshold" : "([^"]*)", "ts" : "(\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d\.\d{3})" \},)re");
  std::vector<Entry> entries;
  const std::vector<std::string> lines = splitLines(out);
  EXPECT_TRUE(!out.empty() && out.back() == '\n');
  if (lines.size() < 2 || lines.front() != "[" || lines.back() != "]") {
    ADD_FAILURE() << "not a bracketed report:\n" << out;
    return entries;
  }
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, kLine)) {
      ADD_FAILURE() << "line out of format: " << lines[i];
      continue;
    }
    entries.push_back({m[1], std::strtod(m[2].str().c_str(), nullptr), m[2], m[3], m[4]});
  }
  return entries;
}

TEST(ToolCommandLine, WrongArgumentCountPrintsOnlyTheUsage) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  const std::vector<std::vector<std::string>> cases = {{}, {"a", "b"}, {"a", "b", "c", "d"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    ToolRun tool;
    tool.withClassMap();
    const RunResult r = tool.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

TEST(ToolFailures, MissingRecordingIsReportedOnStandardOutputFirst) {
  // Neither the class map nor the model exists: any attempt to read them
  // would add its own message.
  ToolRun tool;
  const RunResult r = tool.run({"no_model.tflite", "no_recording.raw", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kRawError);
  EXPECT_EQ(r.err, "");
}

// The class map's message, then where the tool looked and what to copy there.
std::string classMapMissing(const ToolRun& tool) {
  return "Could not open fenwo_ac_yamnet_class_map.csv file\n"
         "fenwo-ac-03 reads it from the working directory (" +
         fs::canonical(tool.workDir()).string() +
         "): copy the published yamnet_class_map.csv there as fenwo_ac_yamnet_class_map.csv\n";
}

TEST(ToolFailures, MissingClassMapEndsTheRunBeforeTheModel) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  ToolRun tool;
  const RunResult r = tool.run({"no_model.tflite", recording("speech_yes"), "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, classMapMissing(tool));
}

TEST(ToolFailures, ShortClassMapEndsTheRunBeforeTheModel) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  ToolRun tool;
  tool.withFile(kClassMapName, "index,mid,display_name\n0,a,x\n1,b,y\n2,c,z\n");
  const RunResult r = tool.run({"no_model.tflite", recording("speech_yes"), "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "fenwo_ac_yamnet_class_map.csv holds 3 class rows; 521 are "
            "needed\n");
}

TEST(ToolFailures, UnloadableModelGivesTheLibraryMessageThenOneErrorAtLine) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  const std::string realModel = readText(model("yamnet_v1"));
  std::string wrongIdentifier = realModel;
  wrongIdentifier[5] = 'Z';
  struct Case {
    const char* name;     // model path in the working directory
    std::string content;  // written there unless empty
    const char* message;  // part of the engine's diagnostic
  };
  const Case cases[] = {
      {"no_model.tflite", "", "Could not open 'no_model.tflite'"},
      {"model.txt", "this is not a model\n", "no TFL3 identifier"},
      {"truncated.tflite", realModel.substr(0, realModel.size() / 2), "damaged"},
      {"wrong_id.tflite", wrongIdentifier, "no TFL3 identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun tool;
    tool.withClassMap();
    if (!c.content.empty()) tool.withFile(c.name, c.content);
    const RunResult r = tool.run({c.name, recording("speech_yes"), "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = splitLines(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    if (kBuiltinEngine) {
      EXPECT_NE(lines.front().find(c.message), std::string::npos) << r.err;
    }
    // The source's path is relative to the repository, wherever the tree was
    // built (ccache's base_dir may pass it to the compiler as "../src/...").
    EXPECT_TRUE(std::regex_match(
        lines.back(), std::regex(R"(Error at (\.\./)*src/commands/fenwo-ac-03\.cpp:\d+)")))
        << r.err;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      EXPECT_EQ(lines[i].find("Error at "), std::string::npos) << r.err;
    }
  }
}

TEST(ToolFailures, ModelsWithoutUsableFloatTensorsAreRefused) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  struct Case {
    const char* model;
    const char* expectedErr;
  };
  const Case cases[] = {
      {FENWO_TEST_MODEL_DIR "/int8_input.tflite",
       "the model's first input (tensor 'int8_waveform') is INT8; FLOAT32 is "
       "needed\n"},
      {FENWO_TEST_MODEL_DIR "/four_scores.tflite",
       "Used 4 of 15600 samples: the model's first input holds 4\n"
       "the model's first output (tensor 'scores') holds 4 scores; at least "
       "521 are needed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    ToolRun tool;
    tool.withClassMap();
    const RunResult r = tool.run({c.model, recording("speech_yes"), "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ownErrorLines(r.err), c.expectedErr);
  }
}

// A class map that is a directory cannot be read as one.
TEST(ToolFailures, ClassMapDirectoryIsAMapThatCannotBeOpened) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  ToolRun tool;
  fs::create_directory(tool.workDir() / kClassMapName);
  const RunResult r = tool.run({model("yamnet_v1"), recording("speech_yes"), "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, classMapMissing(tool));
}

// A report that cannot be written whole is a failure, with one line saying so.
TEST(ToolFailures, UnwritableStandardOutputFailsTheRun) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  struct Case {
    const char* name;
    Streams streams;
  };
  Streams full;
  full.outPath = "/dev/full";
  Streams closed;
  closed.closeStdout = true;
  const Case cases[] = {{"full device", full}, {"closed", closed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun tool;
    tool.withClassMap();
    const RunResult r = tool.run({model("yamnet_v1"), recording("dog_bark"), "0.2"}, c.streams);
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = splitLines(ownErrorLines(r.err));
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("Could not write the report to standard output", 0), 0u) << r.err;
  }
}

// Endless sources are read up to the reader's bound, not until memory runs
// out: the report comes, with a note of what was used, in about the memory of
// a short clip.
TEST(ToolReport, EndlessSourcesAreReadUpToABound) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  ToolRun tool;
  tool.withClassMap();
  const RunResult clip = tool.run({model("yamnet_v1"), recording("dog_bark"), "0.2"});
  ASSERT_EQ(clip.status, 0) << clip.err;

  const std::string note =
      "Used 15600 of at least 1048576 samples: the model's first input holds 15600; only "
      "the first 2097152 bytes of the recording were read\n";
  // The allowance covers the bounded samples (4 MiB) and the emulator's or
  // the sanitizers' own growth; an unbounded reader never returns at all.
  constexpr long kAllowanceKiB = 16 * 1024;

  const RunResult zero = tool.run({model("yamnet_v1"), "/dev/zero", "0.2"});
  EXPECT_EQ(zero.status, 0);
  EXPECT_EQ(ownErrorLines(zero.err), note);
  EXPECT_EQ(parseReport(zero.out).empty(), false);
  EXPECT_LE(zero.peakKiB, clip.peakKiB + kAllowanceKiB);

  // A writer that never stops: it ends by SIGPIPE once the tool has exited.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    close(fds[0]);
    const std::string block(4096, '\x10');
    while (write(fds[1], block.data(), block.size()) > 0) {
    }
    _exit(0);
  }
  close(fds[1]);
  Streams streams;
  streams.in = fds[0];
  const RunResult piped = tool.run({model("yamnet_v1"), "/dev/stdin", "0.2"}, streams);
  close(fds[0]);
  int writerStatus = 0;
  waitpid(writer, &writerStatus, 0);
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(ownErrorLines(piped.err), note);
  EXPECT_EQ(parseReport(piped.out).empty(), false);
  EXPECT_LE(piped.peakKiB, clip.peakKiB + kAllowanceKiB);
}

// A small damaged model whose tensors would take about 700 MiB: with less
// than that to be had, the engine refuses it while allocating, naming both
// figures, and never touches the memory.
TEST(ToolFailures, ModelNeedingMoreMemoryThanTheProcessMayHaveIsRefusedUntouched) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
  FENWO_SKIP_WITHOUT_FIXTURES();
  if (!kBuiltinEngine) GTEST_SKIP() << "the engine's own memory check and message";
  if (std::string(FENWO_TOOL_LAUNCHER) != "") {
    GTEST_SKIP() << "the emulator reserves more address space than the limit";
  }
  constexpr rlim_t kLimit = rlim_t{400} << 20;
  ToolRun tool;
  tool.withClassMap().withAddressSpaceLimit(kLimit);
  const RunResult r =
      tool.run({kFixtures + "/hostile/huge-plan.tflite", recording("dog_bark"), "0.2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.err, m,
      std::regex(R"(tensors need (\d+) bytes, more than the (\d+) this process can be given)")))
      << r.err;
  EXPECT_GT(std::stoull(m[1]), 600ull << 20);
  EXPECT_LT(std::stoull(m[2]), kLimit);
  EXPECT_LT(r.peakKiB, 64 * 1024);
}

// The threshold argument is read only as a leading number; text that is no
// number reads as 0. A text that is not wholly a number, or a value outside
// 0-1, is still used so, with one line saying what it was read as.
TEST(ToolReport, ThresholdSelectsTheSameScoresAsAFullReport) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  ToolRun tool;
  tool.withClassMap();
  const std::vector<std::string> base = {model("yamnet_v1"), recording("speech_yes")};
  auto runAt = [&](const std::string& threshold, const std::string& note) {
    std::vector<std::string> args = base;
    args.push_back(threshold);
    const RunResult r = tool.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ownErrorLines(r.err), note);
    return parseReport(r.out);
  };
  const std::vector<Entry> full = runAt("0", "");
  ASSERT_EQ(full.size(), static_cast<std::size_t>(kClassCount));

  struct Case {
    const char* argument;
    double value;
    const char* printed;
    const char* note;  // on standard error
  };
  const Case cases[] = {
      {"0.5", 0.5, "0.500", ""},
      {"1", 1.0, "1.000", ""},
      {"0.5abc", 0.5, "0.500", "Note: the threshold \"0.5abc\" is not a number; read as 0.5\n"},
      {"abc", 0.0, "0.000", "Note: the threshold \"abc\" is not a number; read as 0\n"},
      {"0,5", 0.0, "0.000", "Note: the threshold \"0,5\" is not a number; read as 0\n"},
      {"2", 2.0, "2.000", "Note: the threshold \"2\" lies outside 0-1; read as 2\n"},
      {"-0.25", -0.25, "-0.250", "Note: the threshold \"-0.25\" lies outside 0-1; read as -0.25\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    std::vector<std::string> expected;
    for (const Entry& e : full) {
      if (e.prob >= c.value) expected.push_back(e.idx + " " + e.probText);
    }
    std::vector<std::string> listed;
    for (const Entry& e : runAt(c.argument, c.note)) {
      listed.push_back(e.idx + " " + e.probText);
      EXPECT_EQ(e.threshold, c.printed);
    }
    EXPECT_EQ(listed, expected);
  }
}

// A recording that starts like a WAV, FLAC or Ogg file is still read as raw
// PCM (header and all) and reported as usual, with one line saying so.
TEST(ToolReport, FilesWithAHeaderAreReadAsRawWithANote) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  const std::string audio = readText(recording("dog_bark"));
  const struct {
    const char* name;
    std::string head;
    const char* format;  // empty: no note
  } cases[] = {
      {"bark.wav", std::string("RIFF\x24\x79\0\0WAVEfmt ", 16), "WAV"},
      {"bark.flac", std::string("fLaC\0\0\0\x22", 8), "FLAC"},
      {"bark.ogg", std::string("OggS\0\x02\0\0", 8), "Ogg"},
      {"riff.raw", std::string("RIFF\x24\x79\0\0AVI ", 12), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun tool;
    tool.withClassMap().withFile(c.name, c.head + audio.substr(c.head.size()));
    const RunResult r = tool.run({model("yamnet_v1"), c.name, "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parseReport(r.out).size(), static_cast<std::size_t>(kClassCount));
    const std::string note =
        *c.format == '\0'
            ? ""
            : std::string("Note: ") + c.name + " starts like a " + c.format +
                  " file; fenwo-ac-03 reads headerless 16 kHz mono 16-bit PCM, so its header is "
                  "read as samples (fenwo-ac-stream decodes WAV, FLAC and Ogg files)\n";
    EXPECT_EQ(ownErrorLines(r.err), note);
  }
}

struct GoodRunCase {
  std::string model;
  std::string clip;
  bool stable = false;  // response to a 1-LSB perturbation below 0.01
  int top = -1;         // reference top class, when its margin exceeds 0.1
};

void PrintTo(const GoodRunCase& c, std::ostream* os) { *os << c.model << " on " << c.clip; }

// The recordings and their stability, from the goldens' own table.
// Without the fixtures one placeholder case stands for each suite, so that it
// is reported as skipped rather than as never instantiated.
std::vector<GoodRunCase> goodRunCases(const std::string& modelName) {
  if (!fenwo_test::SharedFixturesPresent()) return {{modelName, "fixtures_missing"}};
  std::vector<GoodRunCase> cases;
  std::ifstream in(kFixtures + "/golden/stability.tsv");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, clip, top, margin, response;
    std::getline(fields, name, '\t');
    std::getline(fields, clip, '\t');
    std::getline(fields, top, '\t');
    std::getline(fields, margin, '\t');
    std::getline(fields, response, '\t');
    if (name != modelName) continue;
    GoodRunCase c{name, clip};
    // The empty recording cannot be perturbed ("na"); its all-zero input is
    // as deterministic as digital silence.
    c.stable = response == "na" || std::atof(response.c_str()) < 0.01;
    if (std::atof(margin.c_str()) > 0.1) c.top = std::atoi(top.c_str());
    cases.push_back(c);
  }
  return cases;
}

std::string caseName(const testing::TestParamInfo<GoodRunCase>& info) {
  std::string name = info.param.clip;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

class ToolGoodRun : public testing::TestWithParam<GoodRunCase> {};

TEST_P(ToolGoodRun, ReportsEveryClassInOrderCloseToTheReference) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  const GoodRunCase& c = GetParam();
  ToolRun tool;
  tool.withClassMap();
  const RunResult r = tool.run({model(c.model), recording(c.clip), "0"});
  ASSERT_EQ(r.status, 0) << r.err;

  const std::size_t samples = fs::file_size(recording(c.clip)) / 2;
  if (samples > 15600) {
    EXPECT_EQ(ownErrorLines(r.err), "Used 15600 of " + std::to_string(samples) +
                                         " samples: the model's first input holds 15600\n");
  } else {
    EXPECT_EQ(ownErrorLines(r.err), "");
  }

  const std::vector<Entry> entries = parseReport(r.out);
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kClassCount));
  const std::vector<std::string> golden =
      splitLines(readText(kFixtures + "/golden/" + c.model + "/" + c.clip + ".txt"));
  ASSERT_EQ(golden.size(), static_cast<std::size_t>(kClassCount));

  int top = 0;
  int worst = 0;
  double worstDifference = 0;
  for (int i = 0; i < kClassCount; ++i) {
    const Entry& e = entries[i];
    EXPECT_EQ(e.idx, std::to_string(i));
    EXPECT_EQ(e.threshold, "0.000");
    EXPECT_EQ(e.ts, entries[0].ts);
    EXPECT_EQ(e.probText.size(), 11u) << e.probText;
    EXPECT_TRUE(e.prob >= 0 && e.prob <= 1) << e.probText;
    const double difference = std::fabs(e.prob - std::atof(golden[i].c_str()));
    if (!(difference <= worstDifference)) {
      worst = i;
      worstDifference = difference;
    }
    if (e.prob > entries[top].prob) top = i;
  }
  if (kBuiltinEngine && c.stable) {
    EXPECT_LE(worstDifference, 0.05)
        << "class " << worst << ": " << entries[worst].probText << ", reference " << golden[worst];
  }
  if (kBuiltinEngine && c.top >= 0) {
    EXPECT_EQ(top, c.top);
  }
}

INSTANTIATE_TEST_SUITE_P(YamnetV1, ToolGoodRun, testing::ValuesIn(goodRunCases("yamnet_v1")),
                         caseName);

INSTANTIATE_TEST_SUITE_P(YamnetV2, ToolGoodRun, testing::ValuesIn(goodRunCases("yamnet_v2")),
                         caseName);

}  // namespace
