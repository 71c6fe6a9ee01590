// SPDX-License-Identifier: Apache-2.0
// Unit tests of the stream command's stages that decide without a model:
// the events drawn from window scores, wall-clock times, clip names, the
// split of an archive into shards, and the ledger that resumes a shard.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "stream/alsa_input.h"
#include "stream/clip_recorder.h"
#include "stream/event_detector.h"
#include "stream/resume_ledger.h"
#include "stream/shard_split.h"
#include "stream/wall_clock.h"

namespace {

// Checks the stages against tables of inputs and expected results. Detector cases feed window
// scores through a sink that turns each event into a line of text, so a whole run compares as a
// list of strings. The local time and clip name tests set the process-wide TZ variable and call
// tzset() for the change to count. The ledger tests work on real files in a directory of their
// own, leaving them as a killed run would and then opening them again.
constexpr std::size_t kWindow = 15600;
// At 16000 samples a second a window lasts 0.975 s and starts 0.4875 s after the one before, so
// neighbours overlap by half.
constexpr std::size_t kHop = 7800;

// "open c0 w1" or "closed c0 w1-w3 n3 peak 0.70@w2 end", in windows.
std::string describe(const Event& event) {
  char text[128];
  if (event.state == EventState::kOpen) {
    std::snprintf(text, sizeof text, "open c%zu w%zu", event.classIndex, event.firstSample / kHop);
    return text;
  }
  // The last window that held it ends at endSample (full windows here,
  // unless the case ends in a partial one).
  const std::size_t last = (event.endSample - std::min(event.endSample, kWindow)) / kHop;
  // An endSample of 39000 gives (39000 - 15600) / 7800 = w3; the min yields w0 for an end short of
  // a full window, where the subtraction would wrap. The peak's time becomes a window again: 0.975
  // * 16000 / 7800 is 2, and the added 0.5 keeps a product just under 2 from being cut to 1.
  std::snprintf(
      text, sizeof text, "closed c%zu w%zu-w%zu n%zu peak %.2f@w%zu mean %.3f%s", event.classIndex,
      event.firstSample / kHop, last, event.windows, event.peak,
      event.peakTime > 0 ? static_cast<std::size_t>(event.peakTime * 16000 / kHop + 0.5) : 0,
      event.mean, event.openAtEnd ? " end" : "");
  return text;
}

// One detector run, with the described events in the order the sink must receive them. scores
// needs at least one window, since its first row sets the number of classes.
struct DetectorCase {
  const char* name;
  float threshold;
  float release;
  double gapSeconds;
  double minSeconds;
  std::vector<std::vector<float>> scores;  // per window, one score per class
  std::vector<std::string> expected;
};

std::vector<std::string> runDetector(const DetectorCase& c, std::size_t lastValid = kWindow) {
  EventSettings settings;
  settings.threshold = c.threshold;
  settings.release = c.release;
  settings.gapSamples = static_cast<std::size_t>(c.gapSeconds * 16000);
  settings.minSamples = static_cast<std::size_t>(c.minSeconds * 16000);
  settings.hopSamples = kHop;
  settings.allowed.assign(c.scores.front().size(), true);
  const std::vector<std::string> names(c.scores.front().size(), "class");
  EventDetector detector(settings, names, "in.raw");
  std::vector<std::string> got;
  const EventDetector::Sink sink = [&](const Event& event) { got.push_back(describe(event)); };
  for (std::size_t w = 0; w < c.scores.size(); ++w) {
    const std::size_t valid = w + 1 == c.scores.size() ? lastValid : kWindow;
    detector.addWindow(w * kHop, valid, c.scores[w].data(), std::nullopt, sink);
  }
  // Closes what is still open when the scores run out; the expected lines that finish with "end"
  // depend on it.
  detector.finish(sink);
  return got;
}

// A gap of 1.0 s is 16000 samples. Counted in hops, two dipped windows are 15600 and are bridged,
// while three are 23400 and end the event. Bridged windows count towards n and the mean: (0.6 +
// 0.1 + 0.1 + 0.7) / 4 = 0.375. A dip with no later rise does not, so 0.9, 0.8, 0.1 gives n2 and a
// mean of 0.85.
TEST(EventDetector, HysteresisGapMinimumDurationAndTheInputsEnd) {
  const DetectorCase cases[] = {
      {"below the threshold nothing opens", 0.5f, 0.5f, 1.0, 0.0, {{0.4f}, {0.49f}, {0.2f}}, {}},
      {"one window, closed after three dipped windows",
       0.5f,
       0.5f,
       1.0,
       0.0,
       {{0.1f}, {0.6f}, {0.1f}, {0.1f}, {0.1f}, {0.1f}},
       {"open c0 w1", "closed c0 w1-w1 n1 peak 0.60@w1 mean 0.600"}},
      {"the release level keeps it open below the threshold",
       0.5f,
       0.3f,
       0.0,
       0.0,
       {{0.6f}, {0.35f}, {0.4f}, {0.2f}, {0.6f}, {0.1f}},
       {"open c0 w0", "closed c0 w0-w2 n3 peak 0.60@w0 mean 0.450", "open c0 w4",
        "closed c0 w4-w4 n1 peak 0.60@w4 mean 0.600"}},
      {"a dip of two windows is bridged and counted",
       0.5f,
       0.5f,
       1.0,
       0.0,
       {{0.6f}, {0.1f}, {0.1f}, {0.7f}, {0.0f}, {0.0f}, {0.0f}},
       {"open c0 w0", "closed c0 w0-w3 n4 peak 0.70@w3 mean 0.375"}},
      {"a dip of three windows ends it",
       0.5f,
       0.5f,
       1.0,
       0.0,
       {{0.6f}, {0.1f}, {0.1f}, {0.1f}, {0.7f}},
       {"open c0 w0", "closed c0 w0-w0 n1 peak 0.60@w0 mean 0.600", "open c0 w4",
        "closed c0 w4-w4 n1 peak 0.70@w4 mean 0.700 end"}},
      {"no gap bridges nothing",
       0.5f,
       0.5f,
       0.0,
       0.0,
       {{0.6f}, {0.1f}, {0.7f}},
       {"open c0 w0", "closed c0 w0-w0 n1 peak 0.60@w0 mean 0.600", "open c0 w2",
        "closed c0 w2-w2 n1 peak 0.70@w2 mean 0.700 end"}},
      // 1.5 s: one window (0.975 s) and two (1.4625 s) are too short, three
      // (1.95 s) are not, and it is announced when it gets there.
      {"shorter than the minimum duration is dropped",
       0.5f,
       0.5f,
       0.0,
       1.5,
       {{0.6f}, {0.0f}, {0.6f}, {0.6f}, {0.0f}, {0.6f}, {0.6f}, {0.6f}, {0.0f}},
       {"open c0 w5", "closed c0 w5-w7 n3 peak 0.60@w5 mean 0.600"}},
      {"two classes close in order of their end",
       0.5f,
       0.5f,
       0.0,
       0.0,
       {{0.1f, 0.6f}, {0.6f, 0.6f}, {0.6f, 0.1f}, {0.6f, 0.1f}, {0.1f, 0.1f}},
       {"open c1 w0", "open c0 w1", "closed c1 w0-w1 n2 peak 0.60@w0 mean 0.600",
        "closed c0 w1-w3 n3 peak 0.60@w1 mean 0.600"}},
      {"a dip at the input's end leaves it open there",
       0.5f,
       0.5f,
       1.0,
       0.0,
       {{0.9f}, {0.8f}, {0.1f}},
       {"open c0 w0", "closed c0 w0-w1 n2 peak 0.90@w0 mean 0.850 end"}},
  };
  for (const DetectorCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runDetector(c), c.expected);
  }
}

TEST(EventDetector, APartialLastWindowEndsTheEventAtTheInputsEnd) {
  EventSettings settings;
  settings.threshold = 0.5f;
  settings.release = 0.5f;
  settings.hopSamples = kHop;
  settings.allowed = {true};
  const std::vector<std::string> names = {"Dog"};
  EventDetector detector(settings, names, "in.raw");
  std::vector<Event> events;
  const EventDetector::Sink sink = [&](const Event& event) { events.push_back(event); };
  const float high[] = {0.8f};
  detector.addWindow(0, kWindow, high, 100.0, sink);
  detector.addWindow(kHop, 9400, high, 100.4875, sink);
  detector.finish(sink);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].state, EventState::kClosed);
  EXPECT_EQ(events[1].endSample, kHop + 9400);
  EXPECT_DOUBLE_EQ(events[1].end, (kHop + 9400) / 16000.0);
  EXPECT_TRUE(events[1].openAtEnd);
  EXPECT_EQ(events[1].className, "Dog");
  ASSERT_TRUE(events[1].wallStart.has_value());
  EXPECT_DOUBLE_EQ(*events[1].wallStart, 100.0);  // the first window's
}

TEST(WallClock, IsoTimesAndFieldRecorderNames) {
  // 2026-12-15T06:12:00Z
  constexpr double kMorning = 1797315120.0;
  struct Case {
    const char* text;
    bool valid;
    double expected;
  };
  // The offset is subtracted to reach UTC: 07:12 at +01:00 and 00:42 at -05:30 are both 06:12Z.
  // Dates are held to the calendar, so 29 February passes in 2024 and fails in 2026; a date
  // without a time is refused.
  const Case iso[] = {
      {"2026-12-15T06:12:00Z", true, kMorning},
      {"2026-12-15 06:12:00.250Z", true, kMorning + 0.25},
      {"2026-12-15T07:12:00+01:00", true, kMorning},
      {"2026-12-15T00:42:00-0530", true, kMorning},
      {"2024-02-29T00:00:00Z", true, 1709164800.0},
      {"2026-02-29T00:00:00Z", false, 0},
      {"2026-13-01T00:00:00Z", false, 0},
      {"2026-12-15T24:00:00Z", false, 0},
      {"2026-12-15", false, 0},
      {"yesterday", false, 0},
      {"2026-12-15T06:12:00+25:00", false, 0},
  };
  for (const Case& c : iso) {
    SCOPED_TRACE(c.text);
    const std::optional<double> parsed = parseIsoTime(c.text);
    // ASSERT rather than EXPECT, so that a mismatch ends the test before an empty optional is
    // dereferenced.
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (c.valid) {
      EXPECT_DOUBLE_EQ(*parsed, c.expected);
    }
  }
  // The stamp must come last before the extension and either begin the name or follow an
  // underscore: SITE3_ in front is accepted, x in front or _extra behind is not. Directories are
  // ignored, and 061200 means 06:12:00 UTC.
  const Case names[] = {
      {"20261215_061200.WAV", true, kMorning},
      {"/data/site 3/SITE3_20261215_061200.wav", true, kMorning},
      {"A_B_20261215_061200.flac", true, kMorning},
      {"20261215_061200", true, kMorning},
      {"recording.wav", false, 0},
      {"20261215_061200_extra.wav", false, 0},
      {"20261315_061200.wav", false, 0},
      {"x20261215_061200.wav", false, 0},
  };
  for (const Case& c : names) {
    SCOPED_TRACE(c.text);
    const std::optional<double> parsed = parseRecorderFileName(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (c.valid) {
      EXPECT_DOUBLE_EQ(*parsed, c.expected);
    }
  }
}

TEST(WallClock, LocalTimesCarryMillisecondsAndTheOffset) {
  const char* saved = std::getenv("TZ");
  // Copied because the setenv calls below may overwrite the text getenv points to.
  const std::string previous = saved != nullptr ? saved : "";
  // POSIX zone rules: no time zone database needed.
  setenv("TZ", "CET-1", 1);
  // POSIX offsets count westwards, so CET-1 is one hour ahead of UTC and NST+3:30 below is three
  // and a half hours behind. tzset() makes the C library read the changed variable.
  tzset();
  EXPECT_EQ(formatLocalTime(1797315123.4124), "2026-12-15T07:12:03.412+01:00");
  setenv("TZ", "NST+3:30", 1);
  tzset();
  // 3.9996 s rounds to 4.000, and the carry has to reach the seconds field.
  EXPECT_EQ(formatLocalTime(1797315123.9996), "2026-12-15T02:42:04.000-03:30");
  EXPECT_DOUBLE_EQ(*parseIsoTime("2026-12-15T02:42:04"), 1797315124.0);  // local
  // An unset TZ and an empty one can mean different zones, so a variable that was unset is removed
  // again. The checks above are EXPECTs, so a mismatch still gets here.
  if (saved != nullptr) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// A run of unsafe characters becomes one underscore, and a run at the front of the class is
// dropped, so "../../etc/passwd" ends as etc_passwd. A class with nothing usable left becomes
// clip, and the input "-" becomes stdin.
TEST(ClipNames, OnlyFileSystemSafeCharacters) {
  struct Case {
    const char* input;
    const char* className;
    double start;
    const char* expected;
  };
  const Case cases[] = {
      {"/rec/night one.raw", "Dog", 12.5, "night_one_12.500s_Dog"},
      {"-", "Vehicle horn, car horn, honking", 0.4875,
       "stdin_0.487s_Vehicle_horn_car_horn_honking"},
      {"a.wav", "Cat/Dog, loud", 1, "a_1.000s_Cat_Dog_loud"},
      {"a.wav", "../../etc/passwd", 1, "a_1.000s_etc_passwd"},
      {"a.wav", "///", 1, "a_1.000s_clip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.className);
    Event event;
    event.input = c.input;
    event.className = c.className;
    event.start = c.start;
    EXPECT_EQ(ClipRecorder::clipName(event), c.expected);
  }
  // A name with a wall-clock start uses local time, so the zone is fixed to make the expected text
  // hold on any machine. Such a name leaves out the input and writes the time without colons.
  setenv("TZ", "UTC0", 1);
  tzset();
  Event timed;
  timed.className = "Dog";
  timed.wallStart = 1797315123.412;
  EXPECT_EQ(ClipRecorder::clipName(timed), "2026-12-15T061203.412_Dog");
}

}  // namespace

namespace {

struct SplitCase {
  const char* name;
  std::vector<std::uint64_t> sizes;  // of inputs f0, f1, ...
  std::size_t shards;
};

// Each share is worked out alone from the list and the sizes, so the test asks for every k and
// then checks that the shares fit together. With sizes 5 and 7 over four shards some shard stays
// empty, so the bound of 7 forces the two files apart: together they would make 12 against 0.
TEST(ShardSplit, EveryInputInOneShardTheLoadsWithinTheLargestInputOfEachOther) {
  const SplitCase cases[] = {
      {"equal sizes", {10, 10, 10, 10, 10, 10, 10}, 3},
      {"one giant", {1000, 1, 2, 3, 4, 5}, 3},
      {"more shards than inputs", {5, 7}, 4},
      {"empty files", {0, 0, 0, 9}, 2},
      {"mixed", {31200, 128000, 16000, 0, 31201, 31200, 31200, 31200, 64000, 5}, 3},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::uint64_t> sizes;
    std::vector<std::string> list;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      list.push_back("f" + std::to_string(i));
      sizes[list.back()] = c.sizes[i];
    }
    const auto sizeOf = [&](const std::string& path) { return sizes.at(path); };
    // Reversed and with f0 listed twice: the share must depend on neither order nor repeats, or
    // runs with differing listings could overlap or miss inputs.
    std::vector<std::string> reversed(list.rbegin(), list.rend());
    reversed.push_back(list.front());
    std::map<std::string, int> seen;
    std::uint64_t lightest = ~std::uint64_t{0};
    std::uint64_t heaviest = 0;
    for (std::size_t k = 0; k < c.shards; ++k) {
      const std::vector<std::string> share = shardInputs(list, {k, c.shards}, sizeOf);
      EXPECT_EQ(shardInputs(reversed, {k, c.shards}, sizeOf), share) << "shard " << k;
      EXPECT_TRUE(std::is_sorted(share.begin(), share.end()));
      std::uint64_t load = 0;
      for (const std::string& input : share) {
        ++seen[input];
        load += sizes[input];
      }
      lightest = std::min(lightest, load);
      heaviest = std::max(heaviest, load);
    }
    EXPECT_EQ(seen.size(), list.size());
    for (const auto& [input, count] : seen) EXPECT_EQ(count, 1) << input;
    EXPECT_LE(heaviest - lightest, *std::max_element(c.sizes.begin(), c.sizes.end()));
  }
}

// The index must lie below the count and the whole text must match; a sign, a leading space or a
// trailing letter is refused, though strtoul would let them pass.
TEST(ShardSplit, ParsesKOfNFromZero) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {{"0/1", true}, {"15/16", true}, {"16/16", false}, {"0/0", false},
               {"1", false},  {"-1/3", false}, {"1/3x", false},  {" 1/3", false}};
  for (const auto& c : cases) {
    Shard shard;
    std::string error;
    EXPECT_EQ(parseShard(c.text, shard, error), c.ok) << c.text << ": " << error;
  }
}

// GoogleTest builds a new fixture for every TEST_F, so each test gets its own directory. path_ is
// the records file; the ledger and its temporary files lie beside it under the same name with a
// suffix.
class LedgerFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "fenwo_ledger_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "out.jsonl").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // One input's records through the ledger: `finish` 1 complete, 0 failed,
  // -1 killed before its end.
  static void record(FileLedger& ledger, const std::string& input, const std::string& lines,
                     int finish) {
    std::string error;
    ASSERT_TRUE(ledger.beginInput(input, error)) << error;
    std::fputs(lines.c_str(), ledger.output());
    // Puts the lines in the file even when no finishInput follows, as a run killed part-way would
    // leave them.
    std::fflush(ledger.output());
    if (finish >= 0) {
      ASSERT_TRUE(ledger.finishInput(input, finish == 1, error)) << error;
    }
  }

  std::filesystem::path dir_;
  std::string path_;
};

// The first run leaves a at bytes 0 to 6, b failed at 6 to 9, c at 9 to 12 and an unfinished d
// after that. Resuming cuts out b and d, so c moves to 6 to 9 and the rerun of b lands at 9 to 12.
// The name of b has its space, percent sign and newline escaped, because the ledger separates
// fields by spaces and entries by newlines.
TEST_F(LedgerFiles, ResumingDropsTheInputInProgressAndTheFailedOnes) {
  std::string error;
  {
    std::unique_ptr<FileLedger> ledger = FileLedger::open(path_, false, error);
    ASSERT_TRUE(ledger) << error;
    record(*ledger, "a.raw", "a1\na2\n", 1);
    record(*ledger, "b c%\n.raw", "b1\n", 0);
    record(*ledger, "c.raw", "c1\n", 1);
    record(*ledger, "d.raw", "d1\nd", -1);
  }
  std::unique_ptr<FileLedger> ledger = FileLedger::open(path_, true, error);
  ASSERT_TRUE(ledger) << error;
  EXPECT_EQ(read(path_), "a1\na2\nc1\n");
  EXPECT_TRUE(ledger->isComplete("a.raw"));
  EXPECT_TRUE(ledger->isComplete("c.raw"));
  EXPECT_FALSE(ledger->isComplete("b c%\n.raw"));
  EXPECT_FALSE(ledger->isComplete("d.raw"));
  record(*ledger, "b c%\n.raw", "b1\n", 1);
  ledger.reset();
  EXPECT_EQ(read(path_ + ".ledger"), "done 0 6 a.raw\ndone 6 9 c.raw\ndone 9 12 b%20c%25%0A.raw\n");
  EXPECT_EQ(ledgerVouchedBytes(path_), 12u);
}

// Resuming must reach the same result from each point of the switch. If the journal closes with
// its end line, the new records go into place where they still wait in the temporary file, and the
// journal's entries become the ledger. Without that line the old ledger still fits the old
// records, and dropping the failed b at 3 to 6 again leaves a1.
TEST_F(LedgerFiles, ACompactionKilledAfterItsJournalIsCarriedThrough) {
  const struct {
    const char* name;
    const char* records;     // out.jsonl as the kill left it
    const char* newRecords;  // out.jsonl.resume-tmp, when still there
    const char* journal;     // out.jsonl.ledger.new
  } cases[] = {
      {"before the rename", "a1\nb1\n", "a1\n", "done 0 3 a.raw\nend\n"},
      {"after the rename", "a1\n", nullptr, "done 0 3 a.raw\nend\n"},
      {"journal not whole", "a1\nb1\n", "a1\n", "done 0 3 a.raw\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path_, std::ios::binary) << c.records;
    std::ofstream(path_ + ".ledger", std::ios::binary) << "done 0 3 a.raw\nfailed 3 6 b.raw\n";
    if (c.newRecords != nullptr) std::ofstream(path_ + ".resume-tmp") << c.newRecords;
    std::ofstream(path_ + ".ledger.new", std::ios::binary) << c.journal;
    std::string error;
    // Scoped to the loop body, so this ledger is closed before the next case rewrites the files.
    const std::unique_ptr<FileLedger> ledger = FileLedger::open(path_, true, error);
    ASSERT_TRUE(ledger) << error;
    EXPECT_EQ(read(path_), "a1\n");
    EXPECT_EQ(read(path_ + ".ledger"), "done 0 3 a.raw\n");
    EXPECT_FALSE(std::filesystem::exists(path_ + ".ledger.new"));
    EXPECT_FALSE(std::filesystem::exists(path_ + ".resume-tmp"));
    EXPECT_TRUE(ledger->isComplete("a.raw"));
    EXPECT_FALSE(ledger->isComplete("b.raw"));
  }
}

// The entries must cover the records without a gap and stay within the file: 9 is past the 3 bytes
// of a1, and an entry starting at 4 leaves byte 3 uncovered. A refusal leaves the records as they
// were.
TEST_F(LedgerFiles, ALedgerThatDoesNotFitItsFileIsRefused) {
  const struct {
    const char* records;
    const char* ledger;
    const char* says;
  } cases[] = {
      {"a1\n", "done 0 9 a.raw\n", "vouches for 9"},
      {"a1\nb1\n", "done 0 3 a.raw\ndone 4 6 b.raw\n", "begins at byte 4"},
      {"a1\nb1\n", "done 0 3 a.raw\nwhat\ndone 3 6 b.raw\n", "line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ledger);
    std::ofstream(path_, std::ios::binary) << c.records;
    std::ofstream(path_ + ".ledger", std::ios::binary) << c.ledger;
    std::string error;
    EXPECT_FALSE(FileLedger::open(path_, true, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(read(path_), c.records);
  }
}

// A sound card's frames in each format it may give, mixed down to one channel
// by the mean, on the scale of the raw files' samples.
TEST(DeviceFrames, EachFormatIsMixedDownOnTheSameScale) {
  const std::int16_t s16[] = {16384, -16384, 32767, 32767, -32768, 0};
  const std::int32_t s32[] = {1 << 30, -(1 << 30), 0};
  const float f32[] = {0.25f, 0.5f, 0.75f, -1.0f, 0.0f, 1.0f};
  struct Case {
    const char* what;
    const void* frames;
    // In frames, not values: six S16 values over two channels are 3 frames.
    std::size_t count;
    std::size_t channels;
    DeviceSampleFormat format;
    std::vector<float> mono;
  };
  // Full scale maps to 1: 16384 / 32768 and 2^30 / 2^31 are both 0.5, and floats pass unscaled.
  // The first stereo frame averages 0.5 and -0.5 to 0, the first three-channel frame 0.25, 0.5 and
  // 0.75 to 0.5.
  const std::vector<Case> cases = {
      {"S16 stereo", s16, 3, 2, DeviceSampleFormat::kS16, {0.0f, 32767 / 32768.0f, -0.5f}},
      {"S32 mono", s32, 3, 1, DeviceSampleFormat::kS32, {0.5f, -0.5f, 0.0f}},
      {"float, three channels", f32, 2, 3, DeviceSampleFormat::kFloat, {0.5f, 0.0f}},
  };
  for (const Case& c : cases) {
    // Starts with a leftover value to show that the result replaces the contents and is not
    // appended.
    std::vector<float> mono = {9.0f};
    mixDeviceFrames(c.frames, c.count, c.channels, c.format, mono);
    EXPECT_EQ(mono, c.mono) << c.what;
  }
}

}  // namespace
