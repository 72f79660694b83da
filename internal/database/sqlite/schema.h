// Creating the store's table and index at start-up.
#pragma once

#include "internal/database/sqlite/cached_connection.h"

namespace riskd::database {

// Runs the schema statement on `connection` (opening it, and creating the
// file, when needed), outside any transaction; on failure logs "There was an
// issue creating the users table." at error and returns. Then makes sure
// users(user_id) is indexed; a failure there is logged at warning and
// changes nothing else. Never run again before the next start.
// A new file (no users) gets its positions table with it, in one
// transaction; a file that has users is left as it is.
void createUsersTableIfNotExist(CachedConnection& connection);

// Makes the positions table when missing; a failure is logged at error.
// For a file whose table went missing while riskd ran.
void createPositionsTableIfNotExist(CachedConnection& connection);

}  // namespace riskd::database
