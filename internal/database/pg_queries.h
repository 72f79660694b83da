// The statement texts of the PostgreSQL store. Values are never part of
// them: every value is a $n parameter.
//
// They keep to what the distributed SQL engines that speak PostgreSQL's
// protocol accept (tables hash-partitioned on user_id): one table keyed by
// user_id, INSERT ... ON CONFLICT, no advisory locks, no server-side
// functions, no sequences.
#pragma once

#include <string>

namespace riskd::database {

// user_id is bytea: an id may hold a NUL byte, which text cannot. The times
// hold the answer the read-back rule gives for the event's timestamp
// (time_answer.h), always ASCII. The primary key is what makes a user one
// row, and what ON CONFLICT finds it by.
inline constexpr char kPgCreateUsersTable[] =
    "CREATE TABLE IF NOT EXISTS users ("
    "user_id bytea PRIMARY KEY, "
    "first_added text NOT NULL, "
    "last_update text NOT NULL, "
    "risk_level bigint NOT NULL)";

// The upsert of `rows` events of distinct users, parameters ($3k+1 id,
// $3k+2 time, $3k+3 level) per event. An update keeps first_added. Each
// row comes back with whether it was inserted: a row the statement
// inserted has no xmax yet, one it updated has the statement's own
// transaction as xmax (this column is PostgreSQL's; an engine without it
// needs its own test of "inserted").
std::string PgUpsertUsers(int rows);

// Existence and row in one statement: no row means no such user.
inline constexpr char kPgSelectUserName[] = "riskd_select_user";
inline constexpr char kPgSelectUser[] =
    "SELECT first_added, last_update, risk_level FROM users WHERE user_id = $1";

}  // namespace riskd::database
