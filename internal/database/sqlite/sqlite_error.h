// The one place that turns a SQLite failure into an error value.
#pragma once

#include <sqlite3.h>

#include <string_view>

#include "internal/status/status.h"

namespace riskd::database {

// The text of the connection's latest failure: SQLite's message, and when
// SQLite could not open a file or hit an input/output error (other than
// running out of memory) and recorded a system error number, ": " and that
// number's description in lower case, e.g.
//   "unable to open database file: no such file or directory".
// Its scope is SqliteFailureScope of the connection's extended result code.
// `db` may be null (SQLite could not even allocate a handle). `file` names
// the database file when `db` may not know it yet (a failed open).
Status SqliteError(sqlite3* db, std::string_view file = {});

// How far a failure with this (extended or primary) result code reaches.
// kItem only for codes that refuse the values of the statement at hand: a
// constraint (CHECK, NOT NULL, a trigger's RAISE, ...), a text or blob too
// big, a datatype mismatch, a parameter out of range. Every other code, and
// any code not known here, is kShared: the store, the file system or the
// process is the problem, and the same statement may succeed later.
FailureScope SqliteFailureScope(int result_code);

}  // namespace riskd::database
