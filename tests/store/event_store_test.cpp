// SPDX-License-Identifier: Apache-2.0
// The event store against real SQLite files in a temporary directory: what
// lands in the tables, which files it refuses, one writer at a time, and a
// writer killed mid-run.
#include "store/event_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "store/sqlite_db.h"
#include "test_text.h"

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = testing::TempDir() + "fenwo_store_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string path(const std::string& name) const { return (root_ / name).string(); }

 private:
  fs::path root_;
};

std::unique_ptr<SqliteDb> openRaw(const std::string& path) {
  std::string error;
  auto db = SqliteDb::open(path, SqliteDb::Mode::kReadWriteCreate, error);
  EXPECT_TRUE(db) << error;
  return db;
}

Event makeEvent(std::size_t index, const std::string& name, double start) {
  Event event;
  event.input = "mic";
  event.classIndex = index;
  event.className = name;
  event.start = start;
  event.end = start + 2.4375;
  event.peak = 0.8125f;
  event.peakTime = start + 0.4875;
  event.mean = 0.6171875;
  event.windows = 4;
  return event;
}

TEST(EventStore, EventsLandWithTheirValues) {
  TempDir dir;
  const std::string path = dir.path("station.db");
  std::string error;
  {
    auto store = EventStore::open(path, error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->beginRun("yamnet.tflite", "mic.wav", "--events --clips c", 1.7e9, error));
    // A table of the event's variants: wall clock known or not, a clip (cut
    // or whole) or none, closed by the input's end or not.
    Event live = makeEvent(0, "Speech", 12.5);
    live.wallStart = 1765781523.412;
    live.clip = "speech-1.wav";
    Event file = makeEvent(494, "Silence", 0.0);
    file.openAtEnd = true;
    Event cut = makeEvent(67, "Dog \"bark\" <b>", 3600.25);
    cut.wallStart = 1765785123.0;
    cut.clip = "dog.wav";
    cut.clipCut = true;
    const std::vector<Event> events = {live, file, cut};
    for (const Event& e : events) ASSERT_TRUE(store->addEvent(e, error)) << error;
    Event open = makeEvent(1, "Child speech", 1.0);
    open.state = EventState::kOpen;
    EXPECT_FALSE(store->addEvent(open, error));
    EXPECT_NE(error.find("closed"), std::string::npos) << error;
    ASSERT_TRUE(store->endRun(1.7e9 + 60, error)) << error;
  }
  auto db = openRaw(path);
  EXPECT_EQ(db->queryInteger("PRAGMA user_version"), kStoreSchemaVersion);
  EXPECT_EQ(db->queryText("PRAGMA journal_mode"), "wal");
  auto rows = db->prepare(
      "SELECT input, class_index, class_name, start_offset, end_offset, start_ms, end_ms, "
      "start_time, peak, peak_offset, mean, windows, open_at_end, clip, clip_cut, run_id, at_ms "
      "FROM events ORDER BY id");
  ASSERT_TRUE(rows);
  struct Expected {
    std::int64_t index;
    std::string name;
    double start;
    std::optional<std::int64_t> startMs;
    bool openAtEnd;
    std::string clip;
    bool clipCut;
  };
  const Expected expected[] = {
      {0, "Speech", 12.5, INT64_C(1765781523412), false, "speech-1.wav", false},
      {494, "Silence", 0.0, std::nullopt, true, "", false},
      {67, "Dog \"bark\" <b>", 3600.25, INT64_C(1765785123000), false, "dog.wav", true},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(rows->step(), SqliteStatement::Step::kRow);
    EXPECT_EQ(rows->text(0), "mic");
    EXPECT_EQ(rows->integer(1), e.index);
    EXPECT_EQ(rows->text(2), e.name);
    EXPECT_EQ(rows->real(3), e.start);
    EXPECT_EQ(rows->real(4), e.start + 2.4375);
    EXPECT_EQ(rows->optionalInteger(5), e.startMs);
    if (e.startMs) {
      EXPECT_EQ(rows->optionalInteger(6), *e.startMs + 2438);  // 2.4375 s, rounded
      EXPECT_EQ(rows->text(7).substr(0, 4), "2025");
      EXPECT_EQ(rows->integer(16), *e.startMs);  // at_ms: the wall-clock start
    } else {
      EXPECT_TRUE(rows->isNull(6));
      EXPECT_TRUE(rows->isNull(7));
      EXPECT_GT(rows->integer(16), INT64_C(1700000000000));  // at_ms: when stored
    }
    EXPECT_EQ(rows->real(8), static_cast<double>(0.8125f));
    EXPECT_EQ(rows->real(9), e.start + 0.4875);
    EXPECT_EQ(rows->real(10), 0.6171875);
    EXPECT_EQ(rows->integer(11), 4);
    EXPECT_EQ(rows->integer(12), e.openAtEnd ? 1 : 0);
    EXPECT_EQ(rows->isNull(13), e.clip.empty());
    EXPECT_EQ(rows->text(13), e.clip);
    EXPECT_EQ(rows->integer(14), e.clipCut ? 1 : 0);
    EXPECT_EQ(rows->integer(15), 1);
  }
  EXPECT_EQ(rows->step(), SqliteStatement::Step::kDone);
  auto run = db->prepare("SELECT model, inputs, options, started_ms, ended_ms FROM runs");
  ASSERT_TRUE(run);
  ASSERT_EQ(run->step(), SqliteStatement::Step::kRow);
  EXPECT_EQ(run->text(0), "yamnet.tflite");
  EXPECT_EQ(run->text(1), "mic.wav");
  EXPECT_EQ(run->text(2), "--events --clips c");
  EXPECT_EQ(run->integer(3), INT64_C(1700000000000));
  EXPECT_EQ(run->integer(4), INT64_C(1700000060000));
}

TEST(EventStore, NowIsOneRowReplacedEachWindowAndCounted) {
  TempDir dir;
  const std::string path = dir.path("station.db");
  std::string error;
  auto store = EventStore::open(path, error);
  ASSERT_TRUE(store) << error;
  NowWindow window;
  EXPECT_FALSE(store->updateNow(window, error)) << "a window before any run";
  ASSERT_TRUE(store->beginRun("m", "-", "", 1.7e9, error));
  window.input = "-";
  window.classes = {{0, "Speech", 0.9f}};
  ASSERT_TRUE(store->updateNow(window, error)) << error;
  window.start = 0.48;
  window.end = 1.455;
  window.wallStart = 1.7e9;
  window.secondsBehind = 0.25;
  window.classes = {{137, "Music", 0.625f}, {0, "Speech \"quoted\"", 0.5f}};
  ASSERT_TRUE(store->updateNow(window, error)) << error;
  auto db = openRaw(path);
  EXPECT_EQ(db->queryInteger("SELECT count(*) FROM now"), 1);
  auto row = db->prepare(
      "SELECT start_offset, time_ms, windows, seconds_behind, classes, run_id FROM now");
  ASSERT_TRUE(row);
  ASSERT_EQ(row->step(), SqliteStatement::Step::kRow);
  EXPECT_EQ(row->real(0), 0.48);
  EXPECT_EQ(row->integer(1), INT64_C(1700000000000));
  EXPECT_EQ(row->integer(2), 2);
  EXPECT_EQ(row->real(3), 0.25);
  EXPECT_EQ(row->text(4), R"([{"index":137,"name":"Music","score":0.625},)"
                          R"({"index":0,"name":"Speech \"quoted\"","score":0.5}])");
  EXPECT_EQ(row->integer(5), store->runId());
}

// Files the store must refuse, each made by a step, and left as they were.
TEST(EventStore, RefusesFilesThatAreNotItsDatabase) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    const char* reason;
  };
  const Case cases[] = {
      {"text", [](const std::string& p) { std::ofstream(p) << "Speech 0.91\nMusic 0.2\n"; },
       "not an SQLite database"},
      {"binary",
       [](const std::string& p) {
         std::ofstream(p, std::ios::binary) << std::string(4096, '\x7f');
       },
       "not an SQLite database"},
      {"another program's database",
       [](const std::string& p) { openRaw(p)->execute("CREATE TABLE notes (text TEXT)"); },
       "user_version 0"},
      {"newer version",
       [](const std::string& p) {
         auto db = openRaw(p);
         db->execute("CREATE TABLE events (x); PRAGMA user_version = 2");
       },
       "newer"},
      {"same version, other tables",
       [](const std::string& p) {
         auto db = openRaw(p);
         db->execute("CREATE TABLE events (id INTEGER PRIMARY KEY); PRAGMA user_version = 1");
       },
       "not a fenwo-ac-03 event database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path("station.db");
    c.make(path);
    const std::string before = fenwo_test::readText(path);
    std::string error;
    EXPECT_FALSE(EventStore::open(path, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(fenwo_test::readText(path), before);
  }
}

TEST(EventStore, OneWriterAtATime) {
  TempDir dir;
  const std::string path = dir.path("station.db");
  std::string error;
  auto first = EventStore::open(path, error);
  ASSERT_TRUE(first) << error;
  EXPECT_FALSE(EventStore::open(path, error));
  EXPECT_NE(error.find("another process is writing"), std::string::npos) << error;
  first.reset();
  EXPECT_TRUE(EventStore::open(path, error)) << error;
}

// A writer killed with SIGKILL mid-run: every event it reported committed is
// there, the file opens for the next writer at once, and the run stays
// without an end.
TEST(EventStore, KilledWriterLeavesItsCommittedEvents) {
  TempDir dir;
  const std::string path = dir.path("station.db");
  constexpr int kEvents = 25;
  fenwo_test::ChildProcess writer(FENWO_TEST_LAUNCHER,
                                  {FENWO_STORE_WRITER_HELPER, path, std::to_string(kEvents)});
  for (int i = 1; i <= kEvents; ++i) {
    ASSERT_EQ(writer.readLine(), "committed " + std::to_string(i));
  }
  ASSERT_EQ(writer.readLine(), "holding");
  std::string error;
  EXPECT_FALSE(EventStore::open(path, error)) << "a second writer beside a live one";
  writer.signal(SIGKILL);
  ASSERT_EQ(writer.wait(), 128 + SIGKILL);

  auto store = EventStore::open(path, error);
  ASSERT_TRUE(store) << error;
  store.reset();
  auto db = openRaw(path);
  EXPECT_EQ(db->queryText("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(db->queryInteger("SELECT count(*) FROM events"), kEvents);
  EXPECT_EQ(db->queryInteger("SELECT count(DISTINCT start_offset) FROM events"), kEvents);
  EXPECT_EQ(db->queryInteger("SELECT count(*) FROM runs WHERE ended_ms IS NULL"), 1);
  EXPECT_EQ(db->queryInteger("SELECT windows FROM now"), 1);
}

}  // namespace
