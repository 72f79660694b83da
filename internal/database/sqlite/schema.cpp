#include "internal/database/sqlite/schema.h"

#include <string_view>

#include "internal/database/sqlite/positions.h"
#include "internal/database/sqlite/queries.h"
#include "internal/logs/logger.h"

namespace riskd::database {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/database";
using logs::LogLevel;

Status RunOnce(CachedConnection& connection, const char* sql) {
  Result<Connection*> opened = connection.Get();
  if (!opened.ok()) return opened.status();
  return opened.value()->Exec(sql);
}

// Without the index both reads scan the whole table; with it they are a
// lookup. Equal keys sit in rowid order, so the earliest row stays first.
void createUserIdIndex(CachedConnection& connection) {
  if (Status status = RunOnce(connection, kCreateUserIdIndex); !status.ok()) {
    LOG_MESSAGE(
        LogLevel::kWarning,
        "There was an issue creating the index on users (user_id). The error was: ", status);
  }
}

// A file without users is new: it gets its positions table in the same
// transaction, so that it never looks like a file of a riskd that kept no
// positions (which would take the group's committed offsets for its own).
// A file that has users keeps its tables as they are; its positions are
// made when it takes them over (SqlitePositions::Adopt).
Status MakeTables(CachedConnection& connection) {
  const Result<bool> had_users = TableExists(connection, "users");
  if (!had_users.ok()) return had_users.status();
  if (had_users.value()) return RunOnce(connection, kCreateUsersTable);
  if (Status begun = RunOnce(connection, "BEGIN IMMEDIATE"); !begun.ok()) return begun;
  Status status = RunOnce(connection, kCreateUsersTable);
  if (status.ok()) status = RunOnce(connection, kCreatePositionsTable);
  if (status.ok()) status = RunOnce(connection, "COMMIT");
  if (!status.ok()) (void)RunOnce(connection, "ROLLBACK");
  return status;
}

}  // namespace

void createUsersTableIfNotExist(CachedConnection& connection) {
  if (!MakeTables(connection).ok()) {
    LOG_MESSAGE(LogLevel::kError, "There was an issue creating the users table.");
    return;
  }
  createUserIdIndex(connection);
}

void createPositionsTableIfNotExist(CachedConnection& connection) {
  if (Status status = RunOnce(connection, kCreatePositionsTable); !status.ok()) {
    LOG_MESSAGE(LogLevel::kError,
                "There was an issue creating the positions table. The error was: ", status);
  }
}

}  // namespace riskd::database
