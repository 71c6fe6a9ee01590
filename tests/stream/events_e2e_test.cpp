// SPDX-License-Identifier: Apache-2.0
// End-to-end runs of the stream command's event mode: events and their clips
// from fixtures joined by silence, the same events for any thread count and
// for a live pipe, wall-clock times, the sound editors' formats, and
// recordings whose writer never finished them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "library_log.h"
#include "shared_fixtures.h"
#include "stream/json_records.h"
#include "stream/paced_pipe.h"
#include "stream/stream_sandbox.h"
#include "test_text.h"

namespace {

namespace fs = std::filesystem;
using fenwo_test::readText;
using fenwo_test::RunResult;
using fenwo_test::splitLines;
using fenwo_test::utcSeconds;
using nlohmann::json;

const std::string kFixtures = std::string(FENWO_SHARED_DIR) + "/fixtures";
const std::string kClassMap = kFixtures + "/yamnet_class_map.csv";
const std::string kModel = kFixtures + "/models/yamnet_v1.tflite";
constexpr std::size_t kRate = 16000;

std::string recording(const std::string& name) {
  return readText(kFixtures + "/recordings/" + name + ".raw");
}
std::string silence(double seconds) {
  return std::string(static_cast<std::size_t>(seconds * kRate) * 2, '\0');
}

class Sandbox : public fenwo_test::ProcessSandbox {
 public:
  Sandbox() : ProcessSandbox(FENWO_TOOL_LAUNCHER) {}
  RunResult stream(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--class-map", kClassMap, kModel});
    return run(FENWO_STREAM_BINARY, args);
  }
  // Standard input carries `input`, in chunks of `chunkSeconds` written at
  // the pace of a recording when `paced`; `started` is when the first went.
  RunResult streamFromPipe(std::vector<std::string> args, const std::string& input,
                           bool paced = false, double* started = nullptr) const {
    args.insert(args.begin(), {"--class-map", kClassMap, kModel});
    int fd = -1;
    const pid_t pid = start(FENWO_STREAM_BINARY, args, &fd);
    constexpr std::size_t kChunkBytes = kRate / 10 * 2;
    const auto begin = std::chrono::system_clock::now();
    if (started != nullptr) {
      *started = std::chrono::duration<double>(begin.time_since_epoch()).count();
    }
    bool written = fd >= 0;
    for (std::size_t at = 0; written && at < input.size(); at += kChunkBytes) {
      const std::size_t size = std::min(kChunkBytes, input.size() - at);
      written = ::write(fd, input.data() + at, size) == static_cast<ssize_t>(size);
      if (paced) {
        std::this_thread::sleep_until(begin +
                                      (at / kChunkBytes + 1) * std::chrono::milliseconds(100));
      }
    }
    close(fd);
    EXPECT_TRUE(written);
    return finish(pid);
  }
};

using fenwo_test::parseRecords;

// The stream with standard input fed at `pace`; `started` is when the first
// chunk went.
RunResult streamPaced(const Sandbox& box, std::vector<std::string> args, const std::string& input,
                      const fenwo_test::Pace& pace, double& started) {
  args.insert(args.begin(), {"--class-map", kClassMap, kModel});
  int fd = -1;
  const pid_t pid = box.start(FENWO_STREAM_BINARY, args, &fd);
  started = fd >= 0 ? fenwo_test::writePaced(fd, input, pace) : -1.0;
  if (fd >= 0) close(fd);
  EXPECT_GE(started, 0.0) << "the pipe took not all the audio";
  return box.finish(pid);
}

// Under an emulator the classification may fall behind a recording's pace,
// and a source it leaves waiting is rightly re-anchored.
#define FENWO_SKIP_UNDER_EMULATOR()                                                 \
  if (std::string(FENWO_TOOL_LAUNCHER).find_first_not_of(' ') != std::string::npos) \
  GTEST_SKIP() << "paced live input is checked natively only"

std::vector<json> closedEvents(const std::vector<json>& records, bool keepTime = false) {
  std::vector<json> events;
  for (json record : records) {
    if (record.value("state", "") != "closed") continue;
    record.erase("input");
    if (!keepTime) record.erase("time");
    events.push_back(record);
  }
  return events;
}

// The samples of a 16-bit PCM WAV file, as little-endian bytes.
std::string wavSamples(const std::string& path) {
  const std::string file = readText(path);
  std::size_t at = 12;
  while (at + 8 <= file.size()) {
    const std::uint32_t size =
        static_cast<unsigned char>(file[at + 4]) | static_cast<unsigned char>(file[at + 5]) << 8 |
        static_cast<unsigned char>(file[at + 6]) << 16 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 7])) << 24;
    if (file.compare(at, 4, "data") == 0) return file.substr(at + 8, size);
    at += 8 + size + (size & 1);
  }
  ADD_FAILURE() << path << " holds no data chunk";
  return "";
}

std::size_t sampleAt(double seconds) { return static_cast<std::size_t>(seconds * kRate + 0.5); }

TEST(StreamEvents, FixturesJoinedBySilenceGiveTheirEventsAndClips) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  Sandbox box;
  const std::string audio =
      recording("dog_bark") + silence(2) + recording("siren") + silence(2) + recording("dog_bark");
  box.write("night.raw", audio);
  const std::vector<std::string> events = {"--events",    "--classes", "Dog,Siren,Silence",
                                           "--threshold", "0.5",       "night.raw"};
  std::vector<std::string> withClips = events;
  withClips.insert(withClips.end(), {"--clips", "clips", "--summary"});
  const RunResult r = box.stream(withClips);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fenwo_test::ownErrorLines(r.err), "");
  const std::vector<json> records = parseRecords(r.out);
  ASSERT_FALSE(records.empty());
  const json summary = records.back();
  const std::vector<json> closed = closedEvents(records);

  // The same scores window by window, to check each event against.
  const std::vector<json> windows =
      parseRecords(box.stream({"--threshold", "0", "--top", "0", "night.raw"}).out);
  auto score = [&](const json& window, int index) {
    for (const json& c : window["classes"]) {
      if (c["index"] == index) return c["score"].get<double>();
    }
    return -1.0;
  };

  std::vector<std::string> names;
  std::set<std::string> clipNames;
  double lastEnd = 0;
  for (const json& event : closed) {
    SCOPED_TRACE(event.dump());
    names.push_back(event["name"]);
    EXPECT_GE(event["end"].get<double>(), lastEnd) << "records come in order of their end";
    lastEnd = event["end"];
    double peak = 0;
    int count = 0;
    for (const json& window : windows) {
      if (window["start"] >= event["start"] && window["end"] <= event["end"]) {
        peak = std::max(peak, score(window, event["index"]));
        ++count;
      }
    }
    EXPECT_EQ(event["peak"].get<double>(), peak);
    EXPECT_EQ(event["windows"], count);
    // The clip: the event's samples with a second before and after where
    // the input has them, in a clip that overlapping events share, the
    // event at its offset.
    ASSERT_TRUE(event.contains("clip"));
    const std::string clip = event["clip"];
    clipNames.insert(clip);
    const std::size_t from = sampleAt(std::max(0.0, event["start"].get<double>() - 1.0));
    const std::size_t to = std::min(audio.size() / 2, sampleAt(event["end"].get<double>() + 1.0));
    const std::size_t first =
        sampleAt(event["start"].get<double>() - event["clip_offset"].get<double>());
    EXPECT_LE(first, from);
    const std::string samples = wavSamples(box.path("clips/" + clip));
    EXPECT_GE(first + samples.size() / 2, to);
    EXPECT_EQ(samples, audio.substr(2 * first, samples.size()));
  }
  // Dog at both ends, the siren between them, silence in both gaps.
  ASSERT_GE(closed.size(), 5u) << r.out;
  EXPECT_EQ(closed.front()["name"], "Dog");
  EXPECT_EQ(closed.front()["start"], 0.0);
  const auto lastDog = std::find_if(closed.rbegin(), closed.rend(),
                                    [](const json& event) { return event["name"] == "Dog"; });
  EXPECT_NE(lastDog, std::prev(closed.rend())) << "a second Dog event";
  EXPECT_TRUE(lastDog->value("open_at_end", false)) << "still heard when the input ended";
  EXPECT_EQ(std::count(names.begin(), names.end(), "Silence"), 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Siren"), 1);
  // Each clip and its picture, nothing half-written.
  std::set<std::string> clipFiles;
  for (const auto& entry : fs::directory_iterator(box.path("clips"))) {
    clipFiles.insert(entry.path().filename().string());
  }
  std::set<std::string> expectedFiles;
  for (const std::string& clip : clipNames) {
    expectedFiles.insert(clip);
    expectedFiles.insert(fs::path(clip).replace_extension(".png").string());
  }
  EXPECT_EQ(clipFiles, expectedFiles);

  ASSERT_EQ(summary["summary"], true);
  for (const json& entry : summary["classes"]) {
    const auto count = std::count(names.begin(), names.end(), entry["name"].get<std::string>());
    EXPECT_EQ(entry["count"], count) << entry;
  }

  // Any number of interpreters, and the same samples through a pipe.
  std::vector<std::string> oneThread = events;
  oneThread.insert(oneThread.end(), {"--threads", "1"});
  std::vector<std::string> twoThreads = events;
  twoThreads.insert(twoThreads.end(), {"--threads", "2"});
  const RunResult one = box.stream(oneThread);
  EXPECT_EQ(one.out, box.stream(twoThreads).out);
  std::vector<json> withoutClips = closed;
  for (json& event : withoutClips) {
    event.erase("clip");
    event.erase("clip_offset");
  }
  EXPECT_EQ(closedEvents(parseRecords(one.out)), withoutClips);
  std::vector<std::string> live = events;
  live.back() = "-";
  const RunResult piped = box.streamFromPipe(live, audio);
  ASSERT_EQ(piped.status, 0) << piped.err;
  const std::vector<json> pipedRecords = parseRecords(piped.out);
  EXPECT_EQ(closedEvents(pipedRecords), closedEvents(parseRecords(one.out)));
  // Live input says when each event opens, before it closes.
  for (const json& event : closedEvents(pipedRecords, true)) {
    const auto open = std::find_if(pipedRecords.begin(), pipedRecords.end(), [&](const json& o) {
      return o["state"] == "open" && o["index"] == event["index"] && o["start"] == event["start"];
    });
    ASSERT_NE(open, pipedRecords.end()) << event;
    EXPECT_EQ((*open)["time"], event["time"]);
  }
}

TEST(StreamEvents, LiveRecordsCarryTheClockTimeOfTheirStart) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  setenv("TZ", "UTC0", 1);
  Sandbox box;
  // 1.5 s written in tenths of a second at the pace of a recording: each
  // chunk holds the audio of the tenth before it was written. The pipe holds
  // all of it, so a slow start (an emulator) does not hold the writer back.
  const std::string audio = recording("dog_bark") + silence(0.525);
  double started = 0;
  const RunResult r = box.streamFromPipe({"-"}, audio, true, &started);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<json> records = parseRecords(r.out);
  ASSERT_EQ(records.size(), 3u);
  for (const json& record : records) {
    SCOPED_TRACE(record.dump());
    const double expected = started - 0.1 + record["start"].get<double>();
    const double time = utcSeconds(record["time"]);
    // Never early by more than the clock's rounding; late by the reading's
    // wake-up (generous: an emulator is slow).
    EXPECT_GE(time, expected - 0.02);
    EXPECT_LE(time, expected + 1.0);
  }
}

// A live source that delivers faster than it records (a decoder, a stream
// catching up): its records keep the source's own pace, one sample period
// each, whenever they arrive.
TEST(StreamLiveClock, AudioPouredInFasterThanRealTimeKeepsItsOwnPace) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  FENWO_SKIP_UNDER_EMULATOR();
  setenv("TZ", "UTC0", 1);
  Sandbox box;
  std::string audio;
  while (audio.size() < 60 * kRate * 2) audio += recording("dog_bark") + recording("siren");
  audio.resize(60 * kRate * 2);
  double started = 0;
  const RunResult r = streamPaced(box, {"--threshold", "0.9", "-"}, audio, {10.0}, started);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("re-anchored"), std::string::npos) << r.err;
  const std::vector<json> records = parseRecords(r.out);
  ASSERT_EQ(records.size(), 123u);
  const double offset = utcSeconds(records[0]["time"]) - records[0]["start"].get<double>();
  // Anchored at the first block: the audio waiting behind it counts as
  // recorded before it arrived, so never later than the writing began
  // (generous: the reading's wake-up).
  EXPECT_LE(offset, started + 1.0);
  double previous = -1.0;
  for (const json& record : records) {
    SCOPED_TRACE(record.dump());
    const double time = utcSeconds(record["time"]);
    EXPECT_GT(time, previous);
    // Within the millisecond the text keeps.
    EXPECT_NEAR(time - record["start"].get<double>(), offset, 0.0011);
    previous = time;
  }
}

// A source that stalls for 3 s resumes 3 s late: the times move forward
// once, by that much, with a word on standard error, and never back.
TEST(StreamLiveClock, AStalledSourceIsReanchoredForwardOnce) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  FENWO_SKIP_UNDER_EMULATOR();
  setenv("TZ", "UTC0", 1);
  Sandbox box;
  constexpr double kStallAt = 3.5;
  const std::string audio = silence(7.0);
  double started = 0;
  const RunResult r = streamPaced(box, {"-"}, audio, {1.0, kStallAt, 3.0}, started);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> notes = splitLines(r.err);
  ASSERT_EQ(notes.size(), 1u) << r.err;
  double late = 0;
  ASSERT_EQ(std::sscanf(notes[0].c_str(),
                        "fenwo-ac-stream: -: audio resumed %lf s late: times re-anchored", &late),
            1)
      << notes[0];
  EXPECT_NEAR(late, 3.0, 0.3);
  const std::vector<json> records = parseRecords(r.out);
  ASSERT_EQ(records.size(), 14u);
  const double offset = utcSeconds(records[0]["time"]) - records[0]["start"].get<double>();
  double previous = -1.0;
  for (const json& record : records) {
    SCOPED_TRACE(record.dump());
    const double start = record["start"].get<double>();
    const double time = utcSeconds(record["time"]);
    EXPECT_GE(time, previous);
    // Windows begun before the stall keep the first anchor; the rest move by
    // what the note says (to its tenth of a second).
    const double moved = start < kStallAt ? 0.0 : late;
    EXPECT_NEAR(time - start - offset, moved, start < kStallAt ? 0.0011 : 0.051);
    previous = time;
  }
}

TEST(StreamEvents, StartTimesFromTheOptionOrTheFileName) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  setenv("TZ", "UTC0", 1);
  Sandbox box;
  const std::string bark = silence(1) + recording("dog_bark");
  box.write("plain.raw", bark);
  box.write("SITE3_20261215_061200.raw", bark);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* time;  // of the Dog event; null: none
  };
  const Case cases[] = {
      {{"--start-time", "2026-12-15T07:12:00+01:00", "plain.raw"},
       0,
       "2026-12-15T06:12:00.488+00:00"},
      {{"--start-time", "name", "SITE3_20261215_061200.raw"}, 0, "2026-12-15T06:12:00.488+00:00"},
      {{"--start-time", "name", "plain.raw", "SITE3_20261215_061200.raw"},
       1,
       "2026-12-15T06:12:00.488+00:00"},
      {{"plain.raw"}, 0, nullptr},
      {{"--start-time", "today", "plain.raw"}, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    std::vector<std::string> args = {"--events", "--classes", "Dog", "--threshold", "0.5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = box.stream(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::vector<json> records = parseRecords(r.out);
    if (c.status == 2) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << r.out;
    EXPECT_EQ(records[0]["start"], 0.4875);  // the first window holding the bark
    if (c.time == nullptr) {
      EXPECT_FALSE(records[0].contains("time"));
    } else {
      EXPECT_EQ(records[0]["time"], std::string(c.time));
    }
    if (c.status == 1) {
      EXPECT_NE(r.err.find("plain.raw: --start-time name: the file's name holds no"),
                std::string::npos)
          << r.err;
    }
  }
  // Window records in CSV gain a time column, and only then.
  const std::vector<std::string> csv =
      splitLines(box.stream({"--format", "csv", "--start-time", "2026-12-15T06:12:00Z",
                             "--threshold", "0.5", "--top", "1", "plain.raw"})
                     .out);
  ASSERT_EQ(csv.size(), 5u);
  EXPECT_EQ(csv[0], "input,record,start,end,index,name,score,max,time");
  EXPECT_EQ(csv[2].substr(csv[2].rfind(',') + 1), "2026-12-15T06:12:00.488+00:00");
  EXPECT_EQ(splitLines(box.stream({"--format", "csv", "plain.raw"}).out)[0],
            "input,record,start,end,index,name,score,max");
}

std::vector<std::vector<std::string>> tabRows(const std::string& out) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : splitLines(out)) {
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1) {
      fields.push_back(line.substr(from, tab - from));
    }
    fields.push_back(line.substr(from));
    rows.push_back(fields);
  }
  return rows;
}

TEST(StreamFormats, LabelTracksAndSelectionTablesParse) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  Sandbox box;
  box.write("night.raw", recording("dog_bark") + silence(2) + recording("siren"));
  const std::vector<std::string> base = {"--threshold", "0.5", "night.raw"};
  const std::vector<json> events =
      closedEvents(parseRecords(box.stream({"--events", "--threshold", "0.5", "night.raw"}).out));
  ASSERT_GE(events.size(), 3u);
  auto seconds = [](const std::string& field) {
    // Six decimals, as the label track's importer reads them.
    EXPECT_EQ(field.size() - field.find('.'), 7u) << field;
    return std::stod(field);
  };

  // A label per event, in the events' order.
  const auto labels = tabRows(
      box.stream({"--events", "--format", "audacity", "--threshold", "0.5", "night.raw"}).out);
  ASSERT_EQ(labels.size(), events.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    ASSERT_EQ(labels[i].size(), 3u);
    EXPECT_DOUBLE_EQ(seconds(labels[i][0]), events[i]["start"].get<double>());
    EXPECT_DOUBLE_EQ(seconds(labels[i][1]), events[i]["end"].get<double>());
    EXPECT_EQ(labels[i][2], events[i]["name"]);
  }
  // Without events: a label per window that shows a class.
  const std::vector<json> windows = parseRecords(box.stream(base).out);
  const auto windowLabels =
      tabRows(box.stream({"--format", "audacity", "--threshold", "0.5", "night.raw"}).out);
  const auto shown = std::count_if(windows.begin(), windows.end(),
                                   [](const json& w) { return !w["classes"].empty(); });
  EXPECT_EQ(windowLabels.size(), static_cast<std::size_t>(shown));

  const auto table =
      tabRows(box.stream({"--events", "--format", "raven", "--threshold", "0.5", "night.raw"}).out);
  ASSERT_EQ(table.size(), events.size() + 1);
  EXPECT_EQ(table[0], (std::vector<std::string>{"Selection", "View", "Channel", "Begin Time (s)",
                                                "End Time (s)", "Low Freq (Hz)", "High Freq (Hz)",
                                                "Class", "Score"}));
  for (std::size_t i = 1; i < table.size(); ++i) {
    ASSERT_EQ(table[i].size(), 9u);
    EXPECT_EQ(table[i][0], std::to_string(i));
    EXPECT_EQ(table[i][1], "Spectrogram 1");
    EXPECT_EQ(table[i][2], "1");
    EXPECT_DOUBLE_EQ(seconds(table[i][3]), events[i - 1]["start"].get<double>());
    EXPECT_DOUBLE_EQ(seconds(table[i][4]), events[i - 1]["end"].get<double>());
    EXPECT_EQ(table[i][5], "0");
    EXPECT_EQ(table[i][6], "8000");
    EXPECT_EQ(table[i][7], events[i - 1]["name"]);
    EXPECT_DOUBLE_EQ(std::stod(table[i][8]), events[i - 1]["peak"].get<double>());
  }
  EXPECT_EQ(box.stream({"--format", "raven", "--summary", "night.raw"}).status, 2);
}

TEST(StreamEvents, ClipNamesAreSafeAndLongEventsKeepTheirStart) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  Sandbox box;
  std::string classMap = readText(kClassMap);
  const std::string line = "494,/m/028v0c,Silence";
  ASSERT_NE(classMap.find(line), std::string::npos);
  classMap.replace(classMap.find(line), line.size(), "494,/m/028v0c,\"../Silence/Quiet, total\"");
  box.write("names.csv", classMap);
  box.write("quiet.raw", silence(3));
  const RunResult r =
      box.run(FENWO_STREAM_BINARY,
              {"--class-map", "names.csv", kModel, "--events", "--classes", "494", "--clips",
               "clips", "--clip-max", "1", "--clip-pad", "0.5", "quiet.raw"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<json> events = closedEvents(parseRecords(r.out));
  ASSERT_EQ(events.size(), 1u) << r.out;
  EXPECT_EQ(events[0]["clip"], "quiet_0.000s_Silence_Quiet_total.wav");
  EXPECT_EQ(events[0]["clip_cut"], true);
  // From the start (no pad before it), the first second and the pad after.
  EXPECT_EQ(wavSamples(box.path("clips/quiet_0.000s_Silence_Quiet_total.wav")).size(),
            2 * (kRate + kRate / 2));
  EXPECT_EQ(std::distance(fs::directory_iterator(box.path("clips")), fs::directory_iterator()), 2)
      << "the clip and its picture";
}

// The WAV file of `raw` with the 32-bit word at `offset` replaced, and `cut`
// bytes taken off its end.
std::string damagedWav(const Sandbox& box, const std::string& raw, std::size_t offsetFromData,
                       bool patchRiff, std::uint32_t value, std::size_t cut) {
  box.write("in.raw", raw);
  box.sox("-t raw -r 16000 -e signed -b 16 -c 1 in.raw whole.wav");
  std::string wav = readText(box.path("whole.wav"));
  const std::size_t data = wav.find("data");
  auto put = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) wav[at + i] = static_cast<char>(value >> (8 * i));
  };
  if (offsetFromData != std::string::npos) put(data + offsetFromData);
  if (patchRiff) put(4);
  return wav.substr(0, wav.size() - cut);
}

TEST(StreamInputs, RecordingsThatEndedBadlyGiveWhatCanBeDecoded) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  Sandbox box;
  const std::string raw = recording("dog_bark") + recording("siren");
  box.write("intact.raw", raw);
  box.write("short.raw", raw.substr(0, raw.size() - 2));
  const std::string intact = box.stream({"intact.raw"}).out;
  const std::string shorter = box.stream({"short.raw"}).out;
  struct Case {
    const char* name;
    std::uint32_t size;  // the data chunk's and the RIFF size
    std::size_t cut;     // bytes taken off the end
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"sizes 0", 0, 0, 0, "the header was not finished"},
      {"sizes 0x7FFFFFFF", 0x7fffffffu, 0, 0, "the header was not finished"},
      {"sizes 0xFFFFFFFF", 0xffffffffu, 0, 0, "the header was not finished"},
      {"larger than the file", 100000, 0, 0, "the header was not finished"},
      {"cut inside a sample", 0, 1, 1, "the file ends inside a sample frame (1 of its 2 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    box.write("damaged.wav", damagedWav(box, raw, 4, true, c.size, c.cut));
    const RunResult r = box.stream({"damaged.wav"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(std::string("damaged.wav: ") + c.message), std::string::npos) << r.err;
    std::string expected = c.cut ? shorter : intact;
    for (std::size_t at; (at = expected.find("short.raw")) != std::string::npos;) {
      expected.replace(at, 9, "damaged.wav");
    }
    for (std::size_t at; (at = expected.find("intact.raw")) != std::string::npos;) {
      expected.replace(at, 10, "damaged.wav");
    }
    EXPECT_EQ(r.out, expected);
  }

  // A FLAC file cut in the middle of a frame: the windows decoded before the
  // damage, then the error.
  const std::string longer = raw + recording("dog_bark") + recording("siren");
  box.write("long.raw", longer);
  box.sox("-t raw -r 16000 -e signed -b 16 -c 1 long.raw long.flac");
  const std::string flac = readText(box.path("long.flac"));
  box.write("cut.flac", flac.substr(0, flac.size() * 2 / 3));
  const std::vector<json> whole = parseRecords(box.stream({"long.flac"}).out);
  const RunResult r = box.stream({"cut.flac"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cut.flac: decoding failed"), std::string::npos) << r.err;
  const std::vector<json> cut = parseRecords(r.out);
  ASSERT_GE(cut.size(), 2u);
  ASSERT_LT(cut.size(), whole.size());
  for (std::size_t k = 0; k + 1 < cut.size(); ++k) {
    json a = cut[k];
    json b = whole[k];
    a.erase("input");
    b.erase("input");
    EXPECT_EQ(a, b) << k;
  }
}

}  // namespace
