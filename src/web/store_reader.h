// SPDX-License-Identifier: Apache-2.0
// The web command's one view of the station's database: read-only queries
// over the store's tables (src/store/event_store.h), each a function the
// pages, the API and the metrics share.
#ifndef FENWO_AC_03_SRC_WEB_STORE_READER_H_
#define FENWO_AC_03_SRC_WEB_STORE_READER_H_

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/event_store.h"
#include "store/sqlite_db.h"

struct EventRow {
  std::int64_t id = 0;
  std::int64_t runId = 0;
  std::int64_t atMs = 0;
  std::string input;
  std::int64_t classIndex = 0;
  std::string className;
  double startOffset = 0.0;
  double endOffset = 0.0;
  std::optional<std::int64_t> startMs;
  std::optional<std::int64_t> endMs;
  std::string startTime;  // empty when the wall-clock time is unknown
  std::string endTime;
  double peak = 0.0;
  double peakOffset = 0.0;
  double mean = 0.0;
  std::int64_t windows = 0;
  bool openAtEnd = false;
  std::string clip;  // empty when none
  bool clipCut = false;
  double clipOffset = 0.0;   // seconds from the clip's start to the event's start
  bool clipRemoved = false;  // the event had a clip that retention removed
};

struct NowRow {
  std::int64_t runId = 0;
  std::string input;
  double startOffset = 0.0;
  double endOffset = 0.0;
  std::optional<std::int64_t> timeMs;
  std::string time;
  std::vector<NowClass> classes;
  std::vector<NowClass> top;  // the highest scores, shown or not
  std::optional<double> levelDbfs;
  std::int64_t windows = 0;
  std::optional<double> secondsBehind;
  std::int64_t updatedMs = 0;
  // When the run that wrote the row ended (runs.ended_ms, ended); unset
  // while it runs, and after a crash, which leaves no end.
  std::optional<std::int64_t> endedMs;
  std::string ended;
};

struct EventQuery {
  std::optional<std::int64_t> classIndex;
  std::optional<std::string> className;
  std::optional<std::int64_t> fromMs;  // at_ms >= fromMs
  std::optional<std::int64_t> toMs;    // at_ms < toMs
  bool oldestFirst = false;            // else newest first
  std::int64_t limit = 100;
};

struct ClassCount {
  std::int64_t index = 0;
  std::string name;
  std::int64_t count = 0;  // events in the store
  std::int64_t heard = 0;  // events ever stored, those retention removed too
  std::int64_t firstMs = 0;
  std::int64_t lastMs = 0;
};

struct ClassHours {
  std::int64_t index = 0;
  std::string name;
  std::array<std::int64_t, 24> hours{};
  std::int64_t total = 0;
};

// Events of one local day.
struct DayCount {
  std::string day;  // YYYY-MM-DD
  std::int64_t count = 0;
};

// A page of events, newest first, for paging by key: the events older than
// event `beforeId`, or newer than `afterId`, or the newest. The query's
// class and time range apply; oldestFirst is ignored.
struct EventsPageQuery {
  EventQuery filter;
  std::optional<std::int64_t> beforeId;
  std::optional<std::int64_t> afterId;
};

// The now row's classes column: a JSON array of {"index", "name", "score"}.
// Entries of another shape are skipped; at most kMaxNowClasses are kept.
constexpr std::size_t kMaxNowClasses = 521;
std::vector<NowClass> parseNowClasses(const std::string& json);
// The stream's state of now (EventStore::updateNow) as a row without its
// run's end; empty when `text` is not such a state.
std::optional<NowRow> parseNowState(const std::string& text);

class StoreReader {
 public:
  // Opens the database read-only and checks its schema. A missing file, or
  // one without tables yet, is an error that sets `notYet` (when given): the
  // stream creates both, and may not have yet.
  // What is heard now is read from `nowPath` (default: beside the database,
  // where the stream keeps it; see store/now_file.h). A version-1 file sets
  // `notYet` too: the stream upgrades it when it next opens it.
  static std::unique_ptr<StoreReader> open(const std::string& path, std::string& error,
                                           bool* notYet = nullptr, const std::string& nowPath = "");

  // Each returns false with SQLite's words in `error` when a query fails.
  bool now(std::optional<NowRow>& row, std::string& error);
  bool events(const EventQuery& query, std::vector<EventRow>& rows, std::string& error);
  bool event(std::int64_t id, std::optional<EventRow>& row, std::string& error);
  // Every class that has events, with their number, by class index; with
  // `emptied`, also those whose events retention has all removed. Read from
  // the counts the stream keeps: as fast with millions of events as with ten.
  bool classCounts(std::vector<ClassCount>& counts, std::string& error, bool emptied = false);
  // A page of at most filter.limit events and whether there are more beyond
  // it (older when paging back or from the newest, newer when paging
  // forward). Each runs over the events' index of time (or of class and
  // time) from the anchor: no scan of the table, no count.
  bool eventsPage(const EventsPageQuery& query, std::vector<EventRow>& rows, bool& more,
                  std::string& error);
  // The class's first event.
  bool firstEvent(std::int64_t classIndex, std::optional<EventRow>& row, std::string& error);
  // The class's events per local day in [fromMs, toMs), days with none left
  // out.
  bool classDays(std::int64_t classIndex, std::int64_t fromMs, std::int64_t toMs,
                 std::vector<DayCount>& days, std::string& error);
  // Events per class per local hour of [fromMs, toMs), classes with the most
  // events first.
  bool dayHours(std::int64_t fromMs, std::int64_t toMs, std::vector<ClassHours>& classes,
                std::string& error);

 private:
  StoreReader(std::unique_ptr<SqliteDb> db, std::string nowPath)
      : db_(std::move(db)), nowPath_(std::move(nowPath)) {}
  // The first event of "SELECT ... FROM events CONDITION" with ?1 bound.
  bool oneEvent(const char* condition, std::int64_t value, std::optional<EventRow>& row,
                std::string& error);
  std::unique_ptr<SqliteDb> db_;
  std::string nowPath_;
  // One connection, used by one request at a time: the queries are short.
  std::mutex mutex_;
};

#endif  // FENWO_AC_03_SRC_WEB_STORE_READER_H_
