#include "internal/database/sqlite/event_writer.h"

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

Status EventWriter::BeginGroup() { return Control(kBegin); }

Status EventWriter::ApplyInGroup(const structs::Message& message, RecordSink& sink) {
  return InsertRiskLevel(message, Scope::kGroup, sink);
}

Status EventWriter::ApplyInGroupUpdateFirst(const structs::Message& message, RecordSink& sink) {
  return InsertRiskLevel(message, Scope::kGroupUpdateFirst, sink);
}

Status EventWriter::CommitGroup() { return Control(kCommit); }

void EventWriter::Rollback() {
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
    const Param update[] = {message.Timestamp, message.RiskLevel, message.UserID};
    const Result<int64_t> updated = Execute(kUpdateUserInGroup, update);
    if (!updated.ok()) return updated.status();
    return updated.value() != 0;
  }
  const Param id[] = {message.UserID};
  const Result<int64_t> rows = getRowCount(connection_, kCountUserRows, id, sink);
  if (!rows.ok()) return rows.status();
  return rows.value() != 0;
}

Status EventWriter::insertNewUser(const structs::Message& message, Scope scope, RecordSink& sink) {
  const Param params[] = {message.UserID, message.Timestamp, message.Timestamp, message.RiskLevel};
  Status status = executeQuery(kInsertUser, params, scope, sink);
  if (!status.ok()) {
    STORE_LOG(sink, LogLevel::kWarning, "Unable to insert user risk level. Error was: ", status);
  } else {
    sink.CountApplied(/*inserted=*/true);
  }
  return status;
}

Status EventWriter::updateUser(const structs::Message& message, Scope scope, RecordSink& sink) {
  const Param params[] = {message.Timestamp, message.RiskLevel, message.UserID};
  Status status = executeQuery(kUpdateUser, params, scope, sink);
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
Status EventWriter::executeQuery(std::string_view sql, std::span<const Param> params, Scope scope,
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
