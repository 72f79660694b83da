#include "internal/database/sqlite/connection.h"

#include <utility>

#include "internal/database/sqlite/sqlite_error.h"

namespace riskd::database {

Result<Connection> Connection::Open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite hands back a handle even on failure, for its message.
    Status error = SqliteError(db, path);
    sqlite3_close_v2(db);
    return error;
  }
  return Connection(db);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // close_v2: statements still prepared keep the handle alive until they are
  // finalized, so destruction order between owners cannot crash.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Status Connection::Exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return SqliteError(db_);
  return Status();
}

Status Connection::SetBusyTimeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return SqliteError(db_);
  return Status();
}

}  // namespace riskd::database
