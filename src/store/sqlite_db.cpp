// SPDX-License-Identifier: Apache-2.0
#include "store/sqlite_db.h"

#include <sqlite3.h>

#include <utility>

// Wraps an SQLite connection and its prepared statements in owning types, so that handles are
// released by destructors and failures come back as return values. A statement is prepared by the
// connection, bound, stepped, read by column and reset before it is used again. Parameters count
// from 1, columns from 0. After a failure the text and code have to be fetched from the connection
// before its next call.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  // Without this test a self-assignment would finalize the statement and then keep the dead
  // pointer.
  if (this != &other) {
    sqlite3_finalize(statement_);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

// Finalizing null does nothing, so a moved-from statement needs no check.
SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

bool SqliteStatement::bind(int index, std::int64_t value) {
  return sqlite3_bind_int64(statement_, index, value) == SQLITE_OK;
}

bool SqliteStatement::bind(int index, double value) {
  return sqlite3_bind_double(statement_, index, value) == SQLITE_OK;
}

bool SqliteStatement::bind(int index, const std::string& value) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so `value` may be a temporary. The explicit
  // size keeps any zero bytes inside it.
  return sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8) == SQLITE_OK;
}

bool SqliteStatement::bindNull(int index) {
  return sqlite3_bind_null(statement_, index) == SQLITE_OK;
}

bool SqliteStatement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bindNull(index);
}

bool SqliteStatement::bind(int index, const std::optional<double>& value) {
  return value ? bind(index, *value) : bindNull(index);
}

bool SqliteStatement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, *value) : bindNull(index);
}

// Whatever is neither a row nor the end becomes kError, a busy database included;
// SqliteDb::lastErrorCode() tells them apart.
SqliteStatement::Step SqliteStatement::step() {
  switch (sqlite3_step(statement_)) {
    case SQLITE_ROW:
      return Step::kRow;
    case SQLITE_DONE:
      return Step::kDone;
    default:
      return Step::kError;
  }
}

void SqliteStatement::reset() {
  // The result is ignored, as it only repeats the failure of the last step.
  sqlite3_reset(statement_);
  // sqlite3_reset keeps the bound values; clearing them stops one row's value from slipping into
  // the next where a bind is left out.
  sqlite3_clear_bindings(statement_);
}

bool SqliteStatement::isNull(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

// A NULL reads as 0 here; use optionalInteger() where the difference matters.
std::int64_t SqliteStatement::integer(int column) const {
  return sqlite3_column_int64(statement_, column);
}

double SqliteStatement::real(int column) const { return sqlite3_column_double(statement_, column); }

// A NULL gives an empty string, the same as an empty text.
std::string SqliteStatement::text(int column) const {
  const unsigned char* text = sqlite3_column_text(statement_, column);
  if (text == nullptr) return {};
  // The byte count is asked for after the text, so that it fits the UTF-8 form. The copy is needed
  // because SQLite's pointer does not outlive the next step or reset.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::optional<std::int64_t> SqliteStatement::optionalInteger(int column) const {
  // The type is asked for before the value, since reading may convert the column and make its type
  // meaningless.
  if (isNull(column)) return std::nullopt;
  return integer(column);
}

std::optional<double> SqliteStatement::optionalReal(int column) const {
  if (isNull(column)) return std::nullopt;
  return real(column);
}

std::string sqliteFileUri(const std::string& path, const std::string& parameters) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  std::size_t begin = 0;
  // "file://x" would name a host: one leading slash is the same path.
  while (begin + 1 < path.size() && path[begin] == '/' && path[begin + 1] == '/') ++begin;
  for (std::size_t i = begin; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    // These bytes would end the path or be misread in a URI: "/data/a b#1.db" becomes
    // "file:/data/a%20b%231.db". Bytes of non-ASCII letters are escaped one by one.
    if (c <= ' ' || c >= 0x7f || c == '%' || c == '?' || c == '#') {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    } else {
      uri += static_cast<char>(c);
    }
  }
  // The parameters are added as given, so the caller must escape them.
  if (!parameters.empty()) uri += "?" + parameters;
  return uri;
}

// Both modes open without SQLite's own mutex, so a connection and its statements must not be used
// by two threads at once.
std::unique_ptr<SqliteDb> SqliteDb::open(const std::string& path, Mode mode, std::string& error) {
  sqlite3* db = nullptr;
  int status;
  if (mode == Mode::kReadOnly) {
    status = sqlite3_open_v2(sqliteFileUri(path, "mode=ro").c_str(), &db,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  } else {
    status =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  }
  if (status != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message and must be closed; it is
    // null when memory for it ran out.
    error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(status);
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<SqliteDb>(new SqliteDb(db));
}

// The v2 close puts off the real closing until the last statement is finalized, so statements may
// outlive this object.
SqliteDb::~SqliteDb() { sqlite3_close_v2(db_); }

// Runs several statements separated by semicolons, stops at the first that fails and drops any
// rows.
bool SqliteDb::execute(const std::string& sql) {
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Compiles only the first statement in `sql`; text after it is ignored.
std::optional<SqliteStatement> SqliteDb::prepare(const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(statement);
    return std::nullopt;
  }
  return SqliteStatement(statement);
}

// Gives nothing both on an error and when there is no row, while a NULL in the first column comes
// back as 0.
std::optional<std::int64_t> SqliteDb::queryInteger(const std::string& sql) {
  std::optional<SqliteStatement> statement = prepare(sql);
  if (!statement || statement->step() != SqliteStatement::Step::kRow) return std::nullopt;
  return statement->integer(0);
}

std::optional<std::string> SqliteDb::queryText(const std::string& sql) {
  std::optional<SqliteStatement> statement = prepare(sql);
  if (!statement || statement->step() != SqliteStatement::Step::kRow) return std::nullopt;
  return statement->text(0);
}

std::int64_t SqliteDb::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

std::string SqliteDb::lastError() const { return sqlite3_errmsg(db_); }

// Extended codes are switched on in open(); the mask brings them back to the primary one, so 517
// (SQLITE_BUSY_SNAPSHOT) gives 5, SQLITE_BUSY.
int SqliteDb::lastErrorCode() const { return sqlite3_errcode(db_) & 0xff; }
