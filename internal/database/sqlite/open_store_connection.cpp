#include "internal/database/sqlite/open_store_connection.h"

#include <sqlite3.h>

#include "internal/database/sqlite/journal_mode.h"
#include "internal/database/sqlite/sqlite_error.h"
#include "internal/database/sqlite/wal_checkpoint.h"

namespace riskd::database {

Result<Connection> OpenStoreConnection(const std::string& path, int busy_timeout_ms) {
  // Several threads use SQLite at once, each on connections of its own, and
  // SQLite's own state (its allocator, the file's locks) is shared between
  // them; a build without mutexes is not safe for that.
  if (sqlite3_threadsafe() == 0) {
    return Status::Error("sqlite library was not compiled for thread-safe operation");
  }
  // A connection is only ever used by one thread at a time: the writer's by
  // the writer thread (after the main thread made the table, before the
  // writer started), a reader's by the one thread it belongs to. So the
  // connection's own mutex, which every call would take (twice per
  // statement, and a few times per bind), guards nothing; without it a
  // request costs a twentieth less.
  constexpr int kFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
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
