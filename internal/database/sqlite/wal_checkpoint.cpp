#include "internal/database/sqlite/wal_checkpoint.h"

#include "internal/database/sqlite/open_store_connection.h"

namespace riskd::database {
namespace {

// Runs in the writer's COMMIT once it is durable: a checkpoint that fails
// (busy, as a rule) must not fail the COMMIT, so SQLITE_OK in every case.
int CheckpointAfterCommit(void*, sqlite3* db, const char* schema, int pages_in_log) {
  if (pages_in_log < kWalCheckpointPages) return SQLITE_OK;
  if (pages_in_log < kWalRestartPages) {
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  sqlite3_busy_timeout(db, kWalReaderWaitMs);
  (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return SQLITE_OK;
}

}  // namespace

void KeepWalShort(sqlite3* db) { sqlite3_wal_hook(db, CheckpointAfterCommit, nullptr); }

}  // namespace riskd::database
