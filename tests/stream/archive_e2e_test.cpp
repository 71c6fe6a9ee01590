// SPDX-License-Identifier: Apache-2.0
// End-to-end runs of the stream command over archives: shards of a folder
// and their merge against one run, the split for any order of the list, a
// shard killed in the middle of a file and resumed, and what is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "shared_fixtures.h"
#include "stream/stream_sandbox.h"
#include "test_text.h"

namespace {

namespace fs = std::filesystem;
using fenwo_test::readText;
using fenwo_test::RunResult;
using fenwo_test::splitLines;

const std::string kFixtures = std::string(FENWO_SHARED_DIR) + "/fixtures";
const std::string kRecordings = kFixtures + "/recordings";
const std::string kClassMap = kFixtures + "/yamnet_class_map.csv";
const std::string kModel = kFixtures + "/models/yamnet_v1.tflite";

class Sandbox : public fenwo_test::ProcessSandbox {
 public:
  Sandbox() : ProcessSandbox(FENWO_TOOL_LAUNCHER) {}
  RunResult stream(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--class-map", kClassMap, kModel});
    return run(FENWO_STREAM_BINARY, args);
  }
  RunResult merge(std::vector<std::string> args) const {
    args.insert(args.begin(), "--merge");
    return run(FENWO_STREAM_BINARY, args);
  }
  // The stream command reading `input` on its standard input.
  RunResult streamWithInput(std::vector<std::string> args, const std::string& input) const {
    args.insert(args.begin(), {"--class-map", kClassMap, kModel});
    int fd = -1;
    const pid_t pid = start(FENWO_STREAM_BINARY, args, &fd);
    const bool written =
        fd >= 0 && ::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
    if (fd >= 0) close(fd);
    EXPECT_TRUE(written);
    return finish(pid);
  }
  std::string text(const std::string& name) const { return readText(path(name)); }
};

// The inputs a ledger lists as done, in its order.
std::vector<std::string> doneInputs(const std::string& ledger) {
  std::vector<std::string> inputs;
  for (const std::string& line : splitLines(ledger)) {
    if (line.rfind("done ", 0) == 0)
      inputs.push_back(line.substr(line.find(' ', line.find(' ', 5) + 1) + 1));
  }
  return inputs;
}

std::vector<std::string> fixtureFiles() {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(kRecordings)) {
    if (entry.path().extension() == ".raw") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string joined(const std::vector<std::string>& paths, char end) {
  std::string text;
  for (const std::string& path : paths) text += path + end;
  return text;
}

TEST(StreamArchive, ShardsCoverEveryFileOnceAndTheirMergeIsTheSingleRun) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  Sandbox box;
  const RunResult single = box.stream({kRecordings});
  ASSERT_EQ(single.status, 0) << single.err;
  // The folder walk skips the empty recording, with a line saying so.
  std::vector<std::string> files = fixtureFiles();
  const std::string empty = kRecordings + "/empty.raw";
  ASSERT_EQ(std::count(files.begin(), files.end(), empty), 1);
  files.erase(std::find(files.begin(), files.end(), empty));
  EXPECT_NE(single.err.find("fenwo-ac-stream: " + empty + ": skipped: an empty file\n"),
            std::string::npos)
      << single.err;
  for (const std::size_t count : {1, 3, 5}) {
    SCOPED_TRACE("N=" + std::to_string(count));
    std::vector<std::string> shards;
    std::map<std::string, int> seen;
    for (std::size_t k = 0; k < count; ++k) {
      const std::string shard =
          "shard-" + std::to_string(k) + "-of-" + std::to_string(count) + ".jsonl";
      const RunResult run = box.stream({"--shard", std::to_string(k) + "/" + std::to_string(count),
                                        "--output", shard, kRecordings});
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, "");
      for (const std::string& input : doneInputs(box.text(shard + ".ledger"))) ++seen[input];
      shards.push_back(shard);
    }
    EXPECT_EQ(seen.size(), files.size());
    for (const std::string& file : files) EXPECT_EQ(seen[file], 1) << file;

    std::vector<std::string> args = {"merged.jsonl"};
    args.insert(args.end(), shards.rbegin(), shards.rend());
    ASSERT_EQ(box.merge(args).status, 0);
    EXPECT_EQ(box.text("merged.jsonl"), single.out);
    // Merging a shard again, or the merge with its parts, changes nothing.
    args = {"again.jsonl", "merged.jsonl", shards.front()};
    args.insert(args.end(), shards.begin(), shards.end());
    ASSERT_EQ(box.merge(args).status, 0);
    EXPECT_EQ(box.text("again.jsonl"), single.out);
  }
}

TEST(StreamArchive, TheSplitIsTheSameForAnyOrderOfTheList) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  Sandbox box;
  // A name holding a line feed can only come through a NUL-separated list.
  box.write("odd\nname.raw", readText(kRecordings + "/dog_bark.raw"));
  std::vector<std::string> files = fixtureFiles();
  files.push_back(box.path("odd\nname.raw"));
  std::vector<std::string> reversed(files.rbegin(), files.rend());
  std::vector<std::string> shuffled = files;
  std::rotate(shuffled.begin(), shuffled.begin() + 5, shuffled.end());
  shuffled.push_back(files[3]);  // given twice: still one input
  box.write("sorted.list", joined(files, '\0'));
  box.write("reversed.list", joined(reversed, '\0'));

  std::vector<std::string> expected;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::string shard = std::to_string(k) + "/3";
    SCOPED_TRACE(shard);
    const RunResult sorted =
        box.stream({"--files-from", "sorted.list", "--null", "--shard", shard});
    const RunResult backwards =
        box.stream({"--files-from", "reversed.list", "--null", "--shard", shard});
    // Standard input as the list, the rest of it on the command line.
    const std::vector<std::string> head(shuffled.begin(), shuffled.begin() + 4);
    std::vector<std::string> args = {"--files-from", "-", "--null", "--shard", shard};
    args.insert(args.end(), shuffled.begin() + 4, shuffled.end());
    const RunResult piped = box.streamWithInput(args, joined(head, '\0'));
    ASSERT_EQ(sorted.status, 0) << sorted.err;
    ASSERT_EQ(backwards.status, 0) << backwards.err;
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_FALSE(sorted.out.empty());
    EXPECT_EQ(backwards.out, sorted.out);
    EXPECT_EQ(piped.out, sorted.out);
    expected.push_back(sorted.out);
  }
  const std::string all = expected[0] + expected[1] + expected[2];
  EXPECT_NE(all.find("odd\\nname.raw"), std::string::npos);
  // Line by line, the lines of every shard: no file is in two of them.
  const RunResult whole = box.stream({"--files-from", "sorted.list", "--null"});
  std::vector<std::string> shardLines = splitLines(all);
  std::vector<std::string> wholeLines = splitLines(whole.out);
  std::sort(shardLines.begin(), shardLines.end());
  std::sort(wholeLines.begin(), wholeLines.end());
  EXPECT_EQ(shardLines, wholeLines);
}

TEST(StreamArchive, AShardKilledInTheMiddleOfAFileEndsAsAnUninterruptedRun) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  Sandbox box;
  // About ten minutes of sound: long enough to be killed in the middle. An
  // emulator classifies a hundred times slower: a minute does there.
  const int rounds = std::string(FENWO_TOOL_LAUNCHER).empty() ? 40 : 4;
  std::string minutes;
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& file : fixtureFiles()) minutes += readText(file);
  }
  box.write("long.raw", minutes);
  const std::vector<std::string> args = {"--threads",    "1",    "--output", "shard.jsonl",
                                         "--files-from", "list", "--shard",  "0/1"};
  box.write("list", kRecordings + "/siren.raw\nlong.raw\n" + kRecordings + "/dog_bark.raw\n");
  std::vector<std::string> full = {"--class-map", kClassMap, kModel};
  full.insert(full.end(), args.begin(), args.end());

  const pid_t pid = box.start(FENWO_STREAM_BINARY, full, nullptr);
  ASSERT_GT(pid, 0);
  // Killed once the long file has some records out: the ledger has the
  // files before it, and the records file part of it.
  bool killed = false;
  for (int poll = 0; poll < 60000 && !killed; ++poll) {
    if (box.text("shard.jsonl").find("long.raw") != std::string::npos &&
        splitLines(box.text("shard.jsonl")).size() > 50) {
      killed = kill(pid, SIGKILL) == 0;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const RunResult first = box.finish(pid);
  ASSERT_TRUE(killed) << "the run ended before it could be killed: " << first.err;
  // A shard goes through its inputs by path: the two fixtures, then long.raw.
  EXPECT_EQ(doneInputs(box.text("shard.jsonl.ledger")).size(), 2u);

  std::vector<std::string> resume = args;
  resume.push_back("--resume");
  const RunResult resumed = box.stream(resume);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("2 of 3 inputs were done before"), std::string::npos) << resumed.err;
  const std::string afterResume = box.text("shard.jsonl");

  const RunResult uninterrupted = box.stream({"--files-from", "list", "--shard", "0/1"});
  ASSERT_EQ(uninterrupted.status, 0) << uninterrupted.err;
  EXPECT_EQ(afterResume, uninterrupted.out);
  // A finished shard resumed again does nothing.
  ASSERT_EQ(box.stream(resume).status, 0);
  EXPECT_EQ(box.text("shard.jsonl"), uninterrupted.out);
}

TEST(StreamArchive, RefusesWhatItCannotDoWithAReason) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  Sandbox box;
  const std::string dog = kRecordings + "/dog_bark.raw";
  box.write("records.jsonl", "{\"input\":\"a.raw\"}\n");
  box.write("not-records.csv", "input,record\n");
  box.write("empty.list", "");
  box.write("notes/notes.txt", "not audio\n");
  struct Case {
    std::vector<std::string> args;
    bool merge;
    int status;
    const char* says;
  } cases[] = {
      {{"--resume", dog}, false, 2, "--output"},
      {{"--output", "o.csv", "--resume", "--format", "csv", dog}, false, 2, "jsonl only"},
      {{"--shard", "3/3", dog}, false, 2, "K must be below N"},
      {{"--shard", "1-3", dog}, false, 2, "expected K/N"},
      {{"--shard", "0/2", "-"}, false, 2, "cannot be split"},
      {{"--files-from", "-", "-"}, false, 2, "both the list and an input"},
      {{"--files-from", "missing.list"}, false, 1, "cannot open the list"},
      {{"--files-from", "empty.list"}, false, 1, "empty.list: nothing to classify"},
      {{"notes"}, false, 1, "notes: nothing to classify"},
      {{"--null", dog}, false, 2, "--files-from"},
      {{"--output", "records.jsonl", "--resume", dog}, false, 1, "no ledger"},
      {{"out.jsonl", "not-records.csv"}, true, 1, "not a JSON Lines record"},
      {{"out.jsonl"}, true, 2, "--merge"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    const RunResult result = c.merge ? box.merge(c.args) : box.stream(c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  }
  // The refused resume left the file as it was.
  EXPECT_EQ(box.text("records.jsonl"), "{\"input\":\"a.raw\"}\n");
}

}  // namespace
