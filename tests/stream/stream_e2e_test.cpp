// SPDX-License-Identifier: Apache-2.0
// Runs the built stream command as a separate process, on fixtures and on
// files made from them with sox, and checks its records against the tool's
// own scores, across formats, failures, pipes, signals and thread counts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "library_log.h"
#include "shared_fixtures.h"
#include "stream/json_records.h"
#include "stream/stream_sandbox.h"
#include "test_text.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kFixtures = std::string(FENWO_SHARED_DIR) + "/fixtures";
const std::string kClassMap = kFixtures + "/yamnet_class_map.csv";
constexpr int kClassCount = 521;
constexpr std::size_t kWindow = 15600;
constexpr std::size_t kHop = 7800;

std::string model(const std::string& name) { return kFixtures + "/models/" + name + ".tflite"; }
std::string recording(const std::string& name) {
  return kFixtures + "/recordings/" + name + ".raw";
}

using fenwo_test::readText;
using fenwo_test::splitLines;

using fenwo_test::kBuiltinEngine;
using fenwo_test::ownErrorLines;

using fenwo_test::parseRecords;

// Standard error without the notes a live input gets when classification
// falls behind the pipe (a slow machine, an emulator): they say how fast this
// machine is, not how the input was read.
std::string withoutPaceNotes(const std::string& err) {
  static const std::regex kPace(
      "fenwo-ac-stream: .*: (classification is .* behind the input|audio resumed .* late: times "
      "re-anchored)");
  std::string kept;
  for (const std::string& line : splitLines(err)) {
    if (!std::regex_match(line, kPace)) kept += line + "\n";
  }
  return kept;
}

// The records without their "input" and "time" fields, for comparing runs on
// different files, or a file and a pipe, holding the same audio.
std::vector<json> withoutInput(std::vector<json> records) {
  for (json& record : records) {
    record.erase("input");
    record.erase("time");
  }
  return records;
}

std::string nineDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9f", value);
  return text;
}

using fenwo_test::RunResult;

// A temporary directory holding the test's files, the working directory of
// the programs it starts.
class Sandbox : public fenwo_test::ProcessSandbox {
 public:
  Sandbox() : ProcessSandbox(FENWO_TOOL_LAUNCHER) {}

  void rawToWav(const std::string& raw, const std::string& wav) const {
    sox("-t raw -r 16000 -e signed -b 16 -c 1 '" + raw + "' '" + wav + "'");
  }

  RunResult stream(const std::vector<std::string>& args) const {
    return finish(start(FENWO_STREAM_BINARY, args, nullptr));
  }
  // Standard input is a pipe that carries `input` and then ends.
  RunResult streamFromPipe(const std::vector<std::string>& args, const std::string& input) const {
    int fd = -1;
    const pid_t pid = start(FENWO_STREAM_BINARY, args, &fd);
    const bool written =
        fd >= 0 && ::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(fd);
    EXPECT_TRUE(written);
    return finish(pid);
  }
  // The tool's report for one recording: each class's score text by index.
  std::map<int, std::string> toolScores(const std::string& modelPath, const std::string& raw) {
    if (!fs::exists(path("fenwo_ac_yamnet_class_map.csv"))) {
      fs::copy_file(kClassMap, path("fenwo_ac_yamnet_class_map.csv"));
    }
    const RunResult r = finish(start(FENWO_TOOL_BINARY, {modelPath, raw, "0"}, nullptr));
    EXPECT_EQ(r.status, 0) << r.err;
    static const std::regex kEntry(R"re("idx" : "(\d+)", "prob" : "([^"]*)")re");
    std::map<int, std::string> scores;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), kEntry), end; it != end; ++it) {
      scores[std::stoi((*it)[1])] = (*it)[2];
    }
    return scores;
  }
};

const std::vector<std::string> kAllScores = {"--threshold", "0", "--top", "0"};

std::vector<std::string> args(std::vector<std::string> first,
                              const std::vector<std::string>& more = kAllScores) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

TEST(StreamScores, EachWindowEqualsTheToolOnTheSameSamples) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  struct Case {
    const char* model;
    const char* recording;
    std::size_t windows;  // the last one partial when the hops do not end evenly
  };
  // 64 000 samples: full windows at 0 .. 6 x hop, then one from 7 x hop
  // holding the last 9 400 samples. 15 600 samples: exactly one window.
  const Case cases[] = {{"yamnet_v1", "long_engine_idling_4s", 8}, {"yamnet_v2", "speech_yes", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recording);
    Sandbox box;
    const std::string audio = readText(recording(c.recording));
    const RunResult r =
        box.stream(args({"--class-map", kClassMap, model(c.model), recording(c.recording)}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ownErrorLines(r.err), "");
    const std::vector<json> records = parseRecords(r.out);
    ASSERT_EQ(records.size(), c.windows);
    for (std::size_t k = 0; k < records.size(); ++k) {
      SCOPED_TRACE(k);
      const std::size_t first = k * kHop;
      const std::size_t valid = std::min(kWindow, audio.size() / 2 - first);
      EXPECT_DOUBLE_EQ(records[k]["start"].get<double>(), first / 16000.0);
      EXPECT_DOUBLE_EQ(records[k]["end"].get<double>(), (first + valid) / 16000.0);
      EXPECT_EQ(records[k].value("partial", false), valid < kWindow);

      box.write("cut.raw", audio.substr(2 * first, 2 * valid));
      const std::map<int, std::string> expected = box.toolScores(model(c.model), "cut.raw");
      ASSERT_EQ(expected.size(), static_cast<std::size_t>(kClassCount));
      const json& classes = records[k]["classes"];
      ASSERT_EQ(classes.size(), static_cast<std::size_t>(kClassCount));
      double previous = 2.0;
      for (const json& entry : classes) {
        const int index = entry["index"].get<int>();
        const double score = entry["score"].get<double>();
        EXPECT_EQ(nineDecimals(score), expected.at(index)) << "class " << index;
        EXPECT_LE(score, previous) << "classes out of score order";
        previous = score;
      }
    }
  }
}

TEST(StreamFormats, DecodedFilesGiveTheScoresOfTheSameSamples) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  Sandbox box;
  fs::copy_file(recording("long_engine_idling_4s"), box.path("engine.raw"));
  box.rawToWav("engine.raw", "engine.wav");
  box.sox("engine.wav engine.flac");
  const auto run = [&](const std::string& name) {
    const RunResult r = box.stream(args({"--class-map", kClassMap, model("yamnet_v1"), name}));
    EXPECT_EQ(r.status, 0) << r.err;
    return withoutInput(parseRecords(r.out));
  };
  const std::vector<json> raw = run("engine.raw");
  ASSERT_EQ(raw.size(), 8u);
  EXPECT_EQ(run("engine.wav"), raw);
  EXPECT_EQ(run("engine.flac"), raw);
}

TEST(StreamFormats, ResampledStereoHearsWhatTheOriginalHears) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  Sandbox box;
  std::string bark;
  for (int i = 0; i < 3; ++i) bark += readText(recording("dog_bark"));
  box.write("bark.raw", bark);
  box.rawToWav("bark.raw", "bark.wav");
  box.sox("bark.wav -r 44100 -c 2 bark_44k_stereo.wav");
  const auto topBySummary = [&](const std::string& name) {
    const RunResult r = box.stream(
        args({"--class-map", kClassMap, "--summary", model("yamnet_v1"), name}, {"--top", "1"}));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<json> records = parseRecords(r.out);
    if (records.empty() || records.back()["classes"].empty()) return std::string("(none)");
    return records.back()["classes"][0]["name"].get<std::string>();
  };
  EXPECT_EQ(topBySummary("bark.wav"), "Dog");
  EXPECT_EQ(topBySummary("bark_44k_stereo.wav"), "Dog");
}

TEST(StreamFailures, BadInputsAreNamedAndTheGoodOnesComplete) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  Sandbox box;
  fs::copy_file(recording("dog_bark"), box.path("good.raw"));
  fs::copy_file(recording("speech_yes"), box.path("speech.raw"));
  box.rawToWav("speech.raw", "good.wav");
  box.rawToWav("good.raw", "whole.wav");
  // Cut between two samples: its header's sizes say more than is there.
  box.write("cut.wav", readText(box.path("whole.wav")).substr(0, 20000));
  box.write("notes.txt", "dog,bark\nnot audio at all\n");
  const std::vector<std::string> base = {"--class-map", kClassMap, "--summary", model("yamnet_v1")};

  const RunResult r =
      box.stream(args(base, {"good.raw", "cut.wav", "notes.txt", "missing.raw", "good.wav"}));
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> errors = splitLines(ownErrorLines(r.err));
  ASSERT_EQ(errors.size(), 3u) << r.err;
  EXPECT_EQ(errors[0].rfind("fenwo-ac-stream: cut.wav: the header was not finished", 0), 0u)
      << errors[0];
  EXPECT_EQ(errors[1].rfind("fenwo-ac-stream: notes.txt: not audio", 0), 0u) << errors[1];
  EXPECT_EQ(errors[2].rfind("fenwo-ac-stream: missing.raw: cannot open", 0), 0u) << errors[2];

  const RunResult good = box.stream(args(base, {"good.raw"}));
  const RunResult cut = box.stream(args(base, {"cut.wav"}));
  const RunResult wav = box.stream(args(base, {"good.wav"}));
  ASSERT_EQ(good.status, 0);
  ASSERT_EQ(cut.status, 0) << "what the file holds is read, with a note";
  ASSERT_EQ(wav.status, 0);
  EXPECT_EQ(r.out, good.out + cut.out + wav.out);
  EXPECT_EQ(parseRecords(r.out).back()["summary"], true);
}

TEST(StreamLive, PipeEndingMidWindowGivesAPartialLastWindow) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  Sandbox box;
  // 1.3 s and a stray byte: one full window, then one from 0.4875 s holding
  // the remaining 0.8125 s.
  const std::string audio = readText(recording("long_engine_idling_4s")).substr(0, 41601);
  box.write("same.raw", audio);
  const std::vector<std::string> base = {"--class-map", kClassMap, model("yamnet_v1")};
  const RunResult piped = box.streamFromPipe(base, audio);
  ASSERT_EQ(piped.status, 0) << piped.err;
  const std::vector<json> records = parseRecords(piped.out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["input"], "-");
  EXPECT_DOUBLE_EQ(records[1]["start"].get<double>(), 0.4875);
  EXPECT_DOUBLE_EQ(records[1]["end"].get<double>(), 1.3);
  EXPECT_EQ(records[1]["partial"], true);
  EXPECT_EQ(withoutInput(records),
            withoutInput(parseRecords(box.stream(args(base, {"same.raw"})).out)));
}

// The raw samples of `raw` as an MP3 file at their rate, through libsndfile
// and LAME; false where this libsndfile writes no MP3.
bool rawToMp3(const std::string& raw, const std::string& mp3) {
  const std::string bytes = readText(raw);
  std::vector<short> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  if (!sf_format_check(&info)) return false;
  SNDFILE* file = sf_open(mp3.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  const sf_count_t frames = static_cast<sf_count_t>(samples.size());
  const bool written = sf_writef_short(file, samples.data(), frames) == frames;
  return sf_close(file) == 0 && written;
}

// A WAV, FLAC, Ogg or MP3 stream on standard input was read as raw samples,
// header and all: it is decoded as the same file given by name is, and a
// WAV stream whose writer could not fill in its sizes is read to its end.
// --raw still reads what comes as raw samples.
TEST(StreamLive, ContainersOnStandardInputAreReadAsTheirFiles) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  Sandbox box;
  fs::copy_file(recording("long_engine_idling_4s"), box.path("engine.raw"));
  box.rawToWav("engine.raw", "engine.wav");
  box.sox("engine.wav engine.flac");
  box.sox("engine.wav engine.ogg");
  const bool mp3 = rawToMp3(box.path("engine.raw"), box.path("engine.mp3"));
  std::string unfinished = readText(box.path("engine.wav"));
  const std::size_t data = unfinished.find("data");
  ASSERT_NE(data, std::string::npos);
  unfinished.replace(4, 4, std::string(4, '\0'));
  unfinished.replace(data + 4, 4, std::string(4, '\0'));
  box.write("unfinished.wav", unfinished);
  const std::vector<std::string> base = {"--class-map", kClassMap, "--summary", model("yamnet_v1")};
  const std::vector<json> fromRaw =
      withoutInput(parseRecords(box.stream(args(base, {"engine.raw"})).out));
  ASSERT_GT(fromRaw.size(), 8u);

  struct Case {
    const char* file;
    std::vector<std::string> options;
    const char* note;  // on standard error
  };
  std::vector<Case> cases = {
      {"engine.wav", {}, ""},
      {"engine.flac", {}, ""},
      {"engine.ogg", {}, ""},
      {"unfinished.wav",
       {},
       "fenwo-ac-stream: -: the header was not finished (its RIFF size is 0, its data size is "
       "0): reading the samples to the stream's end\n"},
      {"engine.wav", {"--raw"}, ""},
  };
  if (mp3) cases.push_back({"engine.mp3", {}, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.options.empty() ? "" : " " + c.options[0]));
    std::vector<std::string> options = c.options;
    options.insert(options.end(), base.begin(), base.end());
    const RunResult piped = box.streamFromPipe(options, readText(box.path(c.file)));
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(withoutPaceNotes(ownErrorLines(piped.err)), c.note);
    const std::string named = c.note[0] == '\0' ? c.file : "engine.wav";
    const RunResult file = box.stream(args(options, {named}));
    ASSERT_EQ(file.status, 0) << file.err;
    const std::vector<json> records = withoutInput(parseRecords(piped.out));
    EXPECT_EQ(records, withoutInput(parseRecords(file.out)));
    // Lossless containers hold the raw samples: the same scores. Lossy ones,
    // and the header read as samples, differ a little.
    const std::string name = c.file;
    const bool lossless = name.find(".wav") != std::string::npos || name == "engine.flac";
    if (lossless && c.options.empty()) {
      EXPECT_EQ(records, fromRaw);
    } else {
      EXPECT_NE(records, fromRaw);
    }
    EXPECT_NEAR(records.back()["duration"].get<double>(), 4.0, 0.1) << records.back();
  }
  if (!mp3) GTEST_SKIP() << "this libsndfile writes no MP3: the MP3 stream was not tried";
}

TEST(StreamLive, StopSignalFinishesTheWindowAndPrintsTheSummary) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  Sandbox box;
  // 2 s: full windows at 0, 0.4875 and 0.975 s; the rest waits for more.
  const std::string audio = readText(recording("long_engine_idling_4s")).substr(0, 64000);
  int fd = -1;
  const pid_t pid = box.start(FENWO_STREAM_BINARY,
                              {"--class-map", kClassMap, "--summary", model("yamnet_v1")}, &fd);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::write(fd, audio.data(), audio.size()), static_cast<ssize_t>(audio.size()));
  // The pipe stays open: only the signal can end the run. Its records say
  // when it is reading.
  const fs::path out = box.outPath();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (splitLines(readText(out)).size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGTERM);
  const RunResult r = box.finish(pid);
  close(fd);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<json> records = parseRecords(r.out);
  ASSERT_EQ(records.size(), 5u) << r.out;
  EXPECT_EQ(records[3]["partial"], true);
  EXPECT_DOUBLE_EQ(records[3]["end"].get<double>(), 2.0);
  EXPECT_EQ(records[4]["summary"], true);
  EXPECT_EQ(records[4]["windows"], 4);
  EXPECT_DOUBLE_EQ(records[4]["duration"].get<double>(), 2.0);
}

TEST(StreamOutput, NamesAreEscapedInJsonAndQuotedInCsv) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  Sandbox box;
  std::string classMap = readText(kClassMap);
  const std::string dogLine = "69,/m/0bt9lr,Dog\r\n";
  classMap.replace(classMap.find(dogLine), dogLine.size(),
                   "69,/m/0bt9lr,\"Dog \"\"big\"\", loud\"\r\n");
  box.write("names.csv", classMap);
  fs::copy_file(recording("dog_bark"), box.path("bark.raw"));
  // Dog alone, whatever its score, so that the name is printed with any
  // interpreter.
  const std::vector<std::string> base = {
      "--class-map", "names.csv", "--classes",        "69",
      "--threshold", "0",         model("yamnet_v1"), "bark.raw"};

  const RunResult jsonRun = box.stream(base);
  ASSERT_EQ(jsonRun.status, 0) << jsonRun.err;
  const std::vector<json> records = parseRecords(jsonRun.out);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0]["classes"].size(), 1u) << jsonRun.out;
  EXPECT_EQ(records[0]["classes"][0]["name"], "Dog \"big\", loud");
  const std::string score = kBuiltinEngine
                                ? "0.759686232"
                                : nineDecimals(records[0]["classes"][0]["score"].get<double>());

  std::vector<std::string> csv = base;
  csv.insert(csv.end(), {"--format", "csv"});
  const RunResult csvRun = box.stream(csv);
  ASSERT_EQ(csvRun.status, 0) << csvRun.err;
  EXPECT_EQ(csvRun.out,
            "input,record,start,end,index,name,score,max\n"
            "bark.raw,window,0.0000,0.9750,69,\"Dog \"\"big\"\", loud\"," +
                score + ",\n");
}

TEST(StreamFiles, DirectoriesAreWalkedInOrderAndThreadsChangeNothing) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  Sandbox box;
  box.write("archive/a.raw", readText(recording("dog_bark")));
  box.write("archive/c/engine.raw", readText(recording("long_engine_idling_4s")));
  box.rawToWav("archive/c/engine.raw", "archive/b.wav");
  box.sox("archive/b.wav archive/c/d.flac");
  box.write("archive/notes.txt", "not audio\n");
  box.write("archive/noise.bin", readText(recording("rain")));
  box.write("archive/c/empty.wav", "");
  const std::vector<std::string> base = {"--class-map", kClassMap, "--summary", model("yamnet_v1"),
                                         "archive"};

  const RunResult one = box.stream(args(base, {"--threads", "1"}));
  const RunResult two = box.stream(args(base, {"--threads", "2"}));
  ASSERT_EQ(one.status, 0) << one.err;
  // Each file left out is named once, with why, before the records start.
  const std::string other =
      ": skipped: not a WAV, FLAC, Ogg or MP3 file, nor named *.raw or *.pcm\n";
  EXPECT_EQ(ownErrorLines(one.err),
            "fenwo-ac-stream: archive/c/empty.wav: skipped: an empty file\n"
            "fenwo-ac-stream: archive/noise.bin" +
                other + "fenwo-ac-stream: archive/notes.txt" + other);
  EXPECT_EQ(two.out, one.out);
  std::vector<std::string> inputs;
  for (const json& record : parseRecords(one.out)) {
    if (record.contains("summary")) inputs.push_back(record["input"]);
  }
  EXPECT_EQ(inputs, (std::vector<std::string>{"archive/a.raw", "archive/b.wav", "archive/c/d.flac",
                                              "archive/c/engine.raw"}));
}

// Without --class-map the map is looked for in the working directory; a
// missing one is named, then where it was looked for and how to give one.
TEST(StreamFailures, MissingClassMapSaysWhereItLookedAndHowToGiveOne) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  Sandbox box;
  const RunResult r = box.stream({model("yamnet_v1"), recording("dog_bark")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ownErrorLines(r.err),
            "fenwo-ac-stream: fenwo_ac_yamnet_class_map.csv: cannot open the class map\n"
            "fenwo-ac-stream: looked in the working directory (" +
                fs::canonical(box.dir()).string() +
                "); give the class map with --class-map FILE, or copy the published "
                "yamnet_class_map.csv there as fenwo_ac_yamnet_class_map.csv\n");
}

// Each --classes or --exclude takes the one word after it, so the model and
// the inputs may follow; the classes shown are those the lists name, read
// in any case and with names that hold commas.
TEST(StreamCommandLine, ListOptionsTakeOneWordEach) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  struct Case {
    std::vector<std::string> lists;  // the options before MODEL and INPUT
    std::vector<std::string> shown;  // every record's classes, by name
  };
  const Case cases[] = {
      {{"--classes", "Dog"}, {"Dog"}},
      {{"--classes", "dog , BARK"}, {"Bark", "Dog"}},
      {{"--classes", "Dog,Smoke detector, smoke alarm", "--classes", "Domestic animals, pets"},
       {"Dog", "Domestic animals, pets", "Smoke detector, smoke alarm"}},
      {{"--classes", "Dog,Bark", "--exclude", "bark"}, {"Dog"}},
      {{"--classes", "69", "--exclude", "Domestic animals, pets"}, {"Dog"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.lists;
    args.insert(args.end(), {model("yamnet_v1"), recording("dog_bark"), "--class-map", kClassMap,
                             "--threshold", "0", "--top", "0"});
    SCOPED_TRACE(c.lists[1]);
    Sandbox box;
    const RunResult r = box.stream(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<json> records = parseRecords(r.out);
    ASSERT_FALSE(records.empty()) << r.out;
    for (const json& record : records) {
      std::vector<std::string> shown;
      for (const json& entry : record["classes"]) shown.push_back(entry["name"]);
      std::sort(shown.begin(), shown.end());
      EXPECT_EQ(shown, c.shown);
    }
  }
}

TEST(StreamCommandLine, HelpNamesTheListsAndMergesOperands) {
  Sandbox box;
  const RunResult r = box.stream({"--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("--merge OUT IN..."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--classes LIST"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(" x 2"), std::string::npos) << r.out;
}

TEST(StreamCommandLine, AnswersAndRefusals) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* outStart;  // standard output begins with this
  };
  const Case cases[] = {
      {{"--help"}, 0, "Classifies"},
      {{"--version"}, 0, "fenwo-ac-stream 0."},
      {{}, 2, ""},
      {{"--no-such-option", model("yamnet_v1")}, 2, ""},
      {{"--hop", "2", "--class-map", kClassMap, model("yamnet_v1")}, 2, ""},
      {{"--classes", "Dog,NoSuchClass", "--class-map", kClassMap, model("yamnet_v1")}, 2, ""},
      {{"--class-map", kClassMap, "no_model.tflite"}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Sandbox box;
    const RunResult r = box.stream(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.rfind(c.outStart, 0), 0u) << r.out;
    if (c.status != 0) {
      EXPECT_NE(r.err, "");
    }
  }
}

}  // namespace
