// SPDX-License-Identifier: Apache-2.0
// The stream command with --db: the events it prints are the rows it
// commits, a writer killed mid-run leaves every event it printed, and a file
// that is not its database is refused before any audio is read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shared_fixtures.h"
#include "stream/stream_sandbox.h"
#include "test_text.h"

namespace {

using fenwo_test::readText;
using fenwo_test::RunResult;
using fenwo_test::splitLines;
using nlohmann::json;

const std::string kFixtures = std::string(FENWO_SHARED_DIR) + "/fixtures";
const std::vector<std::string> kBase = {"--class-map",
                                        kFixtures + "/yamnet_class_map.csv",
                                        kFixtures + "/models/yamnet_v1.tflite",
                                        "--events",
                                        "--threshold",
                                        "0.5"};

// The NUL bytes are 32000 zero samples, two seconds of 16-bit sound at 16 kHz. The pause after
// each recording gives its events room to close, and the one at the end makes the last window
// silent, which the -60 dBFS check of the now file relies on.
std::string night() {
  const std::string silence(64000, '\0');
  return readText(kFixtures + "/recordings/dog_bark.raw") + silence +
         readText(kFixtures + "/recordings/siren.raw") + silence;
}

std::vector<std::string> with(std::vector<std::string> more) {
  std::vector<std::string> args = kBase;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Keeps only records whose state is "closed"; a record with no state counts as "" and is passed
// over. The order of printing is kept, so record i can be held against row i of storedEvents().
std::vector<json> closedRecords(const std::string& out) {
  std::vector<json> closed;
  for (const std::string& line : splitLines(out)) {
    const json record = json::parse(line);
    if (record.value("state", "") == "closed") closed.push_back(record);
  }
  return closed;
}

// The events table, in the order of its rows, as the stream's record fields.
std::vector<json> storedEvents(const std::string& path) {
  sqlite3* db = nullptr;
  std::vector<json> rows;
  // Read-only, without the create flag: a database the stream never made is reported as a failure
  // instead of appearing here as a new empty file.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT class_index, class_name, start_offset, end_offset, peak, "
                     "peak_offset, mean, windows, open_at_end, clip FROM events ORDER BY id",
                     -1, &statement, nullptr);
  // A failed prepare, for example on a missing table, leaves the statement null, so the result is
  // empty and the callers' size checks fail.
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    json row;
    row["index"] = sqlite3_column_int(statement, 0);
    row["name"] = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    row["start"] = sqlite3_column_double(statement, 2);
    row["end"] = sqlite3_column_double(statement, 3);
    row["peak"] = sqlite3_column_double(statement, 4);
    row["peak_time"] = sqlite3_column_double(statement, 5);
    row["mean"] = sqlite3_column_double(statement, 6);
    row["windows"] = sqlite3_column_int(statement, 7);
    // SQLite stores flags as integers, and a JSON 1 does not equal true, so the comparison makes a
    // real boolean for expectSame().
    row["open_at_end"] = sqlite3_column_int(statement, 8) != 0;
    // A NULL clip becomes "", the same value expectSame() gives a record that has no clip field.
    const unsigned char* clip = sqlite3_column_text(statement, 9);
    row["clip"] = clip != nullptr ? reinterpret_cast<const char*>(clip) : "";
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  sqlite3_exec(db, "PRAGMA integrity_check", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rows;
}

// A stored row holds what its record says (scores as the record's nine
// decimals give them).
void expectSame(const json& record, const json& row) {
  SCOPED_TRACE(record.dump());
  EXPECT_EQ(row["index"], record["index"]);
  EXPECT_EQ(row["name"], record["name"]);
  EXPECT_DOUBLE_EQ(row["start"].get<double>(), record["start"].get<double>());
  EXPECT_DOUBLE_EQ(row["end"].get<double>(), record["end"].get<double>());
  // Half a unit of the ninth decimal: a score of 0.1234567894 is printed as 0.123456789, which is
  // 4e-10 away.
  EXPECT_NEAR(row["peak"].get<double>(), record["peak"].get<double>(), 5e-10);
  EXPECT_DOUBLE_EQ(row["peak_time"].get<double>(), record["peak_time"].get<double>());
  EXPECT_NEAR(row["mean"].get<double>(), record["mean"].get<double>(), 5e-10);
  EXPECT_EQ(row["windows"], record["windows"]);
  EXPECT_EQ(row["open_at_end"], record.value("open_at_end", false));
  EXPECT_EQ(row["clip"], record.value("clip", ""));
}

TEST(StreamStore, TheEventsPrintedAreTheRowsCommitted) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  fenwo_test::ProcessSandbox box(FENWO_TOOL_LAUNCHER);
  box.write("night.raw", night());
  const RunResult r =
      box.run(FENWO_STREAM_BINARY, with({"--db", "station.db", "--clips", "clips", "night.raw"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<json> records = closedRecords(r.out);
  const std::vector<json> rows = storedEvents(box.path("station.db"));
  ASSERT_GE(records.size(), 3u);
  ASSERT_EQ(rows.size(), records.size());
  for (std::size_t i = 0; i < rows.size(); ++i) expectSame(records[i], rows[i]);

  // What is heard now: the last window's five highest scores, highest
  // first, and its level (the night ends in silence).
  const std::string nowFile = readText(box.path("station.db-now"));
  // The JSON starts after the first line feed. With no line feed, npos + 1 wraps to 0 and the
  // whole text is parsed.
  const json now = json::parse(nowFile.substr(nowFile.find('\n') + 1));
  ASSERT_EQ(now["top"].size(), 5u) << now.dump();
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_GE(now["top"][i - 1]["score"].get<double>(), now["top"][i]["score"].get<double>());
  }
  EXPECT_LE(now["level_dbfs"].get<double>(), -60.0);

  // A second run adds its own events beside the first's.
  ASSERT_EQ(box.run(FENWO_STREAM_BINARY, with({"--db", "station.db", "night.raw"})).status, 0);
  EXPECT_EQ(storedEvents(box.path("station.db")).size(), 2 * records.size());
}

TEST(StreamStore, AWriterKilledMidRunKeepsEveryEventItPrinted) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  fenwo_test::ProcessSandbox box(FENWO_TOOL_LAUNCHER);
  int fd = -1;
  const pid_t pid = box.start(FENWO_STREAM_BINARY, with({"--db", "live.db", "-"}), &fd);
  ASSERT_GT(pid, 0);
  const std::string audio = night();
  // The audio is larger than a pipe's usual 64 KiB on Linux (its silence alone is 128000 bytes),
  // so this write returns only after the stream has read much of it.
  ASSERT_EQ(::write(fd, audio.data(), audio.size()), static_cast<ssize_t>(audio.size()));
  // The pipe stays open: the run goes on until it is killed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Polls the output file while the stream still writes it. On a timeout the loop just ends, and
  // the later check for two records reports the failure.
  while (closedRecords(readText(box.outPath())).size() < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // SIGKILL cannot be caught, so the stream gets no chance to flush its output or close its
  // database.
  kill(pid, SIGKILL);
  box.finish(pid);
  // Closed only after the kill: closing it earlier would end the input and let the run finish
  // normally.
  close(fd);
  const std::vector<json> printed = closedRecords(readText(box.outPath()));
  ASSERT_GE(printed.size(), 2u);
  const std::vector<json> rows = storedEvents(box.path("live.db"));
  // More rows than records is allowed: the kill may fall after a commit and before its print.
  // Fewer rows would mean that a printed event was lost.
  ASSERT_GE(rows.size(), printed.size());
  for (std::size_t i = 0; i < printed.size(); ++i) expectSame(printed[i], rows[i]);
  // The dead writer does not hold the file.
  box.write("short.raw", readText(kFixtures + "/recordings/dog_bark.raw"));
  EXPECT_EQ(box.run(FENWO_STREAM_BINARY, with({"--db", "live.db", "short.raw"})).status, 0);
}

TEST(StreamStore, AFileThatIsNotTheStoreIsRefusedBeforeAnyAudio) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  fenwo_test::ProcessSandbox box(FENWO_TOOL_LAUNCHER);
  // Readable audio, so that the refusal can come only from the database file.
  box.write("night.raw", night());
  box.write("notes.db", "plain notes, not a database\n");
  const RunResult r = box.run(FENWO_STREAM_BINARY, with({"--db", "notes.db", "night.raw"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("notes.db"), std::string::npos) << r.err;
  EXPECT_EQ(readText(box.path("notes.db")), "plain notes, not a database\n");
}

}  // namespace
