// Whether riskd's connections each get a PostgreSQL server session of their
// own, as the store needs: the partition fence's claims and locks, the
// session limits and the read side's prepared statements all live in the
// server session. A pooler that shares server sessions between client
// connections (PgBouncer's pool_mode = transaction or statement) breaks
// each of them unseen, so riskd refuses it at start.
#pragma once

#include <string>

#include "internal/status/status.h"

namespace riskd::database {

// Opens two connections to `conninfo` and asks each, in turn, for its
// server session's backend pid, a few times over. Directly or through a
// session pooler two open connections never share a backend; a pooler that
// hands a server session back after each transaction gives the second
// connection the one the first just left (PgBouncer reuses the last
// released first). Ok: no session was seen shared. A failure to connect or
// to ask is returned as it is.
Result<bool> ServerSessionsShared(const std::string& conninfo);

// The fatal record's text when they are shared: the cause and the fix.
std::string SharedServerSessionsText();

}  // namespace riskd::database
