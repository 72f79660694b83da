#include "internal/database/open_store_connection.h"

#include <sqlite3.h>

#include "internal/database/journal_mode.h"
#include "internal/database/sqlite_error.h"
#include "internal/database/wal_checkpoint.h"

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
  if (Status status = connection.Exec("PRAGMA locking_mode = NORMAL"); !status.ok()) return status;
  const Result<std::string> journal = ReadJournalMode(connection);
  if (!journal.ok()) return journal.status();
  // With the rollback journal, NORMAL still syncs the journal and the file
  // before a COMMIT returns. In WAL it does not sync the log at COMMIT, and
  // the writer stores a group's Kafka offsets right after its COMMIT: a
  // power loss then would lose events whose offsets are committed. FULL
  // syncs the log at every COMMIT. It costs readers nothing (they write
  // nothing, but for a checkpoint when the last connection closes).
  const bool wal = journal.value() == "wal";
  const char* synchronous = wal ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL";
  if (Status status = connection.Exec(synchronous); !status.ok()) return status;
  // Only a connection that commits ever runs it: the writer's.
  if (wal) KeepWalShort(connection.get());
  return opened;
}

}  // namespace riskd::database
