// SPDX-License-Identifier: Apache-2.0
// End-to-end runs of the stream command capturing from sound cards
// (--device), without hardware: each test writes an ALSA configuration,
// given through ALSA_CONFIG_PATH, whose devices are fed from a recording,
// by alsa-lib's own file plugin or by the test device of
// alsa_test_device.cpp (its own rate and channels, at the clock's pace, and
// a way to go away mid-run and come back).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "audio/alsa_input.h"
#include "library_log.h"
#include "shared_fixtures.h"
#include "store/sqlite_db.h"
#include "stream/json_records.h"
#include "stream/stream_sandbox.h"
#include "test_text.h"

namespace {

namespace fs = std::filesystem;
using fenwo_test::ownErrorLines;
using fenwo_test::parseRecords;
using fenwo_test::readText;
using fenwo_test::RunResult;
using fenwo_test::splitLines;
using nlohmann::json;

const std::string kFixtures = std::string(FENWO_SHARED_DIR) + "/fixtures";
const std::string kClassMap = kFixtures + "/yamnet_class_map.csv";
const std::string kModel = kFixtures + "/models/yamnet_v1.tflite";

std::string recording(const std::string& name) {
  return readText(kFixtures + "/recordings/" + name + ".raw");
}

// What a device's events and a file's have in common: all but the input's
// name and the wall-clock time.
using EventKey = std::tuple<int, double, double, double, double, int>;
EventKey keyOf(const json& event) {
  return {event["index"].get<int>(),   event["start"].get<double>(), event["end"].get<double>(),
          event["peak"].get<double>(), event["mean"].get<double>(),  event["windows"].get<int>()};
}

class Sandbox : public fenwo_test::ProcessSandbox {
 public:
  Sandbox() : ProcessSandbox(FENWO_TOOL_LAUNCHER) {}

  // The system's configuration, then the test's devices; the test device's
  // library is known as the PCM type "fenwotest".
  void configure(const std::string& devices) const {
    write("asound.conf",
          "</usr/share/alsa/alsa.conf>\n"
          "pcm_type.fenwotest { lib \"" FENWO_ALSA_TEST_DEVICE "\" }\n" +
              devices);
    setenv("ALSA_CONFIG_PATH", path("asound.conf").c_str(), 1);
  }

  std::vector<std::string> base(std::vector<std::string> more) const {
    more.insert(more.begin(), {"--class-map", kClassMap, kModel});
    return more;
  }

  pid_t startStream(const std::vector<std::string>& args) const {
    return start(FENWO_STREAM_BINARY, base(args), nullptr);
  }

  std::string err() const { return readText(dir().parent_path() / "stderr"); }
  std::string out() const { return readText(outPath()); }
};

// Waits (two minutes at most, a bound no healthy run comes near) until
// `done` holds; false if it never does.
bool waitFor(const std::function<bool()>& done, int seconds = 120) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool hasLine(const std::string& text, const std::string& start) {
  for (const std::string& line : splitLines(text)) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

// A device reads on past the recording (silence after it): the run is
// stopped once a record starts after the recording's end.
bool pastSeconds(const std::string& out, double seconds) {
  for (const std::string& line : splitLines(out)) {
    const json record = json::parse(line, nullptr, false);
    if (record.is_object() && record.value("start", 0.0) > seconds) return true;
  }
  return false;
}

// Standard error less the notes on classification falling behind, which a
// slow machine (an emulator) may add to any live run.
std::vector<std::string> deviceLines(const std::string& err) {
  std::vector<std::string> lines;
  for (const std::string& line : splitLines(ownErrorLines(err))) {
    if (line.find(" behind the input") == std::string::npos) lines.push_back(line);
  }
  return lines;
}

RunResult stop(const Sandbox& box, pid_t pid) {
  kill(pid, SIGTERM);
  return box.finish(pid);
}

// Recordings joined: a dog, an engine, a jackhammer and a baby, 6.9 s.
std::string joinedRecordings() {
  return recording("dog_bark") + recording("long_engine_idling_4s") + recording("jackhammer") +
         recording("baby_cry");
}

TEST(DeviceCapture, EventsEqualThoseOfTheSameSamplesFromAFile) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  struct Case {
    const char* what;
    const char* device;    // its configuration; PATH is the sandbox
    const char* fileArgs;  // sox: the file the device's samples came from
  };
  const std::vector<Case> cases = {
      {"alsa-lib's file plugin, 16 kHz mono",
       "pcm.card { type file slave.pcm \"null\" file \"/dev/null\" format \"raw\"\n"
       "  infile \"PATH/audio.raw\" }\n",
       ""},
      {"a card of 48 kHz stereo only, resampled",
       "pcm.card { type fenwotest infile \"PATH/card.raw\" rate 48000 channels 2 }\n",
       "-r 48000 -c 2"},
  };
  const std::string audio = joinedRecordings();
  const double seconds = static_cast<double>(audio.size()) / 2 / 16000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.write("audio.raw", audio);
    std::string device = c.device;
    device.replace(device.find("PATH"), 4, box.dir().string());
    box.configure(device);
    std::string file = "audio.raw";
    if (*c.fileArgs != '\0') {
      box.sox("-t raw -r 16000 -e signed -b 16 -c 1 audio.raw " + std::string(c.fileArgs) +
              " -t raw card.raw");
      box.sox("-t raw -r 16000 -e signed -b 16 -c 1 audio.raw " + std::string(c.fileArgs) +
              " card.wav");
      file = "card.wav";
    }
    const RunResult fromFile = box.run(FENWO_STREAM_BINARY, box.base({"--events", file}));
    ASSERT_EQ(fromFile.status, 0) << fromFile.err;

    const pid_t pid = box.startStream({"--events", "--device", "card"});
    ASSERT_GT(pid, 0);
    const bool past = waitFor([&] { return pastSeconds(box.out(), seconds); });
    const RunResult fromDevice = stop(box, pid);
    ASSERT_TRUE(past) << fromDevice.err;
    EXPECT_EQ(fromDevice.status, 0) << fromDevice.err;
    EXPECT_EQ(deviceLines(fromDevice.err), std::vector<std::string>());

    // The file's events that closed before its end are the device's that
    // closed as early; the device's are live: opened as heard, with times.
    std::set<EventKey> expected;
    double settled = 0.0;
    for (const json& event : parseRecords(fromFile.out)) {
      if (event.contains("open_at_end")) continue;
      expected.insert(keyOf(event));
      settled = std::max(settled, event["end"].get<double>());
    }
    ASSERT_GE(expected.size(), 5u) << fromFile.out;
    std::set<EventKey> got;
    std::size_t opened = 0;
    for (const json& event : parseRecords(fromDevice.out)) {
      EXPECT_EQ(event["input"], "card");
      EXPECT_TRUE(event.contains("time")) << event;
      if (event["state"] == "open") ++opened;
      if (event["state"] == "closed" && event["end"].get<double>() <= settled) {
        got.insert(keyOf(event));
      }
    }
    EXPECT_EQ(got, expected);
    EXPECT_GE(opened, expected.size());
  }
}

TEST(DeviceCapture, ADeviceMissingAtTheStartIsWaitedFor) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  Sandbox box;
  box.configure("pcm.card { type fenwotest infile \"" + box.path("later.raw") + "\" }\n");
  const pid_t pid = box.startStream({"--device", "card"});
  ASSERT_GT(pid, 0);
  const std::string cannot = "fenwo-ac-stream: card: cannot open: ";
  const bool complained = waitFor([&] { return hasLine(box.err(), cannot); });
  EXPECT_EQ(box.out(), "");
  box.write("later.raw", recording("dog_bark"));
  const bool opened = complained && waitFor([&] { return !box.out().empty(); });
  const RunResult r = stop(box, pid);
  ASSERT_TRUE(opened) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = deviceLines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0].rfind(cannot, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("; trying again every 2 s"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("fenwo-ac-stream: card: open after ", 0), 0u) << lines[1];
  EXPECT_EQ(parseRecords(r.out).front()["input"], "card");
}

TEST(DeviceCapture, ANameNoDeviceHasIsTriedUntilTheStopSignal) {
  Sandbox box;
  box.configure("");
  const pid_t pid =
      box.start(FENWO_STREAM_BINARY,
                {"--class-map", "none.csv", "--device", "nosuch", "model.tflite"}, nullptr);
  ASSERT_GT(pid, 0);
  // The class map and the model are looked at first: without them nothing
  // waits for a device.
  const RunResult early = box.finish(pid);
  EXPECT_EQ(early.status, 1);
  EXPECT_EQ(early.err.find("nosuch"), std::string::npos) << early.err;

  if (!fenwo_test::SharedFixturesPresent()) GTEST_SKIP() << "shared fixtures not found";
  const pid_t waiting = box.startStream({"--device", "nosuch"});
  ASSERT_GT(waiting, 0);
  const bool complained =
      waitFor([&] { return hasLine(box.err(), "fenwo-ac-stream: nosuch: cannot open: "); });
  const RunResult r = stop(box, waiting);
  ASSERT_TRUE(complained) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(deviceLines(r.err).size(), 1u) << "one message, however many tries";
}

TEST(DeviceCapture, ADeviceLostMidRunIsOpenedAgainWhenItReturns) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  struct Case {
    const char* what;
    const char* settings;  // of the test device; PATH is the sandbox
    const char* reason;    // in the line that says it is gone
  };
  // Each goes after 1.75 s of audio: two windows are classified before.
  const std::vector<Case> cases = {
      {"unplugged: away until the test removes `gone`",
       "gone \"PATH/gone\" fail \"PATH/fail\" fail_after 28000", "(No such device)"},
      {"delivering nothing: taken as gone after 5 s, back at the next attempt", "stall_after 28000",
       "(no audio for 5 s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.write("audio.raw", joinedRecordings());
    box.write("fail", "");
    std::string settings = c.settings;
    for (std::size_t at; (at = settings.find("PATH")) != std::string::npos;) {
      settings.replace(at, 4, box.dir().string());
    }
    box.configure("pcm.card { type fenwotest infile \"" + box.path("audio.raw") + "\" " + settings +
                  " }\n");
    const pid_t pid = box.startStream({"--device", "card"});
    ASSERT_GT(pid, 0);
    const std::string gone = "fenwo-ac-stream: card: device gone; retrying ";
    const bool lost = waitFor([&] { return hasLine(box.err(), gone); });
    const std::size_t before = splitLines(box.out()).size();
    // At least one attempt finds it still missing.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    fs::remove(box.path("gone"));
    const std::string back = "fenwo-ac-stream: card: back after ";
    const bool returned = lost && waitFor([&] { return hasLine(box.err(), back); });
    const bool more = returned && waitFor([&] { return splitLines(box.out()).size() > before; });
    const RunResult r = stop(box, pid);
    ASSERT_TRUE(more) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(before, 2u) << "the windows before the device went";
    const std::vector<std::string> lines = deviceLines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], gone + c.reason);
    EXPECT_EQ(lines[1].rfind(back, 0), 0u) << lines[1];
  }
}

// The time a device was away is a gap of the store's run, and an event heard
// when it went closes there: the sound after the gap is another event.
TEST(DeviceCapture, TheTimeAwayIsAGapOfTheRunAndEndsTheEventsOpenAtIt) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  Sandbox box;
  const std::string bark = recording("dog_bark");
  box.write("audio.raw", bark + bark + bark + bark);
  box.write("fail", "");
  box.configure("pcm.card { type fenwotest infile \"" + box.path("audio.raw") + "\" gone \"" +
                box.path("gone") + "\" fail \"" + box.path("fail") + "\" fail_after 28000 }\n");
  const std::string db = box.path("station.db");
  const pid_t pid = box.startStream(
      {"--events", "--threshold", "0.1", "--classes", "Animal", "--db", db, "--device", "card"});
  ASSERT_GT(pid, 0);
  const bool lost =
      waitFor([&] { return hasLine(box.err(), "fenwo-ac-stream: card: device gone"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  fs::remove(box.path("gone"));
  const bool returned =
      lost && waitFor([&] { return hasLine(box.err(), "fenwo-ac-stream: card: back after "); });
  // The bark heard when the device went closes at the gap; the next opens.
  const bool after = returned && waitFor([&] { return splitLines(box.out()).size() >= 3; });
  const RunResult r = stop(box, pid);
  ASSERT_TRUE(after) << r.err << r.out;
  EXPECT_EQ(r.status, 0) << r.err;

  std::string error;
  const std::unique_ptr<SqliteDb> store = SqliteDb::open(db, SqliteDb::Mode::kReadOnly, error);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(store->queryInteger("SELECT count(*) FROM gaps"), 1);
  // Away for the 2.5 s the test waited at least, and less than the test took.
  const std::optional<std::string> seconds = store->queryText("SELECT seconds FROM gaps");
  ASSERT_TRUE(seconds);
  EXPECT_GE(std::stod(*seconds), 2.4);
  EXPECT_LT(std::stod(*seconds), 60.0);
  // The bark heard when the device went closed at the gap, 1.75 s into the
  // audio, marked as still heard; the barks after it are an event of their
  // own (from the window that holds the gap's both sides).
  EXPECT_EQ(store->queryInteger("SELECT count(*) FROM events WHERE open_at_end = 1 AND "
                                "end_offset <= 1.75 AND run_id = (SELECT run_id FROM gaps)"),
            1);
  EXPECT_EQ(store->queryInteger("SELECT count(*) FROM events WHERE end_offset > 1.75"), 1);
}

// The input itself, for what it tells the run's clock: the audio lost while
// a device was away is counted once, with the first block after it.
TEST(DeviceInput, TheTimeAwayIsCountedAsLostAudio) {
  Sandbox box;
  box.write("audio.raw", std::string(64000, '\x01'));
  box.configure("pcm.card { type fenwotest infile \"" + box.path("audio.raw") +
                "\" stall_after 16000 }\n");
  DeviceRetry retry;
  retry.retrySeconds = 0.5;
  retry.stallSeconds = 1.0;
  const std::unique_ptr<AudioInput> input = openDeviceInput("card", "test", retry);
  ASSERT_TRUE(input->live());
  std::vector<float> block;
  std::size_t samples = 0;
  // One second of audio, then none: gone after a second without, back half
  // a second later, delivering the second again.
  while (samples < 16000 && input->readBlock(block)) {
    samples += block.size();
    EXPECT_EQ(input->takeSecondsLost(), 0.0);
  }
  ASSERT_EQ(samples, 16000u);
  ASSERT_TRUE(input->readBlock(block));
  const double lost = input->takeSecondsLost();
  EXPECT_GE(lost, 1.4) << "the second without audio and the half second away";
  EXPECT_LT(lost, 60.0);
  EXPECT_EQ(input->takeSecondsLost(), 0.0) << "counted once";
  EXPECT_NEAR(block[0], 257.0f / 32768.0f, 1e-9f);
}

TEST(DeviceCapture, OptionsForFilesAreRefusedWithADevice) {
  Sandbox box;
  box.write("list", "a.raw\n");
  const std::vector<std::vector<std::string>> cases = {
      {"--device", "card", "model.tflite", "a.raw"},
      {"--device", "card", "--shard", "0/2", "model.tflite"},
      {"--device", "card", "--output", "o.jsonl", "--resume", "model.tflite"},
      {"--device", "card", "--files-from", "list", "model.tflite"},
      {"--device", "card", "--merge", "out.jsonl", "a.jsonl", "model.tflite"},
  };
  for (const std::vector<std::string>& args : cases) {
    const RunResult r = box.run(FENWO_STREAM_BINARY, args);
    EXPECT_EQ(r.status, 2) << args[2];
    EXPECT_NE(r.err.find("excludes"), std::string::npos) << r.err;
  }
}

}  // namespace
