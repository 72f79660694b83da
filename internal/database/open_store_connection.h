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
// runs: the journal stays SQLite's default rollback journal.
Result<Connection> OpenStoreConnection(const std::string& path);

}  // namespace riskd::database
