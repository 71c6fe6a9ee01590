// SPDX-License-Identifier: Apache-2.0
// The station's database: the events the stream closed, the latest window's
// classes, and the runs that wrote them, in one SQLite file (docs/store.md).
// One writer at a time holds the file; any number of readers (the web
// command) read it beside the writer, which WAL never makes them block.
#ifndef FENWO_AC_03_SRC_STORE_EVENT_STORE_H_
#define FENWO_AC_03_SRC_STORE_EVENT_STORE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events/event.h"
#include "store/now_file.h"
#include "store/sqlite_db.h"

// The schema's version in PRAGMA user_version. A file with a larger one was
// written by a newer program and is refused rather than misread.
// Version 1 files are upgraded by the writer when it opens them.
constexpr int kStoreSchemaVersion = 2;

struct NowClass {
  std::size_t index = 0;
  std::string name;
  float score = 0.0f;
  bool shown = true;  // reached what the stream shows (else under the threshold)
};

// The latest classified window: what the station hears now.
struct NowWindow {
  std::string input;
  double start = 0.0;  // seconds from the input's start
  double end = 0.0;
  std::optional<double> wallStart;  // seconds since 1970-01-01 UTC, when known
  std::vector<NowClass> classes;    // the classes the stream shows for the window, in order
  // The window's highest scores whether shown or not, highest first.
  std::vector<NowClass> top;
  std::optional<double> levelDbfs;  // the window's loudness
  // How far the window's end lags behind live input, in seconds (live input
  // only).
  std::optional<double> secondsBehind;
};

class EventStore {
 public:
  // Opens or creates the database at `path` and takes the writer's lock.
  // Refuses, with the reason in `error`, a file that is not an SQLite
  // database, one of another schema or a newer version, and a file another
  // writer holds; upgrades a version-1 file. What is heard now goes to
  // `nowPath` (default: beside the database, see now_file.h). Call it before
  // reading any audio.
  static std::unique_ptr<EventStore> open(const std::string& path, std::string& error,
                                          const std::string& nowPath = "");
  ~EventStore();
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  // A run: what the events and windows that follow belong to. `inputs` and
  // `options` are free text for people (the command line's inputs and
  // options). Times are seconds since 1970-01-01 UTC.
  bool beginRun(const std::string& model, const std::string& inputs, const std::string& options,
                double startedWallClock, std::string& error);
  // One closed event, committed on its own with its class's count: once this
  // returns true the event survives the process being killed.
  bool addEvent(const Event& event, std::string& error);
  // Closed events that closed together, committed in one transaction.
  bool addEvents(const Event* events, std::size_t count, std::string& error);
  // Audio the input lost (a device away, an overrun): `seconds` from
  // `fromWallClock` on.
  bool addGap(const std::string& input, double fromWallClock, double seconds, std::string& error);
  // Retention removed the clip `clip` (no directory), whose first sample was
  // at about `aroundMs`: its events keep no clip and a mark that it was
  // removed. Events stand within an hour of their clip's start.
  bool markClipRemoved(const std::string& clip, std::int64_t aroundMs, std::string& error);
  // Removes up to `most` of the oldest events before `beforeMs` (at_ms),
  // their counts and the gaps before it, in one transaction; `removed` says
  // how many events went.
  bool removeEventsBefore(std::int64_t beforeMs, std::int64_t most, std::int64_t& removed,
                          std::string& error);
  // Replaces what is heard now with this window and counts it.
  bool updateNow(const NowWindow& window, std::string& error);
  bool endRun(double endedWallClock, std::string& error);

  std::int64_t runId() const { return runId_; }

 private:
  EventStore(std::unique_ptr<SqliteDb> db, int lockFd) : db_(std::move(db)), lockFd_(lockFd) {}
  bool prepareStatements(std::string& error);
  bool insertEvent(const Event& event);
  bool fail(const std::string& what, std::string& error);

  std::unique_ptr<SqliteDb> db_;
  int lockFd_ = -1;
  std::optional<SqliteStatement> insertEvent_;
  std::optional<SqliteStatement> countEvent_;
  std::unique_ptr<NowFileWriter> now_;
  std::int64_t runId_ = 0;
  std::int64_t windows_ = 0;
};

// Checks that `db` holds this program's schema: user_version equal to
// kStoreSchemaVersion and the tables with their columns. `empty` is set when
// the file holds no schema at all (user_version 0 and no tables), which is
// not an error here. A whole version-1 schema is accepted when
// `olderVersion` is given (it is set to 1: the caller upgrades), and refused
// with the way out otherwise.
bool checkStoreSchema(SqliteDb& db, bool& empty, std::string& error, int* olderVersion = nullptr);

// Seconds since the epoch to whole milliseconds, rounded to nearest.
std::int64_t storeTimeMs(double epochSeconds);

#endif  // FENWO_AC_03_SRC_STORE_EVENT_STORE_H_
