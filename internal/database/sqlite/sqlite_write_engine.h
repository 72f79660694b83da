// SqliteWriteEngine: the writer's side of ./data/local.db.
//
// One connection (opened on first need, kept with its prepared statements);
// each event alone is an existence test, its info record, then its INSERT
// or UPDATE (event_writer.h). A group is one transaction holding every
// event's UPDATE (and INSERT when it changed no row); when any of them
// fails, the group is applied again with each event's existence test first,
// so a failure shows exactly as it always has.
#pragma once

#include <span>
#include <string>

#include "internal/database/sqlite/cached_connection.h"
#include "internal/database/sqlite/event_writer.h"
#include "internal/database/store_engine.h"

namespace riskd::database {

// SQLite's default page cache (2 MiB) is smaller than what a group over
// users spread through the table dirties; SQLite then spills dirty pages to
// the file before COMMIT, which takes the exclusive lock and keeps every
// reader out until the group commits (seconds, under load). The writer's
// connection alone (readers keep the default; the file is unchanged) keeps
// a group's dirty pages in memory until COMMIT instead: at most a few pages
// per event of a group (kMaxGroup), given back once committed, as clean
// pages are still held to the default cache size.
inline constexpr char kWriterKeepsDirtyPages[] = "PRAGMA cache_spill = OFF";

class SqliteWriteEngine final : public WriteEngine {
 public:
  explicit SqliteWriteEngine(std::string path)
      : connection_(std::move(path), {kWriterKeepsDirtyPages}), events_(connection_) {}

  // The writer's connection, for tests that watch it.
  CachedConnection& connection() { return connection_; }

  void CreateSchema() override;
  Status ApplyGroup(std::span<const structs::Message> events, RecordSink& held) override;
  Status ApplyAlone(const structs::Message& message, RecordSink& sink) override;
  void PrepareRetry(const Status& failure) override;

 private:
  using ApplyOne = Status (EventWriter::*)(const structs::Message&, RecordSink&);
  // Opens the group transaction and applies `events` in it with `apply`,
  // stopping at the first failure; leaves the transaction open.
  Status ApplyInTransaction(std::span<const structs::Message> events, RecordSink& held,
                            ApplyOne apply);

  CachedConnection connection_;
  EventWriter events_;
};

}  // namespace riskd::database
