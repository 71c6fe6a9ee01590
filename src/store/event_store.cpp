// SPDX-License-Identifier: Apache-2.0
#include "store/event_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/wall_clock.h"

namespace {

// The schema, the one place it is written: version 1 and the step to
// version 2. docs/store.md explains each column; checkStoreSchema compares a
// file's tables with what these make.
//
// Times: *_ms columns are milliseconds since 1970-01-01 UTC (NULL when the
// wall-clock time is not known), *_time and started/ended the same instant as
// local ISO 8601 text; *_offset columns are seconds from the input's start.
// events.at_ms orders and filters events: the start's wall-clock time when
// known, else the time the event was stored.

// Version 1, as files written before the upgrade hold it: runs, events
// without the clip's offset and removal mark, no class counts, no gaps, and
// the latest window in a table of its own.
constexpr char kSchemaVersion1[] = R"sql(
CREATE TABLE runs (
  id INTEGER PRIMARY KEY,
  model TEXT NOT NULL,
  inputs TEXT NOT NULL,
  options TEXT NOT NULL,
  started_ms INTEGER NOT NULL,
  started TEXT NOT NULL,
  ended_ms INTEGER,
  ended TEXT,
  windows INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE events (
  id INTEGER PRIMARY KEY,
  run_id INTEGER NOT NULL REFERENCES runs (id),
  at_ms INTEGER NOT NULL,
  input TEXT NOT NULL,
  class_index INTEGER NOT NULL,
  class_name TEXT NOT NULL,
  start_offset REAL NOT NULL,
  end_offset REAL NOT NULL,
  start_ms INTEGER,
  end_ms INTEGER,
  start_time TEXT,
  end_time TEXT,
  peak REAL NOT NULL,
  peak_offset REAL NOT NULL,
  mean REAL NOT NULL,
  windows INTEGER NOT NULL,
  open_at_end INTEGER NOT NULL,
  clip TEXT,
  clip_cut INTEGER NOT NULL
);
CREATE INDEX events_by_time ON events (at_ms);
CREATE INDEX events_by_class_time ON events (class_index, at_ms);
CREATE TABLE now (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  run_id INTEGER NOT NULL REFERENCES runs (id),
  input TEXT NOT NULL,
  start_offset REAL NOT NULL,
  end_offset REAL NOT NULL,
  time_ms INTEGER,
  time TEXT,
  classes TEXT NOT NULL,
  windows INTEGER NOT NULL,
  seconds_behind REAL,
  updated_ms INTEGER NOT NULL
);
)sql";

// From version 1 to 2 in one transaction: every event kept, the counts
// built from them once. A new file is made the same way, version 1 then
// this: the schema of today is written once, as these two steps.
constexpr char kUpgradeFrom1[] = R"sql(
ALTER TABLE events ADD COLUMN clip_offset REAL NOT NULL DEFAULT 0;
ALTER TABLE events ADD COLUMN clip_removed INTEGER NOT NULL DEFAULT 0;
CREATE TABLE class_counts (
  class_index INTEGER PRIMARY KEY,
  class_name TEXT NOT NULL,
  events INTEGER NOT NULL,
  heard INTEGER NOT NULL,
  first_ms INTEGER NOT NULL,
  last_ms INTEGER NOT NULL
);
INSERT INTO class_counts (class_index, class_name, events, heard, first_ms, last_ms)
  SELECT class_index, max(class_name), count(*), count(*), min(at_ms), max(at_ms)
  FROM events GROUP BY class_index;
CREATE TABLE gaps (
  id INTEGER PRIMARY KEY,
  run_id INTEGER NOT NULL REFERENCES runs (id),
  input TEXT NOT NULL,
  from_ms INTEGER NOT NULL,
  to_ms INTEGER NOT NULL,
  seconds REAL NOT NULL
);
DROP TABLE now;
DROP INDEX events_by_time;
CREATE INDEX events_by_time ON events (at_ms, class_index);
PRAGMA user_version = 2;
)sql";

// Today's schema, from nothing.
const std::string kSchema = std::string(kSchemaVersion1) + kUpgradeFrom1;

constexpr int kStorePageSize = 512;

// Pages the log holds before the writer copies them into the file: about
// 5 MB of log with the small pages, most of an hour of a busy station.
constexpr int kCheckpointPages = 10000;

// A writer waits this long for a reader's lock on the WAL index (a reader
// only holds one while it opens a snapshot) before a write fails.
constexpr int kBusyTimeoutMs = 5000;

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// The tables of `db` and, for each, its columns as "name type notnull pk".
bool describeTables(SqliteDb& db, std::vector<std::pair<std::string, std::string>>& tables,
                    std::string& error) {
  std::optional<SqliteStatement> list = db.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
  if (!list) {
    error = db.lastError();
    return false;
  }
  SqliteStatement::Step step;
  std::vector<std::string> names;
  while ((step = list->step()) == SqliteStatement::Step::kRow) names.push_back(list->text(0));
  if (step == SqliteStatement::Step::kError) {
    error = db.lastError();
    return false;
  }
  for (const std::string& name : names) {
    std::optional<SqliteStatement> info =
        db.prepare("SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1)");
    if (!info || !info->bind(1, name)) {
      error = db.lastError();
      return false;
    }
    std::string columns;
    while (info->step() == SqliteStatement::Step::kRow) {
      columns += info->text(0) + " " + info->text(1) + " " + std::to_string(info->integer(2)) +
                 " " + std::to_string(info->integer(3)) + "; ";
    }
    tables.emplace_back(name, columns);
  }
  return true;
}

}  // namespace

std::int64_t storeTimeMs(double epochSeconds) { return std::llround(epochSeconds * 1000.0); }

namespace {

// True when `tables` hold every table `schema` creates, with the same columns.
bool tablesMatch(const std::vector<std::pair<std::string, std::string>>& tables,
                 const std::string& schema, std::string& error) {
  std::string ignored;
  std::unique_ptr<SqliteDb> reference =
      SqliteDb::open(":memory:", SqliteDb::Mode::kReadWriteCreate, ignored);
  std::vector<std::pair<std::string, std::string>> expected;
  if (!reference || !reference->execute(schema) || !describeTables(*reference, expected, error)) {
    error = "cannot build the reference schema: " + (reference ? reference->lastError() : ignored);
    return false;
  }
  for (const auto& [name, columns] : expected) {
    bool found = false;
    for (const auto& table : tables) {
      if (table.first != name) continue;
      found = true;
      if (table.second != columns) {
        error = "not a fenwo-ac-03 event database: table " + name + " has other columns";
        return false;
      }
    }
    if (!found) {
      error = "not a fenwo-ac-03 event database: no table " + name;
      return false;
    }
  }
  return true;
}

}  // namespace

bool checkStoreSchema(SqliteDb& db, bool& empty, std::string& error, int* olderVersion) {
  empty = false;
  if (olderVersion != nullptr) *olderVersion = 0;
  const std::optional<std::int64_t> version = db.queryInteger("PRAGMA user_version");
  if (!version) {
    error = db.lastErrorCode() == SQLITE_NOTADB ? "not an SQLite database" : db.lastError();
    return false;
  }
  std::vector<std::pair<std::string, std::string>> tables;
  if (!describeTables(db, tables, error)) {
    if (db.lastErrorCode() == SQLITE_NOTADB) error = "not an SQLite database";
    return false;
  }
  if (*version == 0 && tables.empty()) {
    empty = true;
    return true;
  }
  if (*version > kStoreSchemaVersion) {
    error = "the database's schema is version " + std::to_string(*version) +
            ", newer than this program's (" + std::to_string(kStoreSchemaVersion) +
            "): use a newer fenwo-ac-03";
    return false;
  }
  if (*version == 1) {
    if (!tablesMatch(tables, kSchemaVersion1, error)) return false;
    if (olderVersion == nullptr) {
      error = "the database's schema is version 1; fenwo-ac-stream --db upgrades it to version " +
              std::to_string(kStoreSchemaVersion) + ", keeping every event, when it next opens it";
      return false;
    }
    *olderVersion = 1;
    return true;
  }
  if (*version != kStoreSchemaVersion) {
    error = "not a fenwo-ac-03 event database (user_version " + std::to_string(*version) +
            ", expected " + std::to_string(kStoreSchemaVersion) + ")";
    return false;
  }
  return tablesMatch(tables, kSchema, error);
}

std::unique_ptr<EventStore> EventStore::open(const std::string& path, std::string& error,
                                             const std::string& nowPath) {
  // The writer's lock: flock(2) on the database file itself. The kernel drops
  // it when the process ends however it ends (kill -9 included), so a dead
  // writer never keeps the file; and flock locks are apart from the POSIX
  // record locks SQLite takes, so readers never see it. The descriptor stays
  // open until SQLite has closed the file: closing any descriptor of the file
  // earlier would drop SQLite's own POSIX locks.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = systemError("cannot open");
    return nullptr;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    error = "not a regular file";
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    error = held ? "another process is writing to this database (one writer at a time)"
                 : systemError("cannot lock");
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<SqliteDb> db = SqliteDb::open(path, SqliteDb::Mode::kReadWriteCreate, error);
  if (!db) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<EventStore> store(new EventStore(std::move(db), fd));
  SqliteDb& sql = *store->db_;
  if (!sql.execute("PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs))) {
    error = sql.lastError();
    return nullptr;
  }
  bool empty = false;
  int olderVersion = 0;
  if (!checkStoreSchema(sql, empty, error, &olderVersion)) return nullptr;
  // Small pages: a commit appends each page it changed to the log, and an
  // event changes four (its row, two index entries, its class's count).
  // With 512-byte pages (SQLite's smallest) an event costs the log about
  // 2 KB instead of 16 with the default 4 KB pages; reading a day of two
  // million events stays within a few tens of milliseconds. Only a new
  // file takes it; an older one keeps its pages.
  if (empty && !sql.execute("PRAGMA page_size = " + std::to_string(kStorePageSize))) {
    error = sql.lastError();
    return nullptr;
  }
  // WAL: readers never block the writer, and a commit is one append to the
  // log. synchronous=NORMAL keeps every commit through a crash of the
  // process; a power cut may lose the last commits but never corrupts.
  const std::optional<std::string> journal = sql.queryText("PRAGMA journal_mode = WAL");
  if (!journal || *journal != "wal") {
    error =
        "cannot switch to WAL mode: " + (journal ? "journal mode is " + *journal : sql.lastError());
    return nullptr;
  }
  if (!sql.execute("PRAGMA synchronous = NORMAL")) {
    error = sql.lastError();
    return nullptr;
  }
  // Fewer checkpoints: each one writes every page changed since the last
  // one back into the file, and an hour's commits change the same few pages
  // (the newest rows and index entries, the counts) over and over.
  if (!sql.execute("PRAGMA wal_autocheckpoint = " + std::to_string(kCheckpointPages))) {
    error = sql.lastError();
    return nullptr;
  }
  if (empty) {
    const std::string create = std::string("BEGIN IMMEDIATE;") + kSchema +
                               "PRAGMA user_version = " + std::to_string(kStoreSchemaVersion) +
                               ";COMMIT;";
    if (!sql.execute(create)) {
      error = "cannot create the schema: " + sql.lastError();
      sql.execute("ROLLBACK");
      return nullptr;
    }
  }
  if (olderVersion == 1) {
    if (!sql.execute(std::string("BEGIN IMMEDIATE;") + kUpgradeFrom1 + "COMMIT;")) {
      error = "cannot upgrade the schema from version 1: " + sql.lastError();
      sql.execute("ROLLBACK");
      return nullptr;
    }
    bool stillEmpty = false;
    if (!checkStoreSchema(sql, stillEmpty, error)) return nullptr;
  }
  if (!store->prepareStatements(error)) return nullptr;
  store->now_ = NowFileWriter::open(nowPath.empty() ? defaultNowPath(path) : nowPath, error);
  if (!store->now_) return nullptr;
  return store;
}

EventStore::~EventStore() {
  insertEvent_.reset();
  countEvent_.reset();
  db_.reset();
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool EventStore::prepareStatements(std::string& error) {
  insertEvent_ = db_->prepare(
      "INSERT INTO events (run_id, at_ms, input, class_index, class_name, start_offset, "
      "end_offset, start_ms, end_ms, start_time, end_time, peak, peak_offset, mean, windows, "
      "open_at_end, clip, clip_cut, clip_offset) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
      "?19)");
  if (!insertEvent_) return fail("cannot prepare the event insert", error);
  // The counts the pages and /metrics read without going through the events.
  countEvent_ = db_->prepare(
      "INSERT INTO class_counts (class_index, class_name, events, heard, first_ms, last_ms) "
      "VALUES (?1, ?2, 1, 1, ?3, ?3) ON CONFLICT (class_index) DO UPDATE SET "
      "class_name = excluded.class_name, events = events + 1, heard = heard + 1, "
      "first_ms = min(first_ms, excluded.first_ms), last_ms = max(last_ms, excluded.last_ms)");
  if (!countEvent_) return fail("cannot prepare the class count", error);
  return true;
}

bool EventStore::fail(const std::string& what, std::string& error) {
  error = what + ": " + db_->lastError();
  return false;
}

bool EventStore::beginRun(const std::string& model, const std::string& inputs,
                          const std::string& options, double startedWallClock, std::string& error) {
  std::optional<SqliteStatement> insert = db_->prepare(
      "INSERT INTO runs (model, inputs, options, started_ms, started) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return fail("cannot record the run", error);
  if (!insert->bind(1, model) || !insert->bind(2, inputs) || !insert->bind(3, options) ||
      !insert->bind(4, storeTimeMs(startedWallClock)) ||
      !insert->bind(5, formatLocalTime(startedWallClock)) ||
      insert->step() != SqliteStatement::Step::kDone) {
    return fail("cannot record the run", error);
  }
  runId_ = db_->lastInsertRowId();
  windows_ = 0;
  return true;
}

bool EventStore::addEvent(const Event& event, std::string& error) {
  return addEvents(&event, 1, error);
}

bool EventStore::addEvents(const Event* events, std::size_t count, std::string& error) {
  if (runId_ == 0) {
    error = "no run begun before the event";
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (events[i].state != EventState::kClosed) {
      error = "only closed events are stored";
      return false;
    }
  }
  // The events and their counts in one transaction: the counts never
  // disagree with the events, whatever ends the process, and events that
  // close together cost the storage one commit.
  if (!db_->execute("BEGIN IMMEDIATE")) return fail("cannot store the event", error);
  for (std::size_t i = 0; i < count; ++i) {
    if (!insertEvent(events[i])) {
      fail("cannot store the event", error);
      db_->execute("ROLLBACK");
      return false;
    }
  }
  if (!db_->execute("COMMIT")) {
    fail("cannot store the event", error);
    db_->execute("ROLLBACK");
    return false;
  }
  return true;
}

bool EventStore::insertEvent(const Event& event) {
  std::optional<std::int64_t> startMs, endMs;
  std::optional<std::string> startText, endText, clip;
  std::int64_t atMs;
  if (event.wallStart) {
    const double wallEnd = *event.wallStart + (event.end - event.start);
    startMs = storeTimeMs(*event.wallStart);
    endMs = storeTimeMs(wallEnd);
    startText = formatLocalTime(*event.wallStart);
    endText = formatLocalTime(wallEnd);
    atMs = *startMs;
  } else {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    atMs = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }
  if (!event.clip.empty()) clip = event.clip;
  SqliteStatement& s = *insertEvent_;
  SqliteStatement& count = *countEvent_;
  const bool stored =
      s.bind(1, runId_) && s.bind(2, atMs) && s.bind(3, event.input) &&
      s.bind(4, static_cast<std::int64_t>(event.classIndex)) && s.bind(5, event.className) &&
      s.bind(6, event.start) && s.bind(7, event.end) && s.bind(8, startMs) && s.bind(9, endMs) &&
      s.bind(10, startText) && s.bind(11, endText) && s.bind(12, static_cast<double>(event.peak)) &&
      s.bind(13, event.peakTime) && s.bind(14, event.mean) &&
      s.bind(15, static_cast<std::int64_t>(event.windows)) &&
      s.bind(16, static_cast<std::int64_t>(event.openAtEnd)) && s.bind(17, clip) &&
      s.bind(18, static_cast<std::int64_t>(event.clipCut)) &&
      s.bind(19, clip ? event.clipOffset : 0.0) && s.step() == SqliteStatement::Step::kDone &&
      count.bind(1, static_cast<std::int64_t>(event.classIndex)) &&
      count.bind(2, event.className) && count.bind(3, atMs) &&
      count.step() == SqliteStatement::Step::kDone;
  s.reset();
  count.reset();
  return stored;
}

bool EventStore::addGap(const std::string& input, double fromWallClock, double seconds,
                        std::string& error) {
  if (runId_ == 0) {
    error = "no run begun before the gap";
    return false;
  }
  std::optional<SqliteStatement> insert = db_->prepare(
      "INSERT INTO gaps (run_id, input, from_ms, to_ms, seconds) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert || !insert->bind(1, runId_) || !insert->bind(2, input) ||
      !insert->bind(3, storeTimeMs(fromWallClock)) ||
      !insert->bind(4, storeTimeMs(fromWallClock + seconds)) || !insert->bind(5, seconds) ||
      insert->step() != SqliteStatement::Step::kDone) {
    return fail("cannot record the gap in the audio", error);
  }
  return true;
}

bool EventStore::markClipRemoved(const std::string& clip, std::int64_t aroundMs,
                                 std::string& error) {
  constexpr std::int64_t kHourMs = 3600 * 1000;
  std::optional<SqliteStatement> update = db_->prepare(
      "UPDATE events SET clip = NULL, clip_removed = 1 "
      "WHERE at_ms >= ?2 AND at_ms <= ?3 AND clip = ?1");
  if (!update || !update->bind(1, clip) || !update->bind(2, aroundMs - kHourMs) ||
      !update->bind(3, aroundMs + kHourMs) || update->step() != SqliteStatement::Step::kDone) {
    return fail("cannot mark the removed clip " + clip, error);
  }
  return true;
}

bool EventStore::removeEventsBefore(std::int64_t beforeMs, std::int64_t most, std::int64_t& removed,
                                    std::string& error) {
  removed = 0;
  if (!db_->execute("BEGIN IMMEDIATE")) return fail("cannot remove old events", error);
  const auto abandon = [&](const std::string& what) {
    fail(what, error);
    db_->execute("ROLLBACK");
    return false;
  };
  // The oldest events first, a bounded number at a time: a first pass over
  // weeks of events never holds the writer's lock for long.
  std::optional<SqliteStatement> perClass = db_->prepare(
      "SELECT class_index, count(*) FROM (SELECT class_index FROM events WHERE at_ms < ?1 "
      "ORDER BY at_ms LIMIT ?2) GROUP BY class_index");
  if (!perClass || !perClass->bind(1, beforeMs) || !perClass->bind(2, most)) {
    return abandon("cannot remove old events");
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> counts;
  SqliteStatement::Step step;
  while ((step = perClass->step()) == SqliteStatement::Step::kRow) {
    counts.emplace_back(perClass->integer(0), perClass->integer(1));
    removed += perClass->integer(1);
  }
  if (step == SqliteStatement::Step::kError) return abandon("cannot remove old events");
  if (removed == 0) return db_->execute("COMMIT") || abandon("cannot remove old events");
  std::optional<SqliteStatement> remove = db_->prepare(
      "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE at_ms < ?1 "
      "ORDER BY at_ms LIMIT ?2)");
  std::optional<SqliteStatement> gaps = db_->prepare("DELETE FROM gaps WHERE to_ms < ?1");
  if (!remove || !remove->bind(1, beforeMs) || !remove->bind(2, most) ||
      remove->step() != SqliteStatement::Step::kDone || !gaps || !gaps->bind(1, beforeMs) ||
      gaps->step() != SqliteStatement::Step::kDone) {
    return abandon("cannot remove old events");
  }
  std::optional<SqliteStatement> recount = db_->prepare(
      "UPDATE class_counts SET events = events - ?2, "
      "first_ms = coalesce((SELECT min(at_ms) FROM events WHERE class_index = ?1), first_ms) "
      "WHERE class_index = ?1");
  if (!recount) return abandon("cannot remove old events");
  for (const auto& [index, count] : counts) {
    if (!recount->bind(1, index) || !recount->bind(2, count) ||
        recount->step() != SqliteStatement::Step::kDone) {
      return abandon("cannot remove old events");
    }
    recount->reset();
  }
  if (!db_->execute("COMMIT")) return abandon("cannot remove old events");
  return true;
}

bool EventStore::updateNow(const NowWindow& window, std::string& error) {
  if (runId_ == 0) {
    error = "no run begun before the window";
    return false;
  }
  nlohmann::json classes = nlohmann::json::array();
  for (const NowClass& c : window.classes) {
    classes.push_back({{"index", c.index}, {"name", c.name}, {"score", c.score}});
  }
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  nlohmann::json state = {
      {"run_id", runId_},
      {"input", window.input},
      {"start", window.start},
      {"end", window.end},
      {"classes", std::move(classes)},
      {"windows", windows_ + 1},
      {"updated_ms", static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000}};
  if (window.wallStart) {
    state["time_ms"] = storeTimeMs(*window.wallStart);
    state["time"] = formatLocalTime(*window.wallStart);
  }
  if (window.secondsBehind) state["seconds_behind"] = *window.secondsBehind;
  if (!window.top.empty()) {
    nlohmann::json top = nlohmann::json::array();
    for (const NowClass& c : window.top) {
      top.push_back({{"index", c.index}, {"name", c.name}, {"score", c.score}, {"shown", c.shown}});
    }
    state["top"] = std::move(top);
  }
  if (window.levelDbfs) state["level_dbfs"] = std::round(*window.levelDbfs * 10.0) / 10.0;
  if (!now_->write(state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), error)) {
    return false;
  }
  ++windows_;
  return true;
}

bool EventStore::endRun(double endedWallClock, std::string& error) {
  if (runId_ == 0) {
    error = "no run begun";
    return false;
  }
  std::optional<SqliteStatement> update =
      db_->prepare("UPDATE runs SET ended_ms = ?1, ended = ?2, windows = ?3 WHERE id = ?4");
  if (!update) return fail("cannot record the run's end", error);
  if (!update->bind(1, storeTimeMs(endedWallClock)) ||
      !update->bind(2, formatLocalTime(endedWallClock)) || !update->bind(3, windows_) ||
      !update->bind(4, runId_) || update->step() != SqliteStatement::Step::kDone) {
    return fail("cannot record the run's end", error);
  }
  runId_ = 0;
  return true;
}
