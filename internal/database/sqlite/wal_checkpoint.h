// How the log of a store in WAL is kept short.
#pragma once

#include <sqlite3.h>

namespace riskd::database {

// SQLite's own automatic checkpoint, after a COMMIT that leaves 1000 pages
// or more in the log, waits for no reader: one whose snapshot predates that
// COMMIT keeps it from copying the whole log, and only a log copied whole
// starts again from its beginning. Readers that never pause (an I/O thread
// keeps one snapshot per turn of its loop) then keep it growing: groups of
// random users took the -wal file to 214 MiB over 1,000,000 events
// (bench/store/commit_lock_bench with "random wal").
//
// Installed in place of SQLite's: past kWalCheckpointPages the same
// checkpoint; past kWalRestartPages one that waits up to kWalReaderWaitMs
// for the readers of older snapshots (each ends its snapshot within a
// turn), so that the next COMMIT writes the log from its start. A reader
// that holds a snapshot for longer (another process) costs each COMMIT that
// wait, and the log grows as it would have.
//
// REQUIRES: `db` is a connection of a file in WAL whose busy timeout is
// kBusyTimeoutMs whenever it commits (the wait sets it back to that).
void KeepWalShort(sqlite3* db);

inline constexpr int kWalCheckpointPages = 1000;  // SQLite's default
inline constexpr int kWalRestartPages = 4000;     // 16 MiB of 4 KiB pages
inline constexpr int kWalReaderWaitMs = 20;

}  // namespace riskd::database
