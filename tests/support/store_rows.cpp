/*
 * Reads and prepares riskd's database file from outside through the SQLite C API. Each call opens
 * its own connection and closes it on return, so no lock or old snapshot lasts from one poll to
 * the next. The row lookups share SelectRows, and a file that cannot be opened or a statement that
 * cannot be prepared gives an empty result there, which lets WaitForLevel poll before the store
 * exists.
 */
#include "tests/support/store_rows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>

#include "tests/support/wait_until.h"

namespace riskd::testing {
namespace {

using Db = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using Stmt = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

Db OpenReadOnly(const std::string& path, int busy_timeout_ms = 10000) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  // Takes the handle before rc is checked, since SQLite usually hands one out even when the open
  // fails, and it still has to be closed.
  Db owner(db, sqlite3_close);
  if (rc != SQLITE_OK) return Db(nullptr, sqlite3_close);
  sqlite3_busy_timeout(db, busy_timeout_ms);
  return owner;
}

Stmt Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  return Stmt(stmt, sqlite3_finalize);
}

// A NULL column gives an empty string, the same as an empty text. The length comes from
// sqlite3_column_bytes, so a NUL inside the text does not cut it short.
std::string Text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(stmt, column)))
              : std::string();
}

}  // namespace

namespace {

// The rows `select` yields (user_id, first_added, last_update, risk_level)
// with `param` bound to ?1.
std::vector<StoredRow> SelectRows(const std::string& db_path, const std::string& select,
                                  const std::string& param) {
  std::vector<StoredRow> rows;
  Db db = OpenReadOnly(db_path);
  if (!db) return rows;
  // Declared after db so that it is destroyed first: sqlite3_close refuses to close a connection
  // that still has an unfinalized statement.
  Stmt stmt = Prepare(db.get(), select);
  if (!stmt) return rows;
  sqlite3_bind_text(stmt.get(), 1, param.data(), static_cast<int>(param.size()), SQLITE_TRANSIENT);
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    rows.push_back({Text(stmt.get(), 0), Text(stmt.get(), 1), Text(stmt.get(), 2),
                    sqlite3_column_int64(stmt.get(), 3)});
  }
  return rows;
}

}  // namespace

std::vector<StoredRow> UserRows(const std::string& db_path, const std::string& user_id) {
  return SelectRows(db_path,
                    "SELECT user_id, first_added, last_update, risk_level FROM users "
                    "WHERE user_id = ?1 ORDER BY rowid",
                    user_id);
}

std::vector<StoredRow> UserRows(const RiskdProcess& riskd, const std::string& user_id) {
  return UserRows(riskd.Path("data/local.db"), user_id);
}

bool WaitForLevel(const RiskdProcess& riskd, const std::string& user_id, int64_t level,
                  std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        // No file, no table and no row all read as zero rows and keep the wait going. So do two
        // rows for the user, even when both are at the level.
        const std::vector<StoredRow> rows = UserRows(riskd, user_id);
        return rows.size() == 1 && rows[0].risk_level == level;
      },
      timeout);
}

std::map<std::string, std::vector<StoredRow>> RowsBySuffix(const std::string& db_path,
                                                           const std::string& suffix) {
  std::map<std::string, std::vector<StoredRow>> by_user;
  // substr rather than LIKE: ids may hold % or _.
  for (StoredRow& row : SelectRows(db_path,
                                   "SELECT user_id, first_added, last_update, risk_level FROM "
                                   "users WHERE substr(user_id, -length(?1)) = ?1 ORDER BY rowid",
                                   suffix)) {
    // The rows arrive in rowid order over all users, and appending keeps that order within each
    // user. The map key is looked up before push_back moves the row's strings away.
    by_user[row.user_id].push_back(std::move(row));
  }
  return by_user;
}

std::optional<int64_t> QueryInteger(const std::string& db_path, const std::string& sql,
                                    const std::string& param) {
  Db db = OpenReadOnly(db_path);
  if (!db) return std::nullopt;
  Stmt stmt = Prepare(db.get(), sql);
  if (!stmt) return std::nullopt;
  // Binding to a statement without parameters would be a range error, so param is ignored there.
  if (sqlite3_bind_parameter_count(stmt.get()) > 0) {
    sqlite3_bind_text(stmt.get(), 1, param.data(), static_cast<int>(param.size()),
                      SQLITE_TRANSIENT);
  }
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
  // A NULL reads as 0, not nullopt: max() over an empty table still yields one row, holding NULL.
  return sqlite3_column_int64(stmt.get(), 0);
}

bool ReadersLockedOut(const std::string& db_path) {
  // A timeout of 0 makes SQLite report a lock at once instead of waiting up to 10 seconds for it
  // to clear.
  Db db = OpenReadOnly(db_path, 0);
  if (!db) return false;
  // Every database has sqlite_master, even an empty one, so the query tests the lock and does not
  // depend on riskd's tables.
  Stmt stmt = Prepare(db.get(), "SELECT count(*) FROM sqlite_master");
  // Preparing reads the schema, so a lock may refuse it already.
  const int rc = stmt ? sqlite3_step(stmt.get()) : sqlite3_errcode(db.get());
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

void ExecSql(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  const int opened =
      sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Db owner(db, sqlite3_close);
  ASSERT_EQ(opened, SQLITE_OK) << db_path << ": " << sqlite3_errmsg(db);
  sqlite3_busy_timeout(db, 10000);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
  // sqlite3_exec allocates the message with SQLite's own allocator, so it must be released with
  // sqlite3_free, which accepts null.
  sqlite3_free(error);
}

// SQLite gives one row for each problem, joined here by newlines. A failure to open or prepare
// returns its own message, so comparing the result with "ok" covers those cases too.
std::string IntegrityCheck(const std::string& db_path) {
  Db db = OpenReadOnly(db_path);
  if (!db) return "cannot open " + db_path;
  Stmt stmt = Prepare(db.get(), "PRAGMA integrity_check");
  if (!stmt) return sqlite3_errmsg(db.get());
  std::string result;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW)
    result += (result.empty() ? "" : "\n") + Text(stmt.get(), 0);
  return result;
}

}  // namespace riskd::testing
