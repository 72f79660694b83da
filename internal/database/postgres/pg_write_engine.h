// PgWriteEngine: the writer's side of a shared PostgreSQL store.
//
// One connection, opened on first need; each (re)connection first looks the
// tables up and makes or migrates them when needed (pg_schema.h). Users are
// found by the SHA-256 of their id (user_key.h), so an id of any length is
// stored. A group is applied with one multi-row upsert per
// "wave": the first event of every user in the group, then every user's
// second event, and so on, so a user that occurs several times ends as if
// its events were applied one by one (one statement may not touch a row
// twice). One wave is one statement, atomic on its own; several are wrapped
// in one transaction. Each event's record says what its row of the upsert
// did (inserted or updated), written only once the group is committed.
//
// Events from Kafka are applied only under this instance's claim of their
// partition (pg_partition_fence.h): the transaction that applies them, a
// lone event's included, first checks the claims.
//
// Times are stored as the answer the read-back rule gives for them
// (time_answer.h), so reads need no conversion and answer exactly as the
// SQLite store does.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/database/postgres/pg_connection.h"
#include "internal/database/postgres/pg_partition_fence.h"
#include "internal/database/store_engine.h"
#include "internal/database/time_answer.h"

namespace riskd::database {

class PgWriteEngine final : public WriteEngine {
 public:
  // `conninfo`: a postgresql:// URI or key=value string. Nothing is
  // connected before the first use.
  explicit PgWriteEngine(std::string conninfo) : conninfo_(std::move(conninfo)) {}

  void CreateSchema() override;
  Status ApplyGroup(std::span<const structs::Message> events, RecordSink& held) override;
  Status ApplyAlone(const structs::Message& message, RecordSink& sink) override;
  void PrepareRetry(const Status& failure) override;
  bool Holds(const structs::Message& message) const override { return fence_.Holds(message); }

 private:
  // The open connection, connecting (and making the table) when needed.
  Result<PgConnection*> Connected();
  // Applies `events` in one transaction; inserted[i] tells what event i did.
  Status Upsert(std::span<const structs::Message> events, std::vector<bool>& inserted);
  // The fence check and the waves, inside Upsert's transaction (if any).
  Status ApplyWaves(PgConnection& connection, std::span<const structs::Message> events,
                             const std::vector<std::vector<size_t>>& waves, bool fenced,
                             std::vector<bool>& inserted);
  Status UpsertWave(PgConnection& connection, std::span<const structs::Message> events,
                    const std::vector<size_t>& wave, std::vector<bool>& inserted);
  // Moves the positions of the partitions of `events` past them, inside
  // the transaction that applies them.
  Status SetPositions(PgConnection& connection, std::span<const structs::Message> events);
  // The record of one applied event.
  static void InsertRiskLevel(const structs::Message& message, bool inserted, RecordSink& sink);

  const std::string conninfo_;
  std::optional<PgConnection> connection_;
  std::optional<TimeAnswers> times_;
  // Whether the server sessions were seen to be riskd's own
  // (pg_server_sessions.h); checked once, before the first connection.
  bool own_sessions_checked_ = false;
  PgPartitionFence fence_;
};

}  // namespace riskd::database
