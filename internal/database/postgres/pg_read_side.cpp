#include "internal/database/postgres/pg_read_side.h"

#include <charconv>
#include <string_view>

#include "internal/database/postgres/pg_queries.h"
#include "internal/database/postgres/user_key.h"
#include "internal/logs/logger.h"

namespace riskd::database {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/database";
using logs::LogLevel;

// Idle connections kept beyond this many are closed: enough for the read
// threads of one process.
constexpr size_t kMaxIdle = 16;

std::string_view Text(const PGresult* result, int column) {
  return std::string_view(PQgetvalue(result, 0, column),
                          static_cast<size_t>(PQgetlength(result, 0, column)));
}

}  // namespace

Result<std::unique_ptr<PgConnection>> PgReadSide::Take(bool& reused,
                                                       PgConnection::Clock::time_point deadline) {
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<PgConnection> connection = std::move(idle_.back());
      idle_.pop_back();
      reused = true;
      return connection;
    }
  }
  reused = false;
  Result<PgConnection> opened = PgConnection::OpenBy(
      conninfo_, PgStatementLimits{.statement = kStatementLimit, .lock = kLockLimit}, deadline);
  if (!opened.ok()) return opened.status();
  auto connection = std::make_unique<PgConnection>(std::move(opened.value()));
  PgParams key_and_id_types;
  key_and_id_types.AddBytes("");
  key_and_id_types.AddBytes("");
  if (Status prepared =
          connection->PrepareBy(kPgSelectUserName, kPgSelectUser, key_and_id_types, deadline);
      !prepared.ok()) {
    return prepared;
  }
  return connection;
}

void PgReadSide::GiveBack(std::unique_ptr<PgConnection> connection) {
  if (connection->Broken()) return;
  std::lock_guard lock(idle_mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
}

Result<std::optional<structs::User>> PgReadSide::Read(PgConnection& connection,
                                                      const std::string& user_id,
                                                      PgConnection::Clock::time_point deadline) {
  Result<std::string> key = UserKey(user_id);
  if (!key.ok()) return key.status();
  PgParams params;
  params.AddBytes(key.value());
  params.AddBytes(user_id);
  Result<PgResult> result = connection.ExecPreparedBy(kPgSelectUserName, params, 0, deadline);
  if (!result.ok()) return result.status();
  const PGresult* rows = result.value().get();
  if (PQntuples(rows) == 0) return std::optional<structs::User>();
  structs::User user;
  user.UserID = user_id;
  user.FirstAdded = Text(rows, 0);
  user.LastUpdate = Text(rows, 1);
  const std::string_view level = Text(rows, 2);
  const auto parsed = std::from_chars(level.data(), level.data() + level.size(), user.RiskLevel);
  if (parsed.ec != std::errc() || parsed.ptr != level.data() + level.size()) {
    return Status::Error("risk_level is not a 64-bit integer: " + std::string(level));
  }
  return std::optional<structs::User>(std::move(user));
}

Result<std::optional<structs::User>> PgReadSide::FindUser(const std::string& user_id) {
  Result<std::optional<structs::User>> found = std::optional<structs::User>();
  const auto deadline = PgConnection::Clock::now() + kReadLimit;
  // A kept connection may have been cut while idle (a server restart): such
  // a read is tried once more on a new connection before it counts, within
  // the same limit.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = false;
    Result<std::unique_ptr<PgConnection>> taken = Take(reused, deadline);
    if (!taken.ok()) {
      found = taken.status();
      break;
    }
    found = Read(*taken.value(), user_id, deadline);
    const bool cut = taken.value()->Broken();
    GiveBack(std::move(taken.value()));
    if (found.ok() || !(reused && cut) || PgConnection::Clock::now() >= deadline) break;
  }
  if (!found.ok()) {
    LOG_MESSAGE(LogLevel::kError, "There was an error while retrieving user ", user_id,
                " from the database. The error was: ", found.status());
  }
  return found;
}

}  // namespace riskd::database
