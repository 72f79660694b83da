// JournalMode: how ./data/local.db keeps a transaction until it is in the
// file: SQLite's rollback journal (the default, one file between
// transactions) or its write-ahead log (opt-in `sqlite_journal_mode: wal`:
// readers never wait for the writer, at the price of the -wal and -shm
// files beside the store).
#pragma once

#include <string>
#include <string_view>

#include "internal/database/sqlite/connection.h"
#include "internal/status/status.h"

namespace riskd::database {

enum class JournalMode { kRollback, kWal };

// The mode `sqlite_journal_mode` names: no value or "delete" the rollback
// journal, "wal" the write-ahead log (letter case aside, as SQLite reads
// them). Anything else is an error that names the key and what it accepts.
Result<JournalMode> ParseJournalMode(std::string_view text);

// The journal mode `connection`'s file is in, as SQLite names it ("delete",
// "wal", ...). Reading it takes the file's read lock for a moment, like any
// read (a file in WAL is known by its header).
Result<std::string> ReadJournalMode(Connection& connection);

// Brings the file to `wanted`: true when it had to be switched, false when
// it was there already. SQLite answers a switch with the mode it is in
// afterwards, and may keep the old one without an error (a file system that
// cannot map the -shm file, an in-memory database); that answer is an error
// here, never taken as done. Leaving WAL needs the file to itself: it
// fails with "database is locked" while another connection has it open.
Result<bool> SwitchJournalMode(Connection& connection, JournalMode wanted);

}  // namespace riskd::database
