// Connection: the one owner of a sqlite3 handle.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "internal/status/status.h"

namespace riskd::database {

// Move-only; closing happens in the destructor. A connection is used by one
// thread at a time (the store never shares one between threads).
class Connection {
 public:
  // Opens `path` with `flags` (sqlite3_open_v2) and the default VFS.
  static Result<Connection> Open(const std::string& path, int flags);

  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs statements that return no rows (pragmas); for anything run more
  // than once, prepare a Statement instead.
  Status Exec(const char* sql);

  // How long a statement that finds the file locked retries before it
  // fails with "database is locked".
  Status SetBusyTimeout(int milliseconds);

  // True between BEGIN and the end of that transaction. SQLite may end a
  // transaction on its own after some failures; this tells.
  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

  // Rows changed by the last INSERT, UPDATE or DELETE that completed (rows
  // changed by triggers not counted).
  int64_t Changes() const { return sqlite3_changes64(db_); }

  // The rowid of the row the last successful INSERT added.
  int64_t LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

  sqlite3* get() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace riskd::database
