#include "internal/database/sqlite/event_writer.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "internal/database/sqlite/open_store_connection.h"
#include "internal/database/sqlite/positions.h"
#include "internal/database/sqlite/queries.h"
#include "internal/database/sqlite/row_count.h"
#include "internal/logs/logger.h"

namespace riskd::database {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/database";
using logs::LogLevel;

constexpr char kBegin[] = "BEGIN";
constexpr char kCommit[] = "COMMIT";
constexpr char kRollback[] = "ROLLBACK";

}  // namespace

Status EventWriter::ApplyAlone(const structs::Message& message, RecordSink& sink) {
  return InsertRiskLevel(message, Scope::kOwnTransaction, sink);
}

Status EventWriter::BeginGroup() {
  Status begun = Control(kBegin);
  if (!begun.ok()) return begun;
  return ForgetRowidsIfChangedElsewhere();
}

Status EventWriter::ForgetRowidsIfChangedElsewhere() {
  const Result<int64_t> version = DataVersion();
  // Unknown counts as changed: the rows are looked up afresh.
  if (!version.ok() || version.value() != data_version_) rowids_.Clear();
  data_version_ = version.ok() ? std::optional<int64_t>(version.value()) : std::nullopt;
  return version.status();
}

// Takes the file's read lock, as the group's first statement would: a file
// locked past the busy timeout fails here as it would there.
Result<int64_t> EventWriter::DataVersion() {
  Result<Statement*> prepared = connection_.Prepared(kDataVersion);
  if (!prepared.ok()) return prepared.status();
  Statement& statement = *prepared.value();
  ResetOnExit reset(statement);
  const Result<bool> row = statement.Step();
  if (!row.ok()) return row.status();
  if (!row.value()) return Status::Error("sql: no rows in result set", FailureScope::kShared);
  return statement.ColumnInt64(0);
}

Status EventWriter::ApplyInGroup(const structs::Message& message, RecordSink& sink) {
  return InsertRiskLevel(message, Scope::kGroup, sink);
}

Status EventWriter::ApplyInGroupUpdateFirst(const structs::Message& message, RecordSink& sink) {
  return InsertRiskLevel(message, Scope::kGroupUpdateFirst, sink);
}

Status EventWriter::CommitGroup() {
  Result<Connection*> connection = connection_.Get();
  if (!connection.ok()) return connection.status();
  if (Status no_wait = connection.value()->SetBusyTimeout(0); !no_wait.ok()) return no_wait;
  const Status committed = CommitInShortSteps(*connection.value());
  // Only a closed handle makes this fail, and the next statement reports
  // that; a COMMIT that went through must not be reported as failed.
  (void)connection.value()->SetBusyTimeout(kBusyTimeoutMs);
  return committed;
}

// SQLite's busy handler sleeps 1, 2, 5, 10, 15, 20 ms ... between tries, and
// a COMMIT waiting for the last reader to leave sleeps holding the PENDING
// lock, which turns every new reader away: a reader that stayed a few
// milliseconds cost the others 8 to 18 ms (the tail of the queries during a
// catch-up). In steps of 50 us growing to 1 ms, the COMMIT gets the file
// as soon as it is free and holds the readers back no longer than that.
// Past the busy timeout it fails as it always has, "database is locked".
Status EventWriter::CommitInShortSteps(Connection& connection) {
  constexpr std::chrono::microseconds kFirstStep(50);
  constexpr std::chrono::microseconds kLongestStep(1000);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (std::chrono::microseconds step = kFirstStep;; step = std::min(step * 2, kLongestStep)) {
    Status committed = Control(kCommit);
    if (committed.ok() || sqlite3_errcode(connection.get()) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() + step >= deadline) {
      return committed;
    }
    std::this_thread::sleep_for(step);
  }
}

void EventWriter::Rollback() {
  // Rows inserted in the transaction are gone, and their rowids may be
  // given to other users' rows.
  rowids_.Clear();
  if (InTransaction()) (void)Control(kRollback);
}

void EventWriter::Reconnect() {
  Rollback();
  connection_.Close();
}

Status EventWriter::InsertRiskLevel(const structs::Message& message, Scope scope,
                                    RecordSink& sink) {
  const Result<bool> stored = UserIsStored(message, scope, sink);
  if (!stored.ok()) {
    // Without the count an insert could give a user who has a row a second
    // one, which reads never return (they answer the earliest row): the
    // event fails as a write that failed (kept for a retry when the store
    // could not be read).
    STORE_LOG(sink, LogLevel::kWarning,
              "Unable to insert user risk level. Error was: ", stored.status());
    return stored.status();
  }
  if (stored.value()) {
    STORE_LOG(sink, LogLevel::kInfo, "User ", message.UserID, " exists in the database. Updating.");
    // Taken update-first, the UPDATE that answered has applied the event.
    if (scope == Scope::kGroupUpdateFirst) {
      sink.CountApplied(/*inserted=*/false);
      return Status();
    }
    return updateUser(message, scope, sink);
  }
  STORE_LOG(sink, LogLevel::kInfo, "User ", message.UserID,
            " does not exist in the database. Inserting.");
  return insertNewUser(message, scope, sink);
}

Result<bool> EventWriter::UserIsStored(const structs::Message& message, Scope scope,
                                       RecordSink& sink) {
  if (scope == Scope::kGroupUpdateFirst) {
    const Result<int64_t> updated = UpdateFirst(message);
    if (!updated.ok()) return updated.status();
    return updated.value() != 0;
  }
  const Param id[] = {message.UserID};
  const Result<int64_t> rows = getRowCount(connection_, kCountUserRows, id, sink);
  if (!rows.ok()) return rows.status();
  return rows.value() != 0;
}

Result<int64_t> EventWriter::UpdateFirst(const structs::Message& message) {
  if (const std::optional<int64_t> rowid = rowids_.Find(message.UserID)) {
    const Param by_rowid[] = {message.Timestamp, message.RiskLevel, *rowid, message.UserID};
    const Result<int64_t> updated = Execute(kUpdateUserRow, by_rowid);
    if (!updated.ok() || updated.value() != 0) return updated;
    // The row is no longer the user's: through the index.
    rowids_.Forget(message.UserID);
  }
  const Param update[] = {message.Timestamp, message.RiskLevel, message.UserID};
  const Result<int64_t> updated = Execute(kUpdateUserInGroup, update);
  if (updated.ok() && updated.value() == 1 && rowids_.HasRoom()) {
    if (Status learned = LearnRowid(message.UserID); !learned.ok()) return learned;
  }
  return updated;
}

Status EventWriter::LearnRowid(std::string_view user_id) {
  Result<Statement*> prepared = connection_.Prepared(kSelectUserRowid);
  if (!prepared.ok()) return prepared.status();
  Statement& statement = *prepared.value();
  ResetOnExit reset(statement);
  const Param id[] = {user_id};
  Status bound = statement.Bind(id);
  const Result<bool> row = bound.ok() ? statement.Step() : Result<bool>(bound);
  if (!row.ok()) return row.status();
  if (row.value()) rowids_.Remember(user_id, statement.ColumnInt64(0));
  return Status();
}

Status EventWriter::insertNewUser(const structs::Message& message, Scope scope, RecordSink& sink) {
  const Param params[] = {message.UserID, message.Timestamp, message.Timestamp, message.RiskLevel};
  Status status = executeQuery(message, kInsertUser, params, scope, sink);
  if (!status.ok()) {
    STORE_LOG(sink, LogLevel::kWarning, "Unable to insert user risk level. Error was: ", status);
  } else {
    sink.CountApplied(/*inserted=*/true);
    // The user had no row (the update changed none): this one is its only.
    if (scope == Scope::kGroupUpdateFirst) {
      rowids_.Remember(message.UserID, connection_.IfOpen()->LastInsertRowid());
    }
  }
  return status;
}

Status EventWriter::updateUser(const structs::Message& message, Scope scope, RecordSink& sink) {
  const Param params[] = {message.Timestamp, message.RiskLevel, message.UserID};
  Status status = executeQuery(message, kUpdateUser, params, scope, sink);
  if (!status.ok()) {
    STORE_LOG(sink, LogLevel::kWarning, "Unable to update user risk level. Error was: ", status);
  } else {
    sink.CountApplied(/*inserted=*/false);
  }
  return status;
}

// In a group, BEGIN and COMMIT belong to the group and a failure is undone
// by the caller rolling the group back; alone, this call owns the whole
// transaction.
Status EventWriter::executeQuery(const structs::Message& message, std::string_view sql,
                      std::span<const Param> params, Scope scope,
                                 RecordSink& sink) {
  const bool own = scope == Scope::kOwnTransaction;
  if (own) {
    if (Status begun = Control(kBegin); !begun.ok()) {
      STORE_LOG(sink, LogLevel::kError,
                "There was an issue while initialising the database query connection.");
      return begun;
    }
  }
  Result<Statement*> prepared = connection_.Prepared(sql);
  if (!prepared.ok()) {
    STORE_LOG(sink, LogLevel::kError,
              "There was an issue while preparing the database query: ", sql,
              ". The error was: ", prepared.status());
    if (own) Rollback();
    return prepared.status();
  }
  const Status executed = Execute(*prepared.value(), params).status();
  if (!executed.ok()) {
    STORE_LOG(sink, LogLevel::kError,
              "There was an issue while executing the database query: ", sql,
              ". The error was: ", executed);
    if (own) Rollback();
    return executed;
  }
  if (own) {
    // The event and where reading resumes after it commit together: a
    // crash can lose neither one alone.
    if (Status moved = WritePositions(connection_, std::span(&message, 1)); !moved.ok()) {
      STORE_LOG(sink, LogLevel::kError,
                "There was an issue while recording the store's position: ", moved);
      Rollback();
      return moved;
    }
    if (Status committed = Control(kCommit); !committed.ok()) {
      STORE_LOG(sink, LogLevel::kError,
                "There was an error while committing the changes to the database. The error was: ",
                committed);
      Rollback();
      return committed;
    }
  }
  return Status();
}

Result<int64_t> EventWriter::Execute(Statement& statement, std::span<const Param> params) {
  ResetOnExit reset(statement);
  Status executed = statement.Bind(params);
  if (executed.ok()) executed = statement.Run();
  if (!executed.ok()) return executed;
  // The statement ran, so the connection is open.
  return connection_.IfOpen()->Changes();
}

Result<int64_t> EventWriter::Execute(std::string_view sql, std::span<const Param> params) {
  Result<Statement*> prepared = connection_.Prepared(sql);
  if (!prepared.ok()) return prepared.status();
  return Execute(*prepared.value(), params);
}

Status EventWriter::Control(std::string_view sql) {
  Result<Statement*> prepared = connection_.Prepared(sql);
  if (!prepared.ok()) return prepared.status();
  Status status = prepared.value()->Run();
  prepared.value()->Reset();
  return status;
}

bool EventWriter::InTransaction() {
  Result<Connection*> connection = connection_.Get();
  return connection.ok() && connection.value()->InTransaction();
}

}  // namespace riskd::database
