#include "internal/database/postgres/pg_write_engine.h"

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/database/postgres/pg_queries.h"
#include "internal/database/postgres/pg_schema.h"
#include "internal/database/postgres/pg_server_sessions.h"
#include "internal/database/postgres/user_key.h"
#include "internal/logs/logger.h"

namespace riskd::database {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/database";
using logs::LogLevel;

std::string_view Bytes(const PGresult* result, int row, int column) {
  return std::string_view(PQgetvalue(result, row, column),
                          static_cast<size_t>(PQgetlength(result, row, column)));
}

// Event indices by wave: wave k holds each user's (k+1)-th event of the
// group, in group order.
std::vector<std::vector<size_t>> Waves(std::span<const structs::Message> events) {
  std::unordered_map<std::string_view, size_t> seen;
  std::vector<std::vector<size_t>> waves;
  for (size_t i = 0; i < events.size(); ++i) {
    const size_t wave = seen[events[i].UserID]++;
    if (waves.size() <= wave) waves.emplace_back();
    waves[wave].push_back(i);
  }
  return waves;
}

// The server's bounds on the writer's statements: a lock another session
// holds on `users`, or a statement stuck on the server, fails store-wide
// (55P03, 57014) and is held and retried like any other. Roomy, since one
// statement may carry a group of thousands of events.
//
// There is deliberately no client-side deadline: a COMMIT already sent to a
// backend that stopped can still commit when it resumes, and a retry on a
// new connection could then be overtaken by that late commit and have
// older levels written over newer ones. The writer waits instead; the ops
// monitor reports an attempt that lasts too long (writer.h).
constexpr PgStatementLimits kWriterLimits{.statement = std::chrono::seconds(30),
                                          .lock = std::chrono::seconds(5)};

}  // namespace

void PgWriteEngine::CreateSchema() {
  if (Result<PgConnection*> connected = Connected(); !connected.ok()) {
    LOG_MESSAGE(LogLevel::kError,
                "There was an issue creating the users table. The error was: ", connected.status());
  }
}

void PgWriteEngine::PrepareRetry(const Status&) {
  // A new connection also makes the table again, should it be gone.
  connection_.reset();
}

Result<PgConnection*> PgWriteEngine::Connected() {
  if (connection_ && !connection_->Broken()) return &*connection_;
  connection_.reset();
  if (!times_) {
    Result<TimeAnswers> times = TimeAnswers::Open();
    if (!times.ok()) return times.status();
    times_.emplace(std::move(times.value()));
  }
  if (!own_sessions_checked_) {
    // Behind a pooler that shares server sessions the fence, the limits
    // and the prepared reads would fail unseen, now and then: refused
    // outright instead, as no retry can mend it.
    Result<bool> shared = ServerSessionsShared(conninfo_);
    if (!shared.ok()) return shared.status();
    if (shared.value()) LOG_FATAL(SharedServerSessionsText());
    own_sessions_checked_ = true;
  }
  Result<PgConnection> opened = PgConnection::Open(conninfo_, kWriterLimits);
  if (!opened.ok()) return opened.status();
  if (Status schema = EnsurePgSchema(opened.value()); !schema.ok()) return schema;
  connection_.emplace(std::move(opened.value()));
  return &*connection_;
}

Status PgWriteEngine::ApplyGroup(std::span<const structs::Message> events, RecordSink& held) {
  std::vector<bool> inserted;
  if (Status status = Upsert(events, inserted); !status.ok()) return status;
  for (size_t i = 0; i < events.size(); ++i) InsertRiskLevel(events[i], inserted[i], held);
  return Status();
}

Status PgWriteEngine::ApplyAlone(const structs::Message& message, RecordSink& sink) {
  std::vector<bool> inserted;
  Status status = Upsert(std::span(&message, 1), inserted);
  if (status.ok()) {
    InsertRiskLevel(message, inserted[0], sink);
  } else if (status.scope() == FailureScope::kItem) {
    STORE_LOG(sink, LogLevel::kWarning, "Unable to store the risk level of user ", message.UserID,
              ". Error was: ", status);
  }
  return status;
}

void PgWriteEngine::InsertRiskLevel(const structs::Message& message, bool inserted,
                                    RecordSink& sink) {
  sink.CountApplied(inserted);
  if (inserted) {
    STORE_LOG(sink, LogLevel::kInfo, "User ", message.UserID,
              " does not exist in the database. Inserting.");
  } else {
    STORE_LOG(sink, LogLevel::kInfo, "User ", message.UserID, " exists in the database. Updating.");
  }
}

Status PgWriteEngine::Upsert(std::span<const structs::Message> events,
                             std::vector<bool>& inserted) {
  Result<PgConnection*> connected = Connected();
  if (!connected.ok()) return connected.status();
  PgConnection& connection = *connected.value();
  inserted.assign(events.size(), false);
  const bool fenced = PgPartitionFence::Fenced(events);
  if (fenced) {
    if (Status claimed = fence_.Claim(connection, events); !claimed.ok()) return claimed;
  }
  const std::vector<std::vector<size_t>> waves = Waves(events);
  // One statement is atomic on its own; the fence's look at the claims must
  // share the transaction of the writes it guards.
  const bool own_transaction = fenced || waves.size() > 1;
  if (!own_transaction) return ApplyWaves(connection, events, waves, fenced, inserted);
  if (Result<PgResult> begun = connection.Exec("BEGIN"); !begun.ok()) {
    return Status::Error(begun.status().text(), FailureScope::kShared);
  }
  Status status = ApplyWaves(connection, events, waves, fenced, inserted);
  if (status.ok()) {
    if (Result<PgResult> committed = connection.Exec("COMMIT"); !committed.ok()) {
      status = committed.status();
    }
  }
  // After a failed statement the transaction can only be rolled back; its
  // own failure (the connection is gone) changes nothing.
  if (!status.ok() && !connection.Broken()) (void)connection.Exec("ROLLBACK");
  return status;
}

Status PgWriteEngine::ApplyWaves(PgConnection& connection,
                                          std::span<const structs::Message> events,
                                          const std::vector<std::vector<size_t>>& waves,
                                          bool fenced, std::vector<bool>& inserted) {
  if (fenced) {
    if (Status checked = fence_.Check(connection, events); !checked.ok()) return checked;
  }
  for (const std::vector<size_t>& wave : waves) {
    if (Status status = UpsertWave(connection, events, wave, inserted); !status.ok()) return status;
  }
  return fenced ? SetPositions(connection, events) : Status();
}

// Beside the claims the fence holds locked: the events and where reading
// resumes after them commit together.
Status PgWriteEngine::SetPositions(PgConnection& connection,
                                   std::span<const structs::Message> events) {
  std::map<int32_t, int64_t> next;
  for (const structs::Message& event : events) {
    if (event.partition >= 0) next[event.partition] = event.offset + 1;
  }
  std::string partitions = "{";
  std::string offsets = "{";
  for (const auto& [partition, offset] : next) {
    if (partitions.size() > 1) {
      partitions += ',';
      offsets += ',';
    }
    partitions += std::to_string(partition);
    offsets += std::to_string(offset);
  }
  partitions += '}';
  offsets += '}';
  PgParams params;  // holds views of the two texts
  params.AddText(partitions);
  params.AddText(offsets);
  Result<PgResult> set = connection.ExecParams(kPgSetPositions, params, 0);
  if (!set.ok()) return Status::Error(set.status().text(), FailureScope::kShared);
  return Status();
}

Status PgWriteEngine::UpsertWave(PgConnection& connection, std::span<const structs::Message> events,
                                 const std::vector<size_t>& wave, std::vector<bool>& inserted) {
  // The parameters point into `keys`: reserved, so they never move.
  std::vector<std::string> keys;
  keys.reserve(wave.size());
  std::unordered_map<std::string_view, size_t> by_key;
  PgParams params;
  for (const size_t i : wave) {
    Result<std::string> key = UserKey(events[i].UserID);
    if (!key.ok()) return key.status();
    keys.push_back(std::move(key.value()));
    params.AddBytes(keys.back());
    params.AddBytes(events[i].UserID);
    params.AddText(times_->For(events[i].Timestamp));
    params.AddInt64(events[i].RiskLevel);
    by_key.emplace(keys.back(), i);
  }
  Result<PgResult> result =
      connection.ExecParams(PgUpsertUsers(static_cast<int>(wave.size())), params, 1);
  if (!result.ok()) return result.status();
  const PGresult* rows = result.value().get();
  if (PQntuples(rows) != static_cast<int>(wave.size())) {
    return Status::Error("the upsert returned " + std::to_string(PQntuples(rows)) + " rows for " +
                         std::to_string(wave.size()) + " events");
  }
  for (int row = 0; row < PQntuples(rows); ++row) {
    const auto found = by_key.find(Bytes(rows, row, 0));
    if (found == by_key.end()) return Status::Error("the upsert returned a user it was not given");
    inserted[found->second] = Bytes(rows, row, 1) == std::string_view("\1", 1);
  }
  return Status();
}

}  // namespace riskd::database
