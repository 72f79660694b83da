#include "internal/database/sqlite/read_side.h"

#include <atomic>
#include <memory>
#include <string_view>

#include "internal/database/sqlite/open_store_connection.h"
#include "internal/database/sqlite/queries.h"
#include "internal/database/record_sink.h"
#include "internal/database/sqlite/row_count.h"
#include "internal/database/sqlite/user_row.h"
#include "internal/logs/logger.h"

namespace riskd::database {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/database";
using logs::LogLevel;

std::atomic<uint64_t> next_store_id{1};

// The calling thread's read connection, and which store it belongs to.
struct ThreadReadConnection {
  uint64_t store_id = 0;
  std::unique_ptr<CachedConnection> connection;
};
thread_local ThreadReadConnection thread_read_connection;

// Prepares the single-row read on `connection`. Running it is left to the
// reader of the row, where its failures surface.
Result<Statement*> retrieveQuery(CachedConnection& connection, std::string_view sql) {
  Result<Statement*> prepared = connection.Prepared(sql);
  if (!prepared.ok()) {
    LOG_MESSAGE(LogLevel::kError, "There was an issue while preparing the database query: ", sql,
                ". The error was: ", prepared.status());
  }
  return prepared;
}

// Runs the prepared read with `params` and reads its first row, if any,
// into `user`. Answers whether there was one.
Result<bool> ReadRowIfAny(Statement& statement, std::span<const Param> params,
                          structs::User& user) {
  if (Status bound = statement.Bind(params); !bound.ok()) return bound;
  Result<bool> row = statement.Step();
  if (!row.ok() || !row.value()) return row;
  if (Status read = ReadUserRow(statement, user); !read.ok()) return read;
  return true;
}

// ReadRowIfAny, where no row is a failure.
Status ReadFirstRow(Statement& statement, std::span<const Param> params, structs::User& user) {
  const Result<bool> row = ReadRowIfAny(statement, params, user);
  if (!row.ok()) return row.status();
  if (!row.value()) return Status::Error("sql: no rows in result set");
  return Status();
}

}  // namespace

ReadSide::ReadSide(std::string path) : id_(next_store_id++), path_(std::move(path)) {}

CachedConnection& ReadSide::ThreadConnection() {
  ThreadReadConnection& current = thread_read_connection;
  if (current.store_id != id_ || !current.connection) {
    current.connection = std::make_unique<CachedConnection>(path_);
    current.store_id = id_;
  }
  return *current.connection;
}

Result<bool> ReadSide::UserExists(const std::string& user_id) {
  RecordSink direct(RecordSink::kDirect);
  const Param params[] = {user_id};
  const Result<int64_t> rows = getRowCount(ThreadConnection(), kCountUserRows, params, direct);
  if (!rows.ok()) return rows.status();
  return rows.value() != 0;
}

bool ReadSide::CheckIfUserExists(const std::string& user_id) {
  const Result<bool> exists = UserExists(user_id);
  return exists.ok() && exists.value();
}

Result<structs::User> ReadSide::GetUser(const std::string& user_id) {
  Result<Statement*> prepared = retrieveQuery(ThreadConnection(), kSelectUser);
  if (!prepared.ok()) {
    LOG_MESSAGE(LogLevel::kError, "There was an error while retrieving user ", user_id,
                " from the database. The error was: ", prepared.status());
    return prepared.status();
  }
  Statement& statement = *prepared.value();
  ResetOnExit reset(statement);
  structs::User user;
  const Param params[] = {user_id};
  if (Status read = ReadFirstRow(statement, params, user); !read.ok()) {
    LOG_MESSAGE(LogLevel::kError,
                "There was an error while parsing the returned user result: ", read);
    return read;
  }
  return user;
}

Result<ReadEngine::Found> ReadSide::FindUsers(std::span<const std::string> user_ids) {
  if (user_ids.empty()) return Found();
  if (Result<Found> quick = FindUsersWithoutWaiting(user_ids); quick.ok()) return quick;
  return FindUsersApart(user_ids);
}

Result<ReadEngine::Found> ReadSide::FindUsersApart(std::span<const std::string> user_ids) {
  // The transaction that makes the batch one state needs an open
  // connection; opening it here may wait for the lock, as the first read
  // would anyway.
  if (ThreadConnection().IfOpen() == nullptr) {
    // A connection that could not be opened (the file locked past the busy
    // timeout) fails the batch now, as its first count would have, rather
    // than have that count wait out the timeout a second time.
    if (Result<Connection*> opened = ThreadConnection().Get(); !opened.ok()) {
      RecordSink direct(RecordSink::kDirect);
      STORE_LOG(direct, LogLevel::kError,
                "There was an issue preparing the query for counting rows. The error was: ",
                opened.status());
      return opened.status();
    }
  }
  const bool together = BeginReadTransaction();
  Result<Found> found = Found();
  found.value().reserve(user_ids.size());
  for (const std::string& user_id : user_ids) {
    const Result<bool> exists = UserExists(user_id);  // logs its failure
    if (!exists.ok()) {
      found = exists.status();
      break;
    }
    if (!exists.value()) {
      found.value().emplace_back();
      continue;
    }
    Result<structs::User> user = GetUser(user_id);
    if (!user.ok()) {
      LOG_MESSAGE(LogLevel::kError, "There was an error while retrieving the user: ",
                  user.status());
      found = user.status();
      break;
    }
    found.value().emplace_back(std::move(user.value()));
  }
  if (together) EndReadTransaction();
  return found;
}

Result<std::optional<structs::User>> ReadSide::SelectUser(const std::string& user_id) {
  Result<Statement*> prepared = ThreadConnection().Prepared(kSelectUser);
  if (!prepared.ok()) return prepared.status();
  ResetOnExit reset(*prepared.value());
  structs::User user;
  const Param params[] = {user_id};
  const Result<bool> row = ReadRowIfAny(*prepared.value(), params, user);
  if (!row.ok()) return row.status();
  if (!row.value()) return std::optional<structs::User>();
  return std::optional<structs::User>(std::move(user));
}

Result<ReadEngine::Found> ReadSide::FindUsersWithoutWaiting(
    std::span<const std::string> user_ids) {
  Result<Connection*> opened = ThreadConnection().Get(/*busy_timeout_ms=*/0);
  if (!opened.ok()) return opened.status();
  Connection& connection = *opened.value();
  if (Status no_wait = connection.SetBusyTimeout(0); !no_wait.ok()) return no_wait;
  // One statement is one state by itself; several need a transaction,
  // unless the caller's already holds them in one.
  const bool own = user_ids.size() > 1 && BeginReadTransaction();
  Result<Found> found = Found();
  if (user_ids.size() > 1 && !connection.InTransaction()) {
    found = Status::Error("a read transaction could not start");
  } else {
    found.value().reserve(user_ids.size());
    for (const std::string& user_id : user_ids) {
      Result<std::optional<structs::User>> one = SelectUser(user_id);
      if (!one.ok()) {
        found = one.status();
        break;
      }
      found.value().push_back(std::move(one.value()));
    }
  }
  if (own) EndReadTransaction();
  // Every later read on this connection waits as reads always do.
  if (Status waits = connection.SetBusyTimeout(kBusyTimeoutMs); !waits.ok()) return waits;
  return found;
}

bool ReadSide::BeginReadTransaction() {
  // Never opens the connection: opening can wait out the busy timeout on a
  // locked file, and the reads that follow would each try again. The first
  // read opens it; reads inside one already (an outer ReadTogether) join it.
  Connection* connection = ThreadConnection().IfOpen();
  if (connection == nullptr || connection->InTransaction()) return false;
  Result<Statement*> begin = ThreadConnection().Prepared(kBeginRead);
  if (!begin.ok()) return false;
  ResetOnExit reset(*begin.value());
  return begin.value()->Run().ok();
}

bool ReadSide::BeginLockedReadTransaction() {
  // Nothing here may wait for the file: not even opening the connection,
  // whose set-up needs the read lock.
  Result<Connection*> opened = ThreadConnection().Get(/*busy_timeout_ms=*/0);
  if (!opened.ok()) return false;
  Connection& connection = *opened.value();
  if (!connection.SetBusyTimeout(0).ok()) return false;
  const bool begun = BeginReadTransaction();
  bool locked = false;
  if (begun) {
    Result<Statement*> take = ThreadConnection().Prepared(kTakeReadLock);
    if (take.ok()) {
      ResetOnExit reset(*take.value());
      locked = take.value()->Run().ok();
    }
    if (!locked) EndReadTransaction();
  }
  // Reads inside the transaction take no further lock; any later on this
  // connection wait as every read does.
  if (!connection.SetBusyTimeout(kBusyTimeoutMs).ok() && locked) {
    EndReadTransaction();
    locked = false;
  }
  return locked;
}

void ReadSide::EndReadTransaction() {
  Result<Statement*> commit = ThreadConnection().Prepared(kEndRead);
  if (commit.ok()) {
    ResetOnExit reset(*commit.value());
    if (commit.value()->Run().ok()) return;
  }
  // Ending a transaction that only read gives nothing up, so a rollback
  // ends it just as well; the connection must not stay in it, or it would
  // hold its read lock and stop the writer's commits.
  Result<Connection*> connection = ThreadConnection().Get();
  if (connection.ok()) (void)connection.value()->Exec("ROLLBACK");
}

}  // namespace riskd::database
