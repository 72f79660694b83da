/*
 * Carries a sqlite3_stmt from prepare to finalize. Values are bound, Step moves to a row, the
 * column readers look into that row without copying, and Reset makes the statement ready for its
 * next use. SqliteError reads the connection's latest error, so it has to run before another call
 * on that connection replaces it.
 */
#include "internal/database/sqlite/statement.h"

#include <utility>

#include "internal/database/sqlite/sqlite_error.h"

namespace riskd::database {
namespace {

// SQL NULL and an empty value both come out as an empty view; only ColumnType tells them apart.
std::string_view ViewOf(const void* data, int size) {
  if (data == nullptr) return {};
  return std::string_view(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

Result<Statement> Statement::Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite leaves stmt null on failure, so this does nothing and the prepare's error is still
    // there to read.
    sqlite3_finalize(stmt);
    // The store prepares only its own fixed statements: when one cannot be
    // prepared ("no such table", a column missing, the file unreadable), no
    // event's values are to blame, whatever the code.
    return Status::Error(SqliteError(db).text(), FailureScope::kShared);
  }
  // SQLite reports success with no statement for text that is empty or only a comment.
  if (stmt == nullptr) return Status::Error("not an SQL statement: " + std::string(sql));
  return Statement(db, stmt, sql);
}

// The source is left with a null handle, which its destructor finalizes harmlessly, so the handle
// has one owner.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), sql_(std::move(other.sql_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    sql_ = std::move(other.sql_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::Bind(std::span<const Param> params) {
  // SQLite numbers parameters from 1: for {"u1", 7}, "u1" goes to 1 and 7 to 2.
  int index = 1;
  for (const Param& param : params) {
    int rc;
    if (const auto* text = std::get_if<std::string_view>(&param)) {
      // A null pointer would bind NULL; an empty text must stay a text.
      const char* data = text->data() != nullptr ? text->data() : "";
      rc = sqlite3_bind_text64(stmt_, index, data, text->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_int64(stmt_, index, std::get<int64_t>(param));
    }
    if (rc != SQLITE_OK) return SqliteError(db_);
    ++index;
  }
  return Status();
}

Result<bool> Statement::Step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return SqliteError(db_);
  }
}

Status Statement::Run() {
  for (;;) {
    Result<bool> row = Step();
    if (!row.ok()) return row.status();
    if (!row.value()) return Status();
  }
}

void Statement::Reset() {
  // The result repeats the last step's failure, already reported by Step.
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bindings, which would leave pointers to texts the caller may free.
  sqlite3_clear_bindings(stmt_);
}

std::string_view Statement::ColumnText(int column) const {
  // Must come before the byte count, as it may convert the value: an integer 42 becomes "42", 2
  // bytes.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  return ViewOf(text, sqlite3_column_bytes(stmt_, column));
}

std::string_view Statement::ColumnBlob(int column) const {
  const void* blob = sqlite3_column_blob(stmt_, column);
  return ViewOf(blob, sqlite3_column_bytes(stmt_, column));
}

std::string_view Statement::ColumnDeclType(int column) const {
  const char* type = sqlite3_column_decltype(stmt_, column);
  return type != nullptr ? std::string_view(type) : std::string_view();
}

std::string_view Statement::ColumnName(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

}  // namespace riskd::database
