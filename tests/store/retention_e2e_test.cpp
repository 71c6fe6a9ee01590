// SPDX-License-Identifier: Apache-2.0
// The stream's retention, run as a station would run it for weeks: a
// fortnight of files given their days' start times under --keep-days and
// --keep-clips, and --keep-free on a file system too small for the clips.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shared_fixtures.h"
#include "stream/stream_sandbox.h"
#include "test_text.h"

namespace {

namespace fs = std::filesystem;
using fenwo_test::readText;
using fenwo_test::RunResult;
using fenwo_test::splitLines;
using nlohmann::json;

const std::string kFixtures = std::string(FENWO_SHARED_DIR) + "/fixtures";

std::vector<std::string> stream(std::vector<std::string> more) {
  std::vector<std::string> args = {"--class-map",
                                   kFixtures + "/yamnet_class_map.csv",
                                   kFixtures + "/models/yamnet_v1.tflite",
                                   "--events",
                                   "--threshold",
                                   "0.5"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::string recording(const std::string& name) {
  return readText(kFixtures + "/recordings/" + name + ".raw");
}

// A dog, a siren, two barks apart: a handful of events and clips.
std::string day() {
  const std::string silence(64000, '\0');
  return recording("dog_bark") + silence + recording("siren") + silence + recording("dog_bark") +
         silence;
}

std::int64_t integer(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::int64_t value = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      value = sqlite3_column_int64(s, 0);
    } else {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return value;
}

struct ClipFile {
  std::string name;
  std::uintmax_t bytes;
  std::time_t time;
};

// The clips and pictures in `dir`, oldest first.
std::vector<ClipFile> clipFiles(const fs::path& dir) {
  std::vector<ClipFile> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    struct stat status {};
    stat(entry.path().c_str(), &status);
    files.push_back({entry.path().filename().string(), entry.file_size(), status.st_mtime});
  }
  std::sort(files.begin(), files.end(),
            [](const ClipFile& a, const ClipFile& b) { return a.time < b.time; });
  return files;
}

std::uintmax_t totalBytes(const std::vector<ClipFile>& files) {
  std::uintmax_t total = 0;
  for (const ClipFile& f : files) total += f.bytes;
  return total;
}

TEST(Retention, AFortnightOfDaysStaysWithinItsBounds) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  fenwo_test::ProcessSandbox box(FENWO_TOOL_LAUNCHER);
  box.write("day.raw", day());
  const std::string db = box.path("station.db");
  // The first day, kept whole, gives the size of a day's clips.
  RunResult r =
      box.run(FENWO_STREAM_BINARY, stream({"--db", "station.db", "--clips", "clips", "--start-time",
                                           "2026-12-01T06:00:00Z", "day.raw"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::uintmax_t dayBytes = totalBytes(clipFiles(box.path("clips")));
  const std::int64_t dayEvents = integer(db, "SELECT count(*) FROM events");
  ASSERT_GT(dayBytes, 0u);
  ASSERT_GE(dayEvents, 3);
  const std::uintmax_t budget = 3 * dayBytes + dayBytes / 2;
  for (int d = 2; d <= 14; ++d) {
    SCOPED_TRACE("day " + std::to_string(d));
    char start[32];
    std::snprintf(start, sizeof start, "2026-12-%02dT06:00:00Z", d);
    r = box.run(FENWO_STREAM_BINARY,
                stream({"--db", "station.db", "--clips", "clips", "--start-time", start,
                        "--keep-days", "7", "--keep-clips", std::to_string(budget), "day.raw"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<ClipFile> files = clipFiles(box.path("clips"));
    EXPECT_LE(totalBytes(files), budget);
    // The newest days' clips are the ones kept: about three and a half days.
    const std::time_t dayStart = 1764568800 + (d - 1) * 86400;  // day d, 06:00 UTC
    for (const ClipFile& f : files) EXPECT_GE(f.time, dayStart - 3 * 86400) << f.name;
    // Events of the last seven days only: the seven days before this one's
    // start all there.
    const std::int64_t weekAgoMs = (static_cast<std::int64_t>(dayStart) - 7 * 86400) * 1000;
    EXPECT_EQ(integer(db, "SELECT count(*) FROM events WHERE at_ms < " + std::to_string(weekAgoMs)),
              0);
    EXPECT_GE(integer(db, "SELECT count(*) FROM events"), std::min(d, 7) * dayEvents);
    // An event names a clip that is there, or none with the mark.
    const std::int64_t named = integer(db, "SELECT count(*) FROM events WHERE clip IS NOT NULL");
    std::int64_t present = 0;
    for (const ClipFile& f : files) {
      present += integer(db, "SELECT count(*) FROM events WHERE clip = '" + f.name + "'");
    }
    EXPECT_EQ(named, present);
    EXPECT_EQ(integer(db, "SELECT count(*) FROM events WHERE clip IS NULL AND clip_removed = 0"),
              0);
    // The counts agree with the events left.
    EXPECT_EQ(integer(db,
                      "SELECT count(*) FROM class_counts c WHERE events <> (SELECT count(*) "
                      "FROM events e WHERE e.class_index = c.class_index)"),
              0);
    EXPECT_EQ(integer(db, "SELECT sum(heard) FROM class_counts"), d * dayEvents);
  }
  EXPECT_GT(integer(db, "SELECT count(*) FROM events WHERE clip_removed = 1"), 0);
}

// A file system of its own, made by the test in a mount namespace, far too
// small for the clips of the input: the clips stay within what it may hold,
// and the events are all classified and printed all the same.
TEST(Retention, KeepFreeNeverFillsASmallFileSystem) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  if (std::system("unshare -m --map-root-user true 2>/dev/null") != 0) {
    GTEST_SKIP() << "cannot make a mount namespace here (unshare -m --map-root-user)";
  }
  fenwo_test::ProcessSandbox box(FENWO_TOOL_LAUNCHER);
  std::string barks;
  const std::string second(16000 * 2, '\0');
  for (int i = 0; i < 12; ++i) barks += recording("dog_bark") + second + second + second;
  box.write("barks.raw", barks);
  box.write("small/.keep", "");
  // Inside: mount 1 MB (room for about eight clips), run the stream twice (the second time with the
  // file system filled by another file), and report what was left free.
  const std::string script =
      "set -e; cd \"$1\"; shift; mount -t tmpfs -o size=1m tmpfs small; "
      "\"$@\" --clips small --keep-free 200K barks.raw > first.jsonl 2> first.err; "
      "stat -f -c \"%a %S\" small > first.free; ls small > first.ls; "
      "rm -f small/*; head -c 900000 /dev/zero > small/filler; "
      "\"$@\" --clips small --keep-free 200K barks.raw > second.jsonl 2> second.err; "
      "ls small > second.ls";
  std::string command = "unshare -m --map-root-user sh -c '" + script + "' sh '" +
                        box.dir().string() + "' " + FENWO_TOOL_LAUNCHER + " " + FENWO_STREAM_BINARY;
  for (const std::string& arg : stream({"--classes", "Animal"})) command += " '" + arg + "'";
  ASSERT_EQ(std::system(command.c_str()), 0)
      << readText(box.path("first.err")) << readText(box.path("second.err"));
  const RunResult plain =
      box.run(FENWO_STREAM_BINARY, stream({"--classes", "Animal", "barks.raw"}));
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::size_t events = splitLines(plain.out).size();
  ASSERT_GE(events, 8u);

  // First: old clips made room for new ones; never less than 200 KB free.
  EXPECT_EQ(splitLines(readText(box.path("first.jsonl"))).size(), events);
  long blocks = 0, blockSize = 0;
  ASSERT_EQ(std::sscanf(readText(box.path("first.free")).c_str(), "%ld %ld", &blocks, &blockSize),
            2);
  EXPECT_GE(blocks * blockSize, 200 * 1024);
  const std::vector<std::string> kept = splitLines(readText(box.path("first.ls")));
  EXPECT_GE(kept.size(), 2u);
  EXPECT_EQ(readText(box.path("first.err")), "");
  // The last bark's clip is among those kept.
  const json last = json::parse(splitLines(readText(box.path("first.jsonl"))).back());
  EXPECT_NE(std::find(kept.begin(), kept.end(), last.value("clip", "")), kept.end());

  // Second: no room even without clips: none written, said once, every
  // event printed, and the run a success.
  EXPECT_EQ(splitLines(readText(box.path("second.jsonl"))).size(), events);
  EXPECT_EQ(readText(box.path("second.ls")), "filler\n");
  const std::vector<std::string> notes = splitLines(readText(box.path("second.err")));
  ASSERT_EQ(notes.size(), 1u) << readText(box.path("second.err"));
  EXPECT_NE(notes[0].find("--keep-free:"), std::string::npos) << notes[0];
  EXPECT_NE(notes[0].find("classification goes on"), std::string::npos) << notes[0];
}

}  // namespace
