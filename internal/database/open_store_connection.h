// How every connection to the store's file is opened and set up.
#pragma once

#include <string>

#include "internal/database/connection.h"
#include "internal/status/status.h"

namespace riskd::database {

// The store's file, relative to the working directory. The directory is
// never created: it must exist and be writable (the rollback journal lives
// beside the file).
inline constexpr char kDatabasePath[] = "./data/local.db";

// How long a statement waits for another connection's lock before failing
// with "database is locked".
inline constexpr int kBusyTimeoutMs = 5000;

// Opens `path` (created when missing) read-write in serialized mode, sets the
// busy timeout, then locking_mode and synchronous to NORMAL. No other pragma
// runs: the journal stays SQLite's default rollback journal. Setting
// synchronous needs the file's read lock, so the set-up itself waits up to
// `busy_timeout_ms` while another connection keeps readers out; 0 for a
// caller that must not wait (it then fails with "database is locked").
Result<Connection> OpenStoreConnection(const std::string& path,
                                       int busy_timeout_ms = kBusyTimeoutMs);

}  // namespace riskd::database
