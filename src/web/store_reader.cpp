// SPDX-License-Identifier: Apache-2.0
#include "web/store_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "store/now_file.h"

namespace {

// Answers queries about stored events over one read-only SQLite connection, and reads the current
// state from a JSON file. open separates a store still to come from a wrong path; after that the
// query methods share the connection and lock mutex_ while their statements run. Results go to
// output parameters: false comes with a text in `error`, while true with an empty row or list
// means nothing was found. readEvent takes these columns by number, so a change of their order
// here must be made there too.
constexpr char kEventColumns[] =
    "id, run_id, at_ms, input, class_index, class_name, start_offset, end_offset, start_ms, "
    "end_ms, start_time, end_time, peak, peak_offset, mean, windows, open_at_end, clip, clip_cut, "
    "clip_offset, clip_removed";

EventRow readEvent(const SqliteStatement& s) {
  EventRow row;
  row.id = s.integer(0);
  row.runId = s.integer(1);
  row.atMs = s.integer(2);
  row.input = s.text(3);
  row.classIndex = s.integer(4);
  row.className = s.text(5);
  row.startOffset = s.real(6);
  row.endOffset = s.real(7);
  // Read as optionals, so that a missing time stays apart from 0, which is a real moment.
  row.startMs = s.optionalInteger(8);
  row.endMs = s.optionalInteger(9);
  row.startTime = s.text(10);
  row.endTime = s.text(11);
  row.peak = s.real(12);
  row.peakOffset = s.real(13);
  row.mean = s.real(14);
  row.windows = s.integer(15);
  row.openAtEnd = s.integer(16) != 0;
  row.clip = s.text(17);
  row.clipCut = s.integer(18) != 0;
  row.clipOffset = s.real(19);
  row.clipRemoved = s.integer(20) != 0;
  return row;
}

// The conditions of a filter, each only when asked for, so that SQLite
// picks the index they need (the class's for a class, the time's
// otherwise): ?1 to ?4, which bindFilter binds. A statement using them has
// ?5 or a later parameter, so the ones not in its text may still be bound.
std::string filterConditions(const EventQuery& f) {
  // Each piece starts with AND, so the text must follow a condition; the callers write "WHERE 1"
  // for that. `toMs` is exclusive, which lets one day's end serve as the next day's start without
  // counting an event twice.
  std::string sql;
  if (f.classIndex) sql += " AND class_index = ?1";
  if (f.className) sql += " AND class_name = ?2";
  if (f.fromMs) sql += " AND at_ms >= ?3";
  if (f.toMs) sql += " AND at_ms < ?4";
  return sql;
}

bool bindFilter(SqliteStatement& s, const EventQuery& f) {
  return s.bind(1, f.classIndex) && s.bind(2, f.className) && s.bind(3, f.fromMs) &&
         s.bind(4, f.toMs);
}

// A quarter is 900 seconds counted from the epoch. Today's UTC offsets are multiples of 15
// minutes, so a whole quarter falls in one local hour: quarter 5 starts at 01:15 UTC, which is
// 07:00 at UTC+5:45.
std::tm localTimeOfQuarter(std::int64_t quarter) {
  const std::time_t seconds = static_cast<std::time_t>(quarter * 900);
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

int localHourOfQuarter(std::int64_t quarter) { return localTimeOfQuarter(quarter).tm_hour; }

}  // namespace

std::vector<NowClass> parseNowClasses(const std::string& text) {
  std::vector<NowClass> classes;
  // The false turns exceptions off: malformed text yields a discarded value, which is no array,
  // and so an empty list.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_array()) return classes;
  for (const nlohmann::json& item : json) {
    // Counts the entries accepted so far, so skipped items do not use up the limit.
    if (classes.size() == kMaxNowClasses) break;
    if (!item.is_object()) continue;
    const auto index = item.find("index");
    const auto name = item.find("name");
    const auto score = item.find("score");
    // Incomplete or mistyped items are skipped one by one and the rest kept. A negative or
    // fractional index is not an unsigned number and is refused here, before the conversion to
    // size_t.
    if (index == item.end() || !index->is_number_unsigned() || name == item.end() ||
        !name->is_string() || score == item.end() || !score->is_number()) {
      continue;
    }
    NowClass c;
    c.index = index->get<std::size_t>();
    c.name = name->get<std::string>();
    // A score is a probability; anything else (or a double beyond a float's
    // range) would not convert.
    const double value = score->get<double>();
    if (!(value >= 0.0 && value <= 1.0)) continue;
    c.score = static_cast<float>(value);
    const auto shown = item.find("shown");
    // Only an explicit false hides a class; a missing or non-boolean "shown" counts as true.
    c.shown = shown == item.end() || !shown->is_boolean() || shown->get<bool>();
    classes.push_back(std::move(c));
  }
  return classes;
}

std::optional<NowRow> parseNowState(const std::string& text) {
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  NowRow row;
  // A number written with a fraction, such as 5.0, is not an integer to the JSON library and
  // counts as absent; `real` below takes both kinds.
  const auto integer = [&](const char* key) -> std::optional<std::int64_t> {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  const auto real = [&](const char* key) -> std::optional<double> {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  const auto text_ = [&](const char* key) -> std::string {
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::optional<std::int64_t> runId = integer("run_id");
  const std::optional<std::int64_t> updated = integer("updated_ms");
  // These two are the only required fields: without the run the state cannot be matched to a row
  // of `runs`. The others fall back to 0, an empty text or no value. The end of the run is not
  // read here; now() adds it from the database.
  if (!runId || !updated) return std::nullopt;
  row.runId = *runId;
  row.updatedMs = *updated;
  row.input = text_("input");
  row.startOffset = real("start").value_or(0.0);
  row.endOffset = real("end").value_or(0.0);
  row.timeMs = integer("time_ms");
  row.time = text_("time");
  row.windows = integer("windows").value_or(0);
  row.secondsBehind = real("seconds_behind");
  const auto classes = json.find("classes");
  // parseNowClasses takes text, so the part is written out and parsed again; anything but an array
  // gives an empty list.
  if (classes != json.end()) row.classes = parseNowClasses(classes->dump());
  const auto top = json.find("top");
  if (top != json.end()) row.top = parseNowClasses(top->dump());
  const std::optional<double> level = real("level_dbfs");
  // A level outside -200 to 20 is dropped, and the rest of the state is still returned.
  if (level && *level >= -200.0 && *level <= 20.0) row.levelDbfs = level;
  return row;
}

// Returns null with `error` set on failure. `notYet` turns true only where the stream's next run
// can cure it: the file is missing from an existing directory, its schema is older, or it holds no
// tables. A caller can so tell waiting from giving up.
std::unique_ptr<StoreReader> StoreReader::open(const std::string& path, std::string& error,
                                               bool* notYet, const std::string& nowPath) {
  if (notYet) *notYet = false;
  // SQLite would answer a missing file with an empty read-only database.
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    // Kept now, because the stat of the directory below may overwrite errno.
    const bool missing = errno == ENOENT;
    error = missing ? "no such file (fenwo-ac-stream --db creates it)" : std::strerror(errno);
    // The stream creates the file, not its directory: a directory that is
    // not there is a wrong path, not a database still to come.
    const std::size_t slash = path.rfind('/');
    // "a.db" gives ".", "/a.db" gives "/" and "/data/a.db" gives "/data". The root needs its own
    // case, as the text before its slash is empty.
    const std::string directory =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat folder {};
    if (missing && (stat(directory.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))) {
      error = "no such directory: " + directory;
      return nullptr;
    }
    // Other failures, such as a directory that may not be searched, leave it false.
    if (notYet) *notYet = missing;
    return nullptr;
  }
  if (!S_ISREG(status.st_mode)) {
    error = "not a regular file";
    return nullptr;
  }
  // mode=ro: no statement of this connection can write. A WAL database read
  // this way still needs its -shm index: SQLite creates it (and an empty
  // -wal) when no writer has, which changes no data.
  std::unique_ptr<SqliteDb> db = SqliteDb::open(path, SqliteDb::Mode::kReadOnly, error);
  if (!db) return nullptr;
  bool empty = false;
  int olderVersion = 0;
  // The timeout comes first, so that the schema check already waits up to 2 seconds for a lock
  // instead of failing at once.
  if (!db->execute("PRAGMA busy_timeout = 2000") ||
      !checkStoreSchema(*db, empty, error, &olderVersion)) {
    // Keeps the schema check's own reason if it gave one; otherwise the connection's last error
    // explains the failure.
    if (error.empty()) error = db->lastError();
    return nullptr;
  }
  if (olderVersion != 0) {
    // Read-only here: the stream upgrades the file when it next opens it.
    error = "the database's schema is version " + std::to_string(olderVersion) +
            "; fenwo-ac-stream --db upgrades it, keeping every event, when it next opens it";
    if (notYet) *notYet = true;
    return nullptr;
  }
  if (empty) {
    error = "the database holds no tables yet (fenwo-ac-stream --db creates them)";
    if (notYet) *notYet = true;
    return nullptr;
  }
  return std::unique_ptr<StoreReader>(
      new StoreReader(std::move(db), nowPath.empty() ? defaultNowPath(path) : nowPath));
}

bool StoreReader::now(std::optional<NowRow>& row, std::string& error) {
  row.reset();
  std::optional<std::string> text;
  if (!readNowFile(nowPath_, text, error)) return false;
  // No state to read is not an error: the result is true with an empty row.
  if (!text) return true;
  // Parsing happens before the lock is taken, so the file's work holds up no query on the
  // connection.
  std::optional<NowRow> state = parseNowState(*text);
  if (!state) {
    error = nowPath_ + ": not a state this program wrote";
    return false;
  }
  // The run's end mark comes with the state: a state whose run has ended is
  // what was heard last, not what is heard now.
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<SqliteStatement> s = db_->prepare("SELECT ended_ms, ended FROM runs WHERE id = ?1");
  if (!s || !s->bind(1, state->runId)) {
    error = db_->lastError();
    return false;
  }
  const SqliteStatement::Step step = s->step();
  if (step == SqliteStatement::Step::kError) {
    error = db_->lastError();
    return false;
  }
  // A run without a row in `runs` is no failure; its state is returned without an end mark.
  if (step == SqliteStatement::Step::kRow) {
    state->endedMs = s->optionalInteger(0);
    state->ended = s->text(1);
  }
  // Assigned last, so the failures above leave the caller's row empty.
  row = std::move(state);
  return true;
}

bool StoreReader::events(const EventQuery& query, std::vector<EventRow>& rows, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  rows.clear();
  std::string sql =
      std::string("SELECT ") + kEventColumns + " FROM events WHERE 1" + filterConditions(query);
  // The id settles the order of events in the same millisecond, so equal queries list them alike.
  sql +=
      query.oldestFirst ? " ORDER BY at_ms, id LIMIT ?5" : " ORDER BY at_ms DESC, id DESC LIMIT ?5";
  std::optional<SqliteStatement> s = db_->prepare(sql);
  // SQLite reads a negative LIMIT as no limit at all; the clamp makes -1 return no rows instead of
  // the whole table.
  if (!s || !bindFilter(*s, query) || !s->bind(5, std::max<std::int64_t>(0, query.limit))) {
    error = db_->lastError();
    return false;
  }
  // The last step is kept beyond the loop, since both the end of the rows and an error stop it.
  SqliteStatement::Step step;
  while ((step = s->step()) == SqliteStatement::Step::kRow) rows.push_back(readEvent(*s));
  if (step == SqliteStatement::Step::kError) {
    error = db_->lastError();
    return false;
  }
  return true;
}

bool StoreReader::event(std::int64_t id, std::optional<EventRow>& row, std::string& error) {
  return oneEvent("WHERE id = ?1", id, row, error);
}

// `condition` becomes part of the SQL, so it must be fixed text from this code with ?1 as its one
// parameter; only `value` is bound. The lock is taken here and a std::mutex is not recursive, so a
// caller must not hold it. At most one row is read, and no match gives true with an empty row.
bool StoreReader::oneEvent(const char* condition, std::int64_t value, std::optional<EventRow>& row,
                           std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  row.reset();
  std::optional<SqliteStatement> s =
      db_->prepare(std::string("SELECT ") + kEventColumns + " FROM events " + condition);
  if (!s || !s->bind(1, value)) {
    error = db_->lastError();
    return false;
  }
  const SqliteStatement::Step step = s->step();
  if (step == SqliteStatement::Step::kError) {
    error = db_->lastError();
    return false;
  }
  if (step == SqliteStatement::Step::kRow) row = readEvent(*s);
  return true;
}

// Reads the kept totals from class_counts instead of counting events. With `emptied` the bound ?1
// is 1 and the OR lets through classes whose count is 0 as well.
bool StoreReader::classCounts(std::vector<ClassCount>& counts, std::string& error, bool emptied) {
  std::lock_guard<std::mutex> lock(mutex_);
  counts.clear();
  std::optional<SqliteStatement> s = db_->prepare(
      "SELECT class_index, class_name, events, heard, first_ms, last_ms FROM class_counts "
      "WHERE events > 0 OR ?1 ORDER BY class_index");
  if (!s || !s->bind(1, static_cast<std::int64_t>(emptied))) {
    error = db_->lastError();
    return false;
  }
  SqliteStatement::Step step;
  while ((step = s->step()) == SqliteStatement::Step::kRow) {
    counts.push_back(
        {s->integer(0), s->text(1), s->integer(2), s->integer(3), s->integer(4), s->integer(5)});
  }
  if (step == SqliteStatement::Step::kError) {
    error = db_->lastError();
    return false;
  }
  return true;
}

bool StoreReader::dayHours(std::int64_t fromMs, std::int64_t toMs, std::vector<ClassHours>& classes,
                           std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  classes.clear();
  // The index of time holds the class: counted by class and quarter hour
  // from it alone, each quarter's local hour taken here (the local time
  // follows the process's time zone, as parseDay does).
  std::optional<SqliteStatement> s = db_->prepare(
      "SELECT class_index, at_ms / 900000 AS quarter, count(*) FROM events "
      "WHERE at_ms >= ?1 AND at_ms < ?2 GROUP BY class_index, quarter ORDER BY class_index");
  if (!s || !s->bind(1, fromMs) || !s->bind(2, toMs)) {
    error = db_->lastError();
    return false;
  }
  SqliteStatement::Step step;
  while ((step = s->step()) == SqliteStatement::Step::kRow) {
    const std::int64_t index = s->integer(0);
    // The rows come ordered by class, so comparing with the last entry is enough to start a new
    // one.
    if (classes.empty() || classes.back().index != index) {
      classes.emplace_back();
      classes.back().index = index;
    }
    const int hour = localHourOfQuarter(s->integer(1));
    if (hour >= 0 && hour < 24) {
      // Up to four quarters add up in one hour. When clocks go back, the repeated hour's quarters
      // land in the same slot, so the 24 slots also hold a 25-hour day.
      classes.back().hours[static_cast<std::size_t>(hour)] += s->integer(2);
      classes.back().total += s->integer(2);
    }
  }
  if (step == SqliteStatement::Step::kError) {
    error = db_->lastError();
    return false;
  }
  // The names, from the counts' table: one row per class.
  std::optional<SqliteStatement> names =
      db_->prepare("SELECT class_name FROM class_counts WHERE class_index = ?1");
  if (!names) {
    error = db_->lastError();
    return false;
  }
  for (ClassHours& c : classes) {
    if (!names->bind(1, c.index)) break;
    if (names->step() == SqliteStatement::Step::kRow) c.name = names->text(0);
    // SQLite refuses to bind a statement that has been stepped and not reset, so this must come
    // before the next class.
    names->reset();
  }
  // Stable, so classes with equal totals stay in order of their index.
  std::stable_sort(classes.begin(), classes.end(),
                   [](const ClassHours& a, const ClassHours& b) { return a.total > b.total; });
  return true;
}

// Fills one page, newest first whichever way it is paged: `afterId` asks for events newer than
// that one, `beforeId` for older ones, and neither for the newest. If both are set, `afterId`
// wins. `more` tells whether further events lie in the same direction.
bool StoreReader::eventsPage(const EventsPageQuery& query, std::vector<EventRow>& rows, bool& more,
                             std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  rows.clear();
  more = false;
  const EventQuery& f = query.filter;
  const std::optional<std::int64_t> anchorId = query.afterId ? query.afterId : query.beforeId;
  std::optional<std::int64_t> anchorMs;
  if (anchorId) {
    // Pages are ordered by time and then id, so the anchor's time is needed besides its id.
    std::optional<SqliteStatement> s = db_->prepare("SELECT at_ms FROM events WHERE id = ?1");
    if (!s || !s->bind(1, *anchorId)) {
      error = db_->lastError();
      return false;
    }
    const SqliteStatement::Step step = s->step();
    if (step == SqliteStatement::Step::kError) {
      error = db_->lastError();
      return false;
    }
    // An anchor that retention removed: nothing to page from.
    if (step == SqliteStatement::Step::kDone) return true;
    anchorMs = s->integer(0);
  }
  const bool forward = query.afterId.has_value();
  // SQLite walks the filter's index from the anchor in the order of the
  // page. `at_ms <= ?` is what the index's range uses; the id breaks ties of
  // one millisecond.
  std::string sql =
      std::string("SELECT ") + kEventColumns + " FROM events WHERE 1" + filterConditions(f);
  // Time and id together mark the place. Going back from an event at 5000 with id 12, (5000, 11)
  // and (4999, 40) follow, while (5000, 13) does not; comparing times alone would skip or repeat
  // events of the same millisecond.
  if (anchorMs) {
    sql += forward ? " AND at_ms >= ?6 AND (at_ms > ?6 OR id > ?7)"
                   : " AND at_ms <= ?6 AND (at_ms < ?6 OR id < ?7)";
  }
  sql += forward ? " ORDER BY at_ms, id LIMIT ?5" : " ORDER BY at_ms DESC, id DESC LIMIT ?5";
  const std::int64_t limit = std::max<std::int64_t>(0, f.limit);
  std::optional<SqliteStatement> s = db_->prepare(sql);
  // One row beyond the page is asked for: with a limit of 50, a 51st row sets `more` and is not
  // returned.
  bool bound = s.has_value() && s->bind(5, limit + 1) && bindFilter(*s, f);
  if (bound && anchorMs) bound = s->bind(6, anchorMs) && s->bind(7, anchorId);
  if (!bound) {
    error = db_->lastError();
    return false;
  }
  SqliteStatement::Step step;
  while ((step = s->step()) == SqliteStatement::Step::kRow) {
    if (static_cast<std::int64_t>(rows.size()) == limit) {
      more = true;
      break;
    }
    rows.push_back(readEvent(*s));
  }
  // Leaving the loop by the break keeps `step` at kRow, so a full page is not taken for an error.
  if (step == SqliteStatement::Step::kError) {
    error = db_->lastError();
    return false;
  }
  // A forward page is read oldest first, so that LIMIT keeps the events nearest the anchor, and is
  // turned round here to match the other pages.
  if (forward) std::reverse(rows.begin(), rows.end());
  return true;
}

// The oldest event of the class, the lowest id among equal times; a class without events gives
// true and an empty row.
bool StoreReader::firstEvent(std::int64_t classIndex, std::optional<EventRow>& row,
                             std::string& error) {
  return oneEvent("WHERE class_index = ?1 ORDER BY at_ms, id LIMIT 1", classIndex, row, error);
}

bool StoreReader::classDays(std::int64_t classIndex, std::int64_t fromMs, std::int64_t toMs,
                            std::vector<DayCount>& days, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  days.clear();
  // One count per local day over a range of the index of class and time,
  // which holds at_ms itself: the table's rows are not read, and no sort is
  // made (a frequent class's 30 days are half a million entries of the index).
  std::optional<SqliteStatement> s = db_->prepare(
      "SELECT count(*) FROM events WHERE class_index = ?1 AND at_ms >= ?2 AND at_ms < ?3");
  if (!s) {
    error = db_->lastError();
    return false;
  }
  std::time_t seconds = static_cast<std::time_t>(fromMs / 1000);
  std::tm day{};
  localtime_r(&seconds, &day);
  // Goes back to the local midnight that starts the day of `fromMs`.
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  // Counts at most 400 days whatever the range; a shorter one ends at the break below.
  for (int guard = 0; guard < 400; ++guard) {
    std::tm next = day;
    next.tm_mday += 1;
    // A copied day may carry the daylight-saving flag mktime settled for it; -1 has the flag
    // worked out anew for the next date.
    next.tm_isdst = -1;
    const std::time_t dayStart = std::mktime(&day);
    // mktime also normalises `next` in place, so March 32 becomes April 1 before it is carried to
    // the next round.
    const std::time_t nextStart = std::mktime(&next);
    // The first and last day are cut to the range: with `fromMs` at 15:00, that day's count starts
    // at 15:00, not at midnight.
    const std::int64_t from = std::max<std::int64_t>(fromMs, std::int64_t{dayStart} * 1000);
    const std::int64_t to = std::min<std::int64_t>(toMs, std::int64_t{nextStart} * 1000);
    if (from >= toMs) break;
    // count(*) without GROUP BY gives one row even when nothing matches, so any other step is a
    // failure.
    if (!s->bind(1, classIndex) || !s->bind(2, from) || !s->bind(3, to) ||
        s->step() != SqliteStatement::Step::kRow) {
      error = db_->lastError();
      return false;
    }
    // Days without events are left out, so the dates in `days` may have gaps.
    if (s->integer(0) > 0) {
      char text[16];
      std::strftime(text, sizeof text, "%Y-%m-%d", &day);
      days.push_back({text, s->integer(0)});
    }
    // Readies the one prepared statement for the next day's bounds.
    s->reset();
    day = next;
  }
  return true;
}
