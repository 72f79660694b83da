// Statement: the one owner of a prepared sqlite3_stmt, and the only code
// that binds, steps and reads columns.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/status/status.h"

namespace riskd::database {

// A value bound to a statement parameter. Values never enter statement
// texts; the store binds only texts and 64-bit integers.
using Param = std::variant<std::string_view, int64_t>;

// Move-only; finalized in the destructor. Used by one thread at a time, the
// one that owns its connection.
class Statement {
 public:
  // Prepares the whole of `sql` (one statement) on `db`.
  static Result<Statement> Prepare(sqlite3* db, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds `params` to the parameters in order. Texts are not copied.
  // REQUIRES: the texts outlive the next Reset().
  Status Bind(std::span<const Param> params);

  // One step: true when a result row is ready, false when the statement is
  // done. A failure carries the connection's error text.
  Result<bool> Step();

  // Steps until done, for statements that return no rows.
  Status Run();

  // Back to the start with no values bound. Until this is called, a
  // statement that was stepped may hold a read lock on the file.
  void Reset();

  // Columns of the current row. REQUIRES: Step() answered true.
  int ColumnType(int column) const { return sqlite3_column_type(stmt_, column); }
  int64_t ColumnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }
  double ColumnDouble(int column) const { return sqlite3_column_double(stmt_, column); }
  std::string_view ColumnText(int column) const;
  std::string_view ColumnBlob(int column) const;
  // The column's value itself, valid until the next Step or Reset; only
  // for sqlite3_value_dup.
  sqlite3_value* ColumnValue(int column) const { return sqlite3_column_value(stmt_, column); }
  // Declared type of the table column behind a result column; empty for an
  // expression.
  std::string_view ColumnDeclType(int column) const;
  std::string_view ColumnName(int column) const;

  // The text as prepared, with parameter markers and no values.
  const std::string& sql() const { return sql_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::string_view sql)
      : db_(db), stmt_(stmt), sql_(sql) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::string sql_;
};

// Resets a statement when the scope ends, so a kept statement never holds a
// read lock or a bound text past its use.
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& statement) : statement_(statement) {}
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;
  ~ResetOnExit() { statement_.Reset(); }

 private:
  Statement& statement_;
};

}  // namespace riskd::database
