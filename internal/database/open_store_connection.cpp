#include "internal/database/open_store_connection.h"

#include <sqlite3.h>

#include "internal/database/sqlite_error.h"

namespace riskd::database {

Result<Connection> OpenStoreConnection(const std::string& path, int busy_timeout_ms) {
  // Connections are used by several threads over their life (and SQLite's
  // own state is shared); a build without mutexes is not safe for that.
  if (sqlite3_threadsafe() == 0) {
    return Status::Error("sqlite library was not compiled for thread-safe operation");
  }
  constexpr int kFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
  Result<Connection> opened = Connection::Open(path, kFlags);
  if (!opened.ok()) return opened;
  Connection& connection = opened.value();
  if (Status status = connection.SetBusyTimeout(busy_timeout_ms); !status.ok()) return status;
  for (const char* pragma : {"PRAGMA locking_mode = NORMAL", "PRAGMA synchronous = NORMAL"}) {
    if (Status status = connection.Exec(pragma); !status.ok()) return status;
  }
  return opened;
}

}  // namespace riskd::database
