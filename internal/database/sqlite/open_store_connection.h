// How every connection to the store's file is opened and set up.
#pragma once

#include <string>

#include "internal/database/sqlite/connection.h"
#include "internal/status/status.h"

namespace riskd::database {

// The store's file, relative to the working directory. The directory is
// never created: it must exist and be writable (the rollback journal, or the
// -wal and -shm files in WAL, live beside the file).
inline constexpr char kDatabasePath[] = "./data/local.db";

// How long a statement waits for another connection's lock before failing
// with "database is locked".
inline constexpr int kBusyTimeoutMs = 5000;

// Opens `path` (created when missing) read-write in multi-thread mode (the
// connection has no mutex of its own: one thread at a time may use it), sets the
// busy timeout and locking_mode NORMAL, reads the file's journal mode, and
// sets synchronous: NORMAL with the rollback journal, FULL in WAL, so that a
// COMMIT that returned is on disk in either (journal_mode.h); in WAL it also
// takes over the checkpoints after a COMMIT (wal_checkpoint.h). The journal
// mode itself is left as the file has it: it is chosen once at start-up
// (ConnectDatabase). Reading the mode needs the file's read lock, so the
// set-up itself waits up to `busy_timeout_ms` while another connection
// keeps readers out; 0 for a caller that must not wait (it then fails with
// "database is locked").
Result<Connection> OpenStoreConnection(const std::string& path,
                                       int busy_timeout_ms = kBusyTimeoutMs);

}  // namespace riskd::database
