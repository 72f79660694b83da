// The shared PostgreSQL store's tables: looked up first, made only when
// missing, and an earlier release's `users` migrated in place.
//
// With both tables present the schema step reads the catalog and changes
// nothing, so the role needs only CONNECT, USAGE on the schema and SELECT,
// INSERT, UPDATE on users and partition_claims. Making a table needs CREATE
// on the schema; the migration needs the ownership of users.
#pragma once

#include "internal/database/postgres/pg_connection.h"
#include "internal/status/status.h"

namespace riskd::database {

// Makes users and partition_claims where missing, and migrates a users
// without user_key (user_id bytea PRIMARY KEY) in one transaction: user_key
// added, filled with the SHA-256 of each row's user_id, and made the
// primary key in user_id's place; every row kept. Several instances may run
// it at once: one migrates, the others wait for its lock and find the new
// layout. The migration's statements are the shutdown's to cancel
// (pg_interrupt.h): the transaction then rolls back, the table as it was.
// Every failure is store-wide (kShared), its text saying what
// stops riskd and, for a table it may not change, what an administrator
// must do.
Status EnsurePgSchema(PgConnection& connection);

}  // namespace riskd::database
