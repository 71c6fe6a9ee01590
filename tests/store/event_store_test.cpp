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
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.h"
#include "store/now_file.h"
#include "store/sqlite_db.h"
#include "test_text.h"

namespace {

namespace fs = std::filesystem;

// Drives EventStore through opening, runs, events, gaps and window updates, then checks the
// outcome by a second route: a raw SqliteDb connection for the tables, readNowFile for the state
// file beside the database. A store takes events, gaps and windows only between beginRun and
// endRun as the tests use it, and reports failure by a false or null result with a text in error.
// TempDir gives a test its own directory; it is declared ahead of the stores and connections, so
// these are destroyed, and their files closed, before the directory is removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs this writable string, and root_ is
    // taken from it afterwards. A constructor cannot use gtest's ASSERT macros, which return from
    // the function, hence the abort.
    std::string pattern = testing::TempDir() + "fenwo_store_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the whole test program.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string path(const std::string& name) const { return (root_ / name).string(); }

 private:
  fs::path root_;
};

// Creates the file when it is absent, which the tests that build a database by hand depend on. The
// check is an EXPECT because ASSERT works only in functions returning void; a failed open is
// recorded and the null pointer handed back.
std::unique_ptr<SqliteDb> openRaw(const std::string& path) {
  std::string error;
  auto db = SqliteDb::open(path, SqliteDb::Mode::kReadWriteCreate, error);
  EXPECT_TRUE(db) << error;
  return db;
}

// The length, peak and mean are sums of powers of two (0.8125 is 13/16), so they come back from a
// REAL column unchanged and can be compared with plain equality. Wall clock, clip and the end
// flags keep their defaults for the caller to set.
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
    // Seconds since the epoch with a fraction; the table holds whole milliseconds, so this one is
    // expected as 1765781523412.
    live.wallStart = 1765781523.412;
    live.clip = "speech-1.wav";
    live.clipOffset = 1.25;
    Event file = makeEvent(494, "Silence", 0.0);
    file.openAtEnd = true;
    Event cut = makeEvent(67, "Dog \"bark\" <b>", 3600.25);
    cut.wallStart = 1765785123.0;
    cut.clip = "dog.wav";
    cut.clipCut = true;
    const std::vector<Event> events = {live, file, cut};
    for (const Event& e : events) ASSERT_TRUE(store->addEvent(e, error)) << error;
    // An event that has not closed must be refused. The row loop below shows that it left nothing
    // behind, since it finds three rows and then the end.
    Event open = makeEvent(1, "Child speech", 1.0);
    open.state = EventState::kOpen;
    EXPECT_FALSE(store->addEvent(open, error));
    EXPECT_NE(error.find("closed"), std::string::npos) << error;
    ASSERT_TRUE(store->endRun(1.7e9 + 60, error)) << error;
  }
  auto db = openRaw(path);
  EXPECT_EQ(db->queryInteger("PRAGMA user_version"), kStoreSchemaVersion);
  // WAL mode is recorded in the database file itself, so this new connection sees what the store
  // chose.
  EXPECT_EQ(db->queryText("PRAGMA journal_mode"), "wal");
  // Columns are read below by position, so a new one belongs at the end of the list. Ordering by
  // id gives the rows in the order they were added, which is the order of expected.
  auto rows = db->prepare(
      "SELECT input, class_index, class_name, start_offset, end_offset, start_ms, end_ms, "
      "start_time, peak, peak_offset, mean, windows, open_at_end, clip, clip_cut, run_id, at_ms, "
      "clip_offset, clip_removed FROM events ORDER BY id");
  ASSERT_TRUE(rows);
  struct Expected {
    std::int64_t index;
    std::string name;
    double start;
    // Empty for an event whose wall clock is unknown; it selects which of the two sets of time
    // checks applies to the row.
    std::optional<std::int64_t> startMs;
    bool openAtEnd;
    std::string clip;
    bool clipCut;
    double clipOffset;
  };
  const Expected expected[] = {
      {0, "Speech", 12.5, INT64_C(1765781523412), false, "speech-1.wav", false, 1.25},
      {494, "Silence", 0.0, std::nullopt, true, "", false, 0.0},
      {67, "Dog \"bark\" <b>", 3600.25, INT64_C(1765785123000), false, "dog.wav", true, 0.0},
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
      // The end is computed from the wall-clock start plus the length: 2437.5 ms, stored as 2438.
      EXPECT_EQ(rows->optionalInteger(6), *e.startMs + 2438);  // 2.4375 s, rounded
      // Both known starts fall in mid-December 2025, so the year is the same in every time zone.
      EXPECT_EQ(rows->text(7).substr(0, 4), "2025");
      EXPECT_EQ(rows->integer(16), *e.startMs);  // at_ms: the wall-clock start
    } else {
      EXPECT_TRUE(rows->isNull(6));
      EXPECT_TRUE(rows->isNull(7));
      // The moment of storing cannot be known beforehand, so only a lower bound is checked. It
      // still tells a real time from a zero or from an offset within the input.
      EXPECT_GT(rows->integer(16), INT64_C(1700000000000));  // at_ms: when stored
    }
    EXPECT_EQ(rows->real(8), static_cast<double>(0.8125f));
    EXPECT_EQ(rows->real(9), e.start + 0.4875);
    EXPECT_EQ(rows->real(10), 0.6171875);
    EXPECT_EQ(rows->integer(11), 4);
    EXPECT_EQ(rows->integer(12), e.openAtEnd ? 1 : 0);
    // A row without a clip must hold NULL, not an empty text; the text comparison after this would
    // not tell the two apart.
    EXPECT_EQ(rows->isNull(13), e.clip.empty());
    EXPECT_EQ(rows->text(13), e.clip);
    EXPECT_EQ(rows->integer(14), e.clipCut ? 1 : 0);
    EXPECT_EQ(rows->integer(15), 1);
    EXPECT_EQ(rows->real(17), e.clipOffset);
    EXPECT_EQ(rows->integer(18), 0);
  }
  // No fourth row: the open event was turned away without being stored.
  EXPECT_EQ(rows->step(), SqliteStatement::Step::kDone);
  // The counts agree with the events.
  EXPECT_EQ(db->queryInteger("SELECT count(*) FROM class_counts"), 3);
  // Counts the classes whose total and earliest time both match what the events table yields.
  // Three distinct classes were added, so 3 means that none disagrees.
  EXPECT_EQ(db->queryInteger("SELECT count(*) FROM class_counts c WHERE events = "
                             "(SELECT count(*) FROM events e WHERE e.class_index = c.class_index) "
                             "AND first_ms = (SELECT min(at_ms) FROM events e "
                             "WHERE e.class_index = c.class_index)"),
            3);
  auto run = db->prepare("SELECT model, inputs, options, started_ms, ended_ms FROM runs");
  ASSERT_TRUE(run);
  ASSERT_EQ(run->step(), SqliteStatement::Step::kRow);
  EXPECT_EQ(run->text(0), "yamnet.tflite");
  EXPECT_EQ(run->text(1), "mic.wav");
  EXPECT_EQ(run->text(2), "--events --clips c");
  EXPECT_EQ(run->integer(3), INT64_C(1700000000000));
  // endRun was given a time 60 s after the start, which makes 60000 ms here.
  EXPECT_EQ(run->integer(4), INT64_C(1700000060000));
}

// Gives a null JSON value when the file holds no state yet. Text that is not JSON makes parse
// throw, which gtest reports as a failure of the calling test.
nlohmann::json readNow(const std::string& path) {
  std::optional<std::string> text;
  std::string error;
  EXPECT_TRUE(readNowFile(path, text, error)) << error;
  return text ? nlohmann::json::parse(*text) : nlohmann::json();
}

TEST(EventStore, NowIsAFileBesideTheDatabaseReplacedEachWindow) {
  TempDir dir;
  const std::string path = dir.path("station.db");
  std::string error;
  auto store = EventStore::open(path, error);
  ASSERT_TRUE(store) << error;
  NowWindow window;
  // Needs a run to belong to. The refused window is not counted either: the state read back below
  // says 2, for the two accepted ones.
  EXPECT_FALSE(store->updateNow(window, error)) << "a window before any run";
  ASSERT_TRUE(store->beginRun("m", "-", "", 1.7e9, error));
  window.input = "-";
  // A long state first: the shorter one after it must not keep its tail.
  for (std::size_t i = 0; i < 40; ++i) window.classes.push_back({i, "Speech", 0.9f});
  ASSERT_TRUE(store->updateNow(window, error)) << error;
  window.start = 0.48;
  window.end = 1.455;
  window.wallStart = 1.7e9;
  window.secondsBehind = 0.25;
  // These scores are exact in binary, so they print as 0.625 and 0.5 in the dump compared below;
  // 0.9f would print with a long tail of digits.
  window.classes = {{137, "Music", 0.625f}, {0, "Speech \"quoted\"", 0.5f}};
  // The third entry is missing from classes and has its last field false, so the list must keep
  // classes that are not shown and mark them.
  window.top = {{137, "Music", 0.625f, true}, {0, "Speech", 0.5f, true}, {5, "X", 0.25f, false}};
  window.levelDbfs = -23.456;
  ASSERT_TRUE(store->updateNow(window, error)) << error;
  // Read while the store is still open, as a reader beside a running writer would.
  const nlohmann::json now = readNow(defaultNowPath(path));
  EXPECT_EQ(now["top"].size(), 3u);
  EXPECT_EQ(now["top"][2]["shown"], false);
  // The level is rounded to one decimal: -23.456 becomes -23.5.
  EXPECT_EQ(now["level_dbfs"], -23.5);
  EXPECT_EQ(now["start"], 0.48);
  EXPECT_EQ(now["time_ms"], INT64_C(1700000000000));
  EXPECT_EQ(now["windows"], 2);
  EXPECT_EQ(now["seconds_behind"], 0.25);
  // Compares the whole array as text, which fixes the order of the classes and the escaping of the
  // quotes. The keys come out alphabetically because nlohmann::json sorts them.
  EXPECT_EQ(now["classes"].dump(), R"([{"index":137,"name":"Music","score":0.625},)"
                                   R"({"index":0,"name":"Speech \"quoted\"","score":0.5}])");
  EXPECT_EQ(now["run_id"], store->runId());
  // The database holds no state of now: a window writes nothing there.
  auto db = openRaw(path);
  EXPECT_EQ(db->queryInteger("SELECT count(*) FROM sqlite_master WHERE name = 'now'"), 0);
}

// What a reader makes of the file: nothing yet, a whole state, or a state
// whose checksum does not hold (met half way through a rewrite, and never
// finished), which it reads again before giving up.
TEST(EventStore, NowFileReaderTakesOnlyWholeStates) {
  TempDir dir;
  const std::string path = dir.path("now");
  std::optional<std::string> text;
  std::string error;
  // A missing file is not an error: the read succeeds and leaves text empty, the same answer as
  // for a file that was made but never written.
  ASSERT_TRUE(readNowFile(path, text, error)) << error;
  EXPECT_FALSE(text) << "no file yet";
  {
    auto writer = NowFileWriter::open(path, error);
    ASSERT_TRUE(writer) << error;
    ASSERT_TRUE(readNowFile(path, text, error)) << error;
    EXPECT_FALSE(text) << "made, not written yet";
    // The 300-byte state is followed by one of 7 bytes, so the read further down shows that
    // nothing of the longer one is returned with the shorter.
    ASSERT_TRUE(writer->write(std::string(300, 'x'), error));
    ASSERT_TRUE(writer->write("{\"a\":1}", error));
  }
  ASSERT_TRUE(readNowFile(path, text, error)) << error;
  EXPECT_EQ(text, "{\"a\":1}");
  std::string content = fenwo_test::readText(path);
  // Two past the brace is the letter a. Turning it into b keeps the length and leaves valid JSON,
  // so only the checksum can give the change away.
  content[content.find('{') + 2] = 'b';
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read again.
  std::ofstream(path, std::ios::binary) << content;
  EXPECT_FALSE(readNowFile(path, text, error));
  EXPECT_NE(error.find("not a state"), std::string::npos) << error;
}

// A version-1 file, as the store wrote it before the clips' offsets, the
// counts and the gaps: opening it for writing upgrades it in place, every
// event kept with its values, the counts built from them.
TEST(EventStore, UpgradesAVersion1FileKeepingEveryEvent) {
  TempDir dir;
  const std::string path = dir.path("station.db");
  {
    auto db = openRaw(path);
    ASSERT_TRUE(db->execute(R"sql(
CREATE TABLE runs (id INTEGER PRIMARY KEY, model TEXT NOT NULL, inputs TEXT NOT NULL,
  options TEXT NOT NULL, started_ms INTEGER NOT NULL, started TEXT NOT NULL, ended_ms INTEGER,
  ended TEXT, windows INTEGER NOT NULL DEFAULT 0);
CREATE TABLE events (id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL REFERENCES runs (id),
  at_ms INTEGER NOT NULL, input TEXT NOT NULL, class_index INTEGER NOT NULL,
  class_name TEXT NOT NULL, start_offset REAL NOT NULL, end_offset REAL NOT NULL,
  start_ms INTEGER, end_ms INTEGER, start_time TEXT, end_time TEXT, peak REAL NOT NULL,
  peak_offset REAL NOT NULL, mean REAL NOT NULL, windows INTEGER NOT NULL,
  open_at_end INTEGER NOT NULL, clip TEXT, clip_cut INTEGER NOT NULL);
CREATE INDEX events_by_time ON events (at_ms);
CREATE INDEX events_by_class_time ON events (class_index, at_ms);
CREATE TABLE now (id INTEGER PRIMARY KEY CHECK (id = 1), run_id INTEGER NOT NULL REFERENCES
  runs (id), input TEXT NOT NULL, start_offset REAL NOT NULL, end_offset REAL NOT NULL,
  time_ms INTEGER, time TEXT, classes TEXT NOT NULL, windows INTEGER NOT NULL,
  seconds_behind REAL, updated_ms INTEGER NOT NULL);
PRAGMA journal_mode = WAL;
PRAGMA user_version = 1;
INSERT INTO runs VALUES (1, 'm', 'mic', '', 1700000000000, 't', NULL, NULL, 0);
INSERT INTO now VALUES (1, 1, 'mic', 0, 0.975, NULL, NULL, '[]', 7, NULL, 1700000000000);
)sql")) << db->lastError();
    // Parameter 4 is used three times: as the start, as the end after adding 1, and as the peak's
    // offset.
    auto insert = db->prepare(
        "INSERT INTO events (run_id, at_ms, input, class_index, class_name, start_offset, "
        "end_offset, peak, peak_offset, mean, windows, open_at_end, clip, clip_cut) "
        "VALUES (1, ?1, 'mic', ?2, ?3, ?4, ?4 + 1, 0.5, ?4, 0.5, 2, 0, ?5, 0)");
    ASSERT_TRUE(insert);
    // Events lie one second apart and cycle through classes 0 to 6, with a clip on the odd ones.
    // The counts expected further down follow from this pattern.
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(insert->bind(1, INT64_C(1700000000000) + i * 1000) &&
                  insert->bind(2, static_cast<std::int64_t>(i % 7)) &&
                  insert->bind(3, "class " + std::to_string(i % 7)) &&
                  insert->bind(4, static_cast<double>(i)) &&
                  insert->bind(5, i % 2 ? std::optional<std::string>("c.wav") : std::nullopt));
      ASSERT_EQ(insert->step(), SqliteStatement::Step::kDone);
      // A statement that has run to its end has to be reset before it takes new values for the
      // next row.
      insert->reset();
    }
  }
  std::string error;
  {
    bool empty = false;
    auto db = openRaw(path);
    // Checking the schema only reports that the file is old; the upgrade itself is left to
    // EventStore::open below.
    EXPECT_FALSE(checkStoreSchema(*db, empty, error)) << "a reader is told to wait";
    EXPECT_NE(error.find("upgrades it"), std::string::npos) << error;
  }
  auto store = EventStore::open(path, error);
  ASSERT_TRUE(store) << error;
  ASSERT_TRUE(store->beginRun("m", "mic", "", 1.7e9 + 400, error)) << error;
  // One more event after the upgrade shows that the rebuilt counts go on being kept, not just
  // filled once.
  ASSERT_TRUE(store->addEvent(makeEvent(3, "class 3", 500.0), error)) << error;
  store.reset();
  auto db = openRaw(path);
  EXPECT_EQ(db->queryInteger("PRAGMA user_version"), kStoreSchemaVersion);
  EXPECT_EQ(db->queryText("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(db->queryInteger("SELECT count(*) FROM events"), 301);
  // The first 300 ids are the old events, with starts 0 to 299, which add up to 44850; the event
  // added after the upgrade is left out.
  EXPECT_EQ(db->queryInteger("SELECT sum(start_offset) FROM events WHERE id <= 300"),
            299 * 300 / 2);
  EXPECT_EQ(db->queryInteger("SELECT count(*) FROM events WHERE clip = 'c.wav'"), 150);
  EXPECT_EQ(db->queryInteger("SELECT sum(clip_offset) + sum(clip_removed) FROM events"), 0);
  EXPECT_EQ(db->queryInteger("SELECT sum(events) FROM class_counts"), 301);
  // Class 3 came at i = 3, 10, up to 297, which is 43 events, and the one added after the upgrade
  // makes 44.
  EXPECT_EQ(db->queryInteger("SELECT events FROM class_counts WHERE class_index = 3"), 44);
  // Class 6 first occurs at i = 6, six seconds after the base time.
  EXPECT_EQ(db->queryInteger("SELECT first_ms FROM class_counts WHERE class_index = 6"),
            INT64_C(1700000006000));
  bool empty = false;
  EXPECT_TRUE(checkStoreSchema(*db, empty, error)) << error;
}

// Audio the input lost is a row of its run: from when, how long.
TEST(EventStore, GapsInTheAudioAreRowsOfTheRun) {
  TempDir dir;
  const std::string path = dir.path("station.db");
  std::string error;
  auto store = EventStore::open(path, error);
  ASSERT_TRUE(store) << error;
  EXPECT_FALSE(store->addGap("hw:1,0", 1.7e9, 42.0, error)) << "a gap before any run";
  ASSERT_TRUE(store->beginRun("m", "hw:1,0", "", 1.7e9, error));
  ASSERT_TRUE(store->addGap("hw:1,0", 1.7e9 + 10.5, 42.25, error)) << error;
  // A second connection reads the row while the store is still open, so the gap was committed by
  // addGap and not held back until the run ends.
  auto db = openRaw(path);
  auto gap = db->prepare("SELECT run_id, input, from_ms, to_ms, seconds FROM gaps");
  ASSERT_TRUE(gap);
  ASSERT_EQ(gap->step(), SqliteStatement::Step::kRow);
  EXPECT_EQ(gap->integer(0), store->runId());
  EXPECT_EQ(gap->text(1), "hw:1,0");
  EXPECT_EQ(gap->integer(2), INT64_C(1700000010500));
  // The end is the start plus the length: 10.5 s and 42.25 s past the base time make 52.75 s.
  EXPECT_EQ(gap->integer(3), INT64_C(1700000052750));
  EXPECT_EQ(gap->real(4), 42.25);
}

// Files the store must refuse, each made by a step, and left as they were.
TEST(EventStore, RefusesFilesThatAreNotItsDatabase) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything; the path
    // reaches them as an argument.
    void (*make)(const std::string& path);
    // A part of the expected error text, enough to show that the file was refused on the intended
    // ground and not on another.
    const char* reason;
  };
  // The literal versions 2 and 3 in this table stand for the store's present schema and a later
  // one, so they have to move when kStoreSchemaVersion is raised.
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
         db->execute("CREATE TABLE events (x); PRAGMA user_version = 3");
       },
       "newer"},
      {"version 1, other tables",
       [](const std::string& p) {
         auto db = openRaw(p);
         db->execute("CREATE TABLE events (id INTEGER PRIMARY KEY); PRAGMA user_version = 1");
       },
       "not a fenwo-ac-03 event database"},
      {"this version, other tables",
       [](const std::string& p) {
         auto db = openRaw(p);
         db->execute("CREATE TABLE events (id INTEGER PRIMARY KEY); PRAGMA user_version = 2");
       },
       "not a fenwo-ac-03 event database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path("station.db");
    // The steps close their stream or connection before they return, so the bytes read next are
    // those of the finished file.
    c.make(path);
    const std::string before = fenwo_test::readText(path);
    std::string error;
    EXPECT_FALSE(EventStore::open(path, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // Compares the whole content, so even a header field changed by a refused open, such as the
    // journal mode, would be noticed.
    EXPECT_EQ(fenwo_test::readText(path), before);
  }
}

// The claim on the file lasts as long as the store object does. It also holds within one process,
// as both opens here are made by the test itself, and giving up the first store is enough to let
// the next one in.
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
    // Reading the lines in order keeps the test in step with the child, so the kill cannot come
    // before the last event is reported.
    ASSERT_EQ(writer.readLine(), "committed " + std::to_string(i));
  }
  // The child still has the store open at this point, which the refused open below confirms.
  ASSERT_EQ(writer.readLine(), "holding");
  std::string error;
  EXPECT_FALSE(EventStore::open(path, error)) << "a second writer beside a live one";
  writer.signal(SIGKILL);
  // 137, the shell's way of reporting death by signal 9. Waiting also makes sure that the child is
  // gone before the file is opened again.
  ASSERT_EQ(writer.wait(), 128 + SIGKILL);

  auto store = EventStore::open(path, error);
  ASSERT_TRUE(store) << error;
  store.reset();
  auto db = openRaw(path);
  EXPECT_EQ(db->queryText("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(db->queryInteger("SELECT count(*) FROM events"), kEvents);
  // The number of rows alone would also be right if one event were stored twice and another lost;
  // distinct starts rule that out.
  EXPECT_EQ(db->queryInteger("SELECT count(DISTINCT start_offset) FROM events"), kEvents);
  // Opening the store again neither closed the dead writer's run nor began one of its own.
  EXPECT_EQ(db->queryInteger("SELECT count(*) FROM runs WHERE ended_ms IS NULL"), 1);
  // The state file outlives its writer too, and the open in between did not reset it.
  EXPECT_EQ(readNow(defaultNowPath(path))["windows"], 1);
}

}  // namespace
