// SPDX-License-Identifier: Apache-2.0
// A thin owner of an SQLite connection and its prepared statements. Values
// reach SQL only as bound parameters; errors come back as SQLite's own words.
#ifndef FENWO_AC_03_SRC_STORE_SQLITE_DB_H_
#define FENWO_AC_03_SRC_STORE_SQLITE_DB_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

class SqliteDb;

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Parameters are numbered from 1, as SQLite numbers them. Each returns
  // false (the connection holds the reason) when SQLite refused the value.
  bool bind(int index, std::int64_t value);
  bool bind(int index, double value);
  bool bind(int index, const std::string& value);
  bool bindNull(int index);
  bool bind(int index, const std::optional<std::int64_t>& value);
  bool bind(int index, const std::optional<double>& value);
  bool bind(int index, const std::optional<std::string>& value);

  enum class Step { kRow, kDone, kError };
  Step step();
  // Clears the bindings and rewinds, for the next use of the statement.
  void reset();

  // Columns are numbered from 0. A NULL reads as 0, 0.0 or "".
  bool isNull(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  std::optional<std::int64_t> optionalInteger(int column) const;
  std::optional<double> optionalReal(int column) const;

 private:
  friend class SqliteDb;
  explicit SqliteStatement(sqlite3_stmt* statement) : statement_(statement) {}
  sqlite3_stmt* statement_ = nullptr;
};

class SqliteDb {
 public:
  enum class Mode { kReadWriteCreate, kReadOnly };

  // `path` is a file name for kReadWriteCreate; for kReadOnly it is opened as
  // a URI "file:PATH?mode=ro" with its special characters escaped.
  static std::unique_ptr<SqliteDb> open(const std::string& path, Mode mode, std::string& error);
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Runs SQL without parameters (schema, pragmas, BEGIN/COMMIT).
  bool execute(const std::string& sql);
  // Empty when SQLite could not prepare `sql` (see lastError()).
  std::optional<SqliteStatement> prepare(const std::string& sql);
  // The first column of the first row of a statement without parameters.
  std::optional<std::int64_t> queryInteger(const std::string& sql);
  std::optional<std::string> queryText(const std::string& sql);

  std::int64_t lastInsertRowId() const;
  // SQLite's message for the last failed call.
  std::string lastError() const;
  // The primary result code of the last failed call (SQLITE_NOTADB, ...).
  int lastErrorCode() const;

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// "file:" URI of a path: '%', '?' and '#' and every byte outside printable
// ASCII are percent-escaped, so that no part of a file name reads as a
// URI parameter.
std::string sqliteFileUri(const std::string& path, const std::string& parameters);

#endif  // FENWO_AC_03_SRC_STORE_SQLITE_DB_H_
