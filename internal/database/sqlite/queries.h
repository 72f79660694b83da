// The statement texts of the store. Values are never part of them: every
// value is bound to a "?" parameter.
#pragma once

namespace riskd::database {

// Exactly as it has always been run, so files made by any earlier version
// are recognised unchanged.
inline constexpr char kCreateUsersTable[] =
    "\n\t\tCREATE TABLE IF NOT EXISTS users (\n\t\t    user_id TEXT NOT NULL, \n\t\t    "
    "first_added DATETIME NOT NULL, \n\t\t    last_update DATETIME NOT NULL, \n\t\t    "
    "risk_level INT NOT NULL\n\t\t);\n\t";

// Where reading resumes, per Kafka partition: the next offset to read,
// written in the transaction that applies the events before it, so the
// file says itself what it holds. A file made by a riskd that kept no
// positions has users and no such table.
inline constexpr char kCreatePositionsTable[] =
    "CREATE TABLE IF NOT EXISTS positions ("
    "kafka_partition INTEGER PRIMARY KEY, next_offset INTEGER NOT NULL)";
inline constexpr char kSetPosition[] =
    "INSERT INTO positions (kafka_partition, next_offset) VALUES (?, ?) "
    "ON CONFLICT (kafka_partition) DO UPDATE SET next_offset = excluded.next_offset";
inline constexpr char kSelectPositions[] =
    "SELECT kafka_partition, next_offset FROM positions ORDER BY kafka_partition";
inline constexpr char kTableExists[] =
    "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?";

// Non-unique: files may already hold several rows for one user.
inline constexpr char kCreateUserIdIndex[] =
    "CREATE INDEX IF NOT EXISTS users_user_id ON users (user_id)";

// The existence test: the selection of a user's rows, wrapped into a
// statement that yields their number.
inline constexpr char kCountUserRows[] =
    "SELECT COUNT(*) FROM (SELECT user_id FROM users WHERE user_id = ?)";

// The earliest-inserted row of a user. The index keeps equal keys in rowid
// order, so the ORDER BY costs no sort; it makes the order a guarantee rather
// than a consequence of the query plan.
inline constexpr char kSelectUser[] =
    "SELECT user_id, first_added, last_update, risk_level FROM users WHERE user_id = ? "
    "ORDER BY rowid LIMIT 1";

// Around the existence test and the read of one request: the file's read
// lock is then taken once for both, and both see the same state.
inline constexpr char kBeginRead[] = "BEGIN";
inline constexpr char kEndRead[] = "COMMIT";
// Reads nothing, but cannot run without the file's read lock, which the
// transaction around it then keeps.
inline constexpr char kTakeReadLock[] = "SELECT 1 FROM users LIMIT 0";

inline constexpr char kInsertUser[] =
    "INSERT INTO users (user_id, first_added, last_update, risk_level) VALUES (?, ?, ?, ?)";

inline constexpr char kUpdateUser[] =
    "UPDATE users SET last_update = ?, risk_level = ? WHERE user_id = ?";

// The same change as kUpdateUser, for a group's update-first pass only.
// Through a non-unique index an UPDATE may change several rows, so under
// the default conflict action (ABORT) SQLite opens a statement journal for
// it inside the group's transaction and copies into it every page the
// statement touches first: a sixth of the statement's instructions. FAIL
// needs none, and nothing here relies on undoing part of a statement: the
// only constraints are the NOT NULLs of values that are never NULL (checked
// before any row changes), and any failure of this pass rolls the whole
// group back and applies it again with kUpdateUser, whose text the
// failure records name.
inline constexpr char kUpdateUserInGroup[] =
    "UPDATE OR FAIL users SET last_update = ?, risk_level = ? WHERE user_id = ?";

// The same for a user whose one row the writer remembers (user_rowids.h):
// found by rowid, and changed only while it still belongs to the user.
inline constexpr char kUpdateUserRow[] =
    "UPDATE OR FAIL users SET last_update = ?, risk_level = ? WHERE rowid = ? AND user_id = ?";

// The row of a user known to have exactly one.
inline constexpr char kSelectUserRowid[] = "SELECT rowid FROM users WHERE user_id = ? LIMIT 1";

// Changes when another connection has committed to the file since this
// one last looked; the connection's own commits leave it as it is.
inline constexpr char kDataVersion[] = "PRAGMA data_version";

}  // namespace riskd::database
