#include "internal/database/sqlite/schema.h"

#include <string_view>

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

}  // namespace

void createUsersTableIfNotExist(CachedConnection& connection) {
  if (!RunOnce(connection, kCreateUsersTable).ok()) {
    LOG_MESSAGE(LogLevel::kError, "There was an issue creating the users table.");
    return;
  }
  createUserIdIndex(connection);
}

}  // namespace riskd::database
