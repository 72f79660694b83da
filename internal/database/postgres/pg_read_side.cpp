#include "internal/database/postgres/pg_read_side.h"

#include <charconv>
#include <string_view>
#include <unordered_map>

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

std::string_view Text(const PGresult* result, int row, int column) {
  return std::string_view(PQgetvalue(result, row, column),
                          static_cast<size_t>(PQgetlength(result, row, column)));
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xf];
  }
  return hex;
}

// The user of `id` from `row` of a result whose columns start with
// first_added, last_update and risk_level at `first`.
Result<structs::User> UserFromRow(const PGresult* rows, int row, int first,
                                  const std::string& id) {
  structs::User user;
  user.UserID = id;
  user.FirstAdded = Text(rows, row, first);
  user.LastUpdate = Text(rows, row, first + 1);
  const std::string_view level = Text(rows, row, first + 2);
  const auto parsed = std::from_chars(level.data(), level.data() + level.size(), user.RiskLevel);
  if (parsed.ec != std::errc() || parsed.ptr != level.data() + level.size()) {
    return Status::Error("risk_level is not a 64-bit integer: " + std::string(level));
  }
  return user;
}

// The text form of a bytea[] of `keys`, each in hex: the one parameter of
// the batch read, whatever bytes the keys hold.
Result<std::string> KeyArray(std::span<const std::string> user_ids) {
  std::string array = "{";
  for (const std::string& id : user_ids) {
    Result<std::string> key = UserKey(id);
    if (!key.ok()) return key.status();
    if (array.size() > 1) array += ',';
    array += "\"\\\\x";
    array += Hex(key.value());
    array += '"';
  }
  array += '}';
  return array;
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
  // The key array's type comes from the statement's own cast.
  if (Status prepared = connection->PrepareBy(kPgSelectUsersName, kPgSelectUsers, PgParams(),
                                              deadline);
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

Result<ReadEngine::Found> PgReadSide::Read(PgConnection& connection,
                                          std::span<const std::string> user_ids,
                                          PgConnection::Clock::time_point deadline) {
  Found found;
  found.reserve(user_ids.size());
  if (user_ids.size() == 1) {
    const std::string& user_id = user_ids.front();
    Result<std::string> key = UserKey(user_id);
    if (!key.ok()) return key.status();
    PgParams params;
    params.AddBytes(key.value());
    params.AddBytes(user_id);
    Result<PgResult> result = connection.ExecPreparedBy(kPgSelectUserName, params, 0, deadline);
    if (!result.ok()) return result.status();
    const PGresult* rows = result.value().get();
    if (PQntuples(rows) == 0) {
      found.emplace_back();
      return found;
    }
    Result<structs::User> user = UserFromRow(rows, 0, 0, user_id);
    if (!user.ok()) return user.status();
    found.emplace_back(std::move(user.value()));
    return found;
  }
  Result<std::string> keys = KeyArray(user_ids);
  if (!keys.ok()) return keys.status();
  PgParams params;
  params.AddText(keys.value());
  Result<PgResult> result = connection.ExecPreparedBy(kPgSelectUsersName, params, 0, deadline);
  if (!result.ok()) return result.status();
  const PGresult* rows = result.value().get();
  // A row answers only the id stored in it: an id whose key collides with
  // another's finds no row of its own.
  std::unordered_map<std::string_view, int> row_of_id;
  for (int row = 0; row < PQntuples(rows); ++row) row_of_id.emplace(Text(rows, row, 0), row);
  for (const std::string& user_id : user_ids) {
    const auto row = row_of_id.find(Hex(user_id));
    if (row == row_of_id.end()) {
      found.emplace_back();
      continue;
    }
    Result<structs::User> user = UserFromRow(rows, row->second, 1, user_id);
    if (!user.ok()) return user.status();
    found.emplace_back(std::move(user.value()));
  }
  return found;
}

Result<ReadEngine::Found> PgReadSide::FindUsers(std::span<const std::string> user_ids) {
  if (user_ids.empty()) return Found();
  Result<Found> found = Found();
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
    found = Read(*taken.value(), user_ids, deadline);
    const bool cut = taken.value()->Broken();
    GiveBack(std::move(taken.value()));
    if (found.ok() || !(reused && cut) || PgConnection::Clock::now() >= deadline) break;
  }
  if (!found.ok()) {
    if (user_ids.size() == 1) {
      LOG_MESSAGE(LogLevel::kError, "There was an error while retrieving user ", user_ids.front(),
                  " from the database. The error was: ", found.status());
    } else {
      LOG_MESSAGE(LogLevel::kError, "There was an error while retrieving ", user_ids.size(),
                  " users from the database. The error was: ", found.status());
    }
  }
  return found;
}

}  // namespace riskd::database
