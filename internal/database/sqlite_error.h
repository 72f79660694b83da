// The one place that turns a SQLite failure into an error value.
#pragma once

#include <sqlite3.h>

#include "internal/status/status.h"

namespace riskd::database {

// The text of the connection's latest failure: SQLite's message, and when
// SQLite could not open the file or hit an input/output error (other than
// running out of memory) and recorded a system error number, ": " and that
// number's description in lower case, e.g.
//   "unable to open database file: no such file or directory".
// `db` may be null (SQLite could not even allocate a handle).
Status SqliteError(sqlite3* db);

}  // namespace riskd::database
