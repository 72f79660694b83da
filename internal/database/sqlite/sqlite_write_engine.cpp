#include "internal/database/sqlite/sqlite_write_engine.h"

#include <string_view>

#include "internal/database/sqlite/positions.h"
#include "internal/database/sqlite/schema.h"

namespace riskd::database {
namespace {

// The failure of every statement on `users` while the file lacks the table.
constexpr std::string_view kNoUsersTable = "no such table: users";
constexpr std::string_view kNoPositionsTable = "no such table: positions";

}  // namespace

void SqliteWriteEngine::CreateSchema() { createUsersTableIfNotExist(connection_); }

Status SqliteWriteEngine::ApplyGroup(std::span<const structs::Message> events, RecordSink& held) {
  Status status = ApplyInTransaction(events, held, &EventWriter::ApplyInGroupUpdateFirst);
  if (!status.ok()) {
    // The classic way meets the same failure (or none, if it was passing)
    // and shows it as it always has; the quicker way's records go.
    events_.Rollback();
    held.Discard();
    status = ApplyInTransaction(events, held, &EventWriter::ApplyInGroup);
  }
  // The group's events and where reading resumes after them commit
  // together: a crash can lose neither one alone.
  if (status.ok()) status = WritePositions(connection_, events);
  // A failed COMMIT is the same either way, so it is not tried twice.
  if (status.ok()) status = events_.CommitGroup();
  if (!status.ok()) events_.Rollback();
  return status;
}

Status SqliteWriteEngine::ApplyInTransaction(std::span<const structs::Message> events,
                                             RecordSink& held, ApplyOne apply) {
  Status status = events_.BeginGroup();
  // A group that cannot even begin has no event to blame.
  if (!status.ok()) return Status::Error(status.text(), FailureScope::kShared);
  for (const structs::Message& message : events) {
    status = (events_.*apply)(message, held);
    if (!status.ok()) break;
  }
  return status;
}

Status SqliteWriteEngine::ApplyAlone(const structs::Message& message, RecordSink& sink) {
  return events_.ApplyAlone(message, sink);
}

void SqliteWriteEngine::PrepareRetry(const Status& failure) {
  events_.Reconnect();
  // The table is otherwise made only at start-up: a file that could not be
  // opened then (./data missing) would never get it.
  if (failure.text() == kNoUsersTable) createUsersTableIfNotExist(connection_);
  if (failure.text() == kNoPositionsTable) createPositionsTableIfNotExist(connection_);
}

}  // namespace riskd::database
