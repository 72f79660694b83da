// The statement texts of the PostgreSQL store. Values are never part of
// them: every value is a $n parameter.
//
// They keep to what the distributed SQL engines that speak PostgreSQL's
// protocol accept (tables hash-partitioned on user_key): tables keyed by
// one column, INSERT ... ON CONFLICT, SELECT ... FOR SHARE, no advisory
// locks, no server-side functions of our own, no sequences.
#pragma once

#include <string>

namespace riskd::database {

// user_key is the SHA-256 of user_id (user_key.h): the primary key, what
// makes a user one row and what ON CONFLICT and reads find it by. A key on
// user_id itself would refuse ids longer than a B-tree entry (about 2.7 kB
// after compression). user_id is bytea: an id may hold a NUL byte, which
// text cannot. The times hold the answer the read-back rule gives for the
// event's timestamp (time_answer.h), always ASCII.
inline constexpr char kPgCreateUsersTable[] =
    "CREATE TABLE IF NOT EXISTS users ("
    "user_key bytea PRIMARY KEY, "
    "user_id bytea NOT NULL, "
    "first_added text NOT NULL, "
    "last_update text NOT NULL, "
    "risk_level bigint NOT NULL)";

// Which Kafka partition's events an instance last claimed the right to
// write (partition_fence.h): each claim adds one to the generation.
// next_offset is where reading of the partition resumes (kPgSetPositions);
// NULL until its first events commit.
inline constexpr char kPgCreateClaimsTable[] =
    "CREATE TABLE IF NOT EXISTS partition_claims ("
    "kafka_partition integer PRIMARY KEY, "
    "generation bigint NOT NULL, "
    "next_offset bigint)";

// Where reading resumes, beside each partition's claim: the next offset to
// read, written in the transaction that applies the events before it and
// checks the claim, so the fence and the position move together.
//
// A store of a riskd that kept no positions has partition_claims without
// next_offset, or (older still) users without partition_claims: the
// schema step then makes the claims with this marker row, which says the
// store has yet to take over the group's committed offsets
// (kPgAdoptPositions). Partition -1 is never a Kafka partition.
inline constexpr char kPgMarkPositionsNotTaken[] =
    "INSERT INTO partition_claims (kafka_partition, generation) VALUES (-1, 0) "
    "ON CONFLICT DO NOTHING";
inline constexpr char kPgAddPositions[] =
    "ALTER TABLE partition_claims ADD COLUMN IF NOT EXISTS next_offset bigint";

// What the consumer needs to know before reading positions, in one round
// trip: users exists, partition_claims exists, it has next_offset.
inline constexpr char kPgPositionsState[] =
    "SELECT to_regclass('users') IS NOT NULL, to_regclass('partition_claims') IS NOT NULL, "
    "EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('partition_claims') "
    "AND attname = 'next_offset' AND NOT attisdropped)";
// With the table there: the marker row, "t" or "f".
inline constexpr char kPgPositionsNotTaken[] =
    "SELECT EXISTS (SELECT 1 FROM partition_claims WHERE kafka_partition = -1)";
inline constexpr char kPgSelectPositions[] =
    "SELECT kafka_partition, next_offset FROM partition_claims "
    "WHERE kafka_partition >= 0 AND next_offset IS NOT NULL ORDER BY kafka_partition";

// Sets the positions of the partitions of $1 to the offsets of $2 (arrays
// of one length). In the transaction that applies the events, after the
// fence has locked the claims.
inline constexpr char kPgSetPositions[] =
    "UPDATE partition_claims SET next_offset = v.next_offset "
    "FROM unnest($1::integer[], $2::bigint[]) AS v(kafka_partition, next_offset) "
    "WHERE partition_claims.kafka_partition = v.kafka_partition";

// The taking over of the group's committed offsets, in one transaction:
// the lock first, then the state looked at again under it (an instance
// that waited finds it done and keeps the positions written since), then
// kPgAddPositions when the column is missing, this ($1 partitions, $2
// offsets; a partition not yet claimed gets generation 0, which its first
// claim makes 1), and the marker row deleted.
inline constexpr char kPgLockClaims[] =
    "LOCK TABLE partition_claims IN SHARE ROW EXCLUSIVE MODE";
inline constexpr char kPgAdoptPositions[] =
    "INSERT INTO partition_claims (kafka_partition, generation, next_offset) "
    "SELECT p, 0, o FROM unnest($1::integer[], $2::bigint[]) AS v(p, o) "
    "ON CONFLICT (kafka_partition) DO UPDATE SET next_offset = excluded.next_offset";
inline constexpr char kPgDropPositionsMarker[] =
    "DELETE FROM partition_claims WHERE kafka_partition = -1";

// What the schema step needs to know, in one round trip, for the tables as
// unqualified names find them (the search path): users exists, it has
// user_key (a table without it has an earlier release's layout),
// partition_claims exists. Each "t" or "f".
inline constexpr char kPgSchemaState[] =
    "SELECT to_regclass('users') IS NOT NULL, "
    "EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('users') "
    "AND attname = 'user_key' AND NOT attisdropped), "
    "to_regclass('partition_claims') IS NOT NULL";

// The migration of an earlier release's users (user_id bytea PRIMARY KEY,
// no user_key), run in this order in one transaction. The lock comes first
// and the layout is looked at again under it: an instance that waited for
// another's migration finds it done. The old primary key's name is the
// server's, quoted by the server.
inline constexpr char kPgLockUsers[] = "LOCK TABLE users IN ACCESS EXCLUSIVE MODE";
// The migration alone runs without the session's statement time-out.
inline constexpr char kPgNoStatementTimeout[] = "SET LOCAL statement_timeout = 0";
inline constexpr char kPgOldPrimaryKey[] =
    "SELECT quote_ident(conname) FROM pg_constraint "
    "WHERE conrelid = to_regclass('users') AND contype = 'p'";
inline constexpr char kPgAddUserKey[] = "ALTER TABLE users ADD COLUMN user_key bytea";
inline constexpr char kPgFillUserKey[] = "UPDATE users SET user_key = sha256(user_id)";
// "ALTER TABLE users " + "DROP CONSTRAINT <old key>, " (when there is one)
// + this.
inline constexpr char kPgKeyByUserKey[] = "ADD PRIMARY KEY (user_key)";

// The upsert of `rows` events of distinct users, parameters ($4k+1 key,
// $4k+2 id, $4k+3 time, $4k+4 level) per event. An update keeps first_added
// and user_id. Each row comes back with its key and whether it was
// inserted: a row the statement inserted has no xmax yet, one it updated
// has the statement's own transaction as xmax (this column is PostgreSQL's;
// an engine without it needs its own test of "inserted").
std::string PgUpsertUsers(int rows);

// Existence and row in one statement: no row means no such user. The id is
// compared too, so the answer is exactly the stored id's.
inline constexpr char kPgSelectUserName[] = "riskd_select_user";
inline constexpr char kPgSelectUser[] =
    "SELECT first_added, last_update, risk_level FROM users "
    "WHERE user_key = $1 AND user_id = $2";

// The rows of a batch of users in one statement: $1 is the array of their
// keys (bytea[], sent as its text form). Each row comes back with its id in
// hex, so that the caller answers each id asked only with the row stored
// for exactly that id.
inline constexpr char kPgSelectUsersName[] = "riskd_select_users";
inline constexpr char kPgSelectUsers[] =
    "SELECT encode(user_id, 'hex'), first_added, last_update, risk_level FROM users "
    "WHERE user_key = ANY($1::bytea[])";

// Claims the partitions of $1 (an integer array, ascending, so two
// instances claiming at once lock the rows in one order): each row's
// generation grows by one, or starts at 1. The update waits for every
// transaction that holds the row FOR SHARE (kPgFenceClaims).
inline constexpr char kPgClaimPartitions[] =
    "INSERT INTO partition_claims (kafka_partition, generation) "
    "SELECT p, 1 FROM unnest($1::integer[]) AS p "
    "ON CONFLICT (kafka_partition) DO UPDATE SET generation = partition_claims.generation + 1 "
    "RETURNING kafka_partition, generation";

// The claims of the partitions of $1, locked until the transaction ends so
// that no claim can land between this look and the COMMIT. Locked in
// ascending order, as claims lock them: a claim and a check never wait for
// each other both ways.
inline constexpr char kPgFenceClaims[] =
    "SELECT kafka_partition, generation FROM partition_claims "
    "WHERE kafka_partition = ANY($1::integer[]) ORDER BY kafka_partition FOR SHARE";

}  // namespace riskd::database
