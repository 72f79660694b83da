// EventWriter: applies one event to the table on the writer's connection,
// alone or as part of a group transaction.
//
// Alone, an event is the classic sequence: the existence test, an info
// record, then one transaction (BEGIN, prepare, execute, COMMIT, or ROLLBACK
// after any failure past BEGIN) holding its INSERT or UPDATE. An event whose
// existence test fails is a failed write: guessing "no row" could give its
// user a second row.
//
// In a group, the caller opens one transaction (BeginGroup) and each event
// runs its existence test and statement directly inside it, with its records
// held in the caller's sink. No savepoint per event: they cost as much as the
// statement itself and make SQLite copy pages into a statement journal. A
// failing event instead fails the group, which the caller rolls back and
// applies again event by event (writer.h). The test runs inside the
// transaction, so an event sees rows inserted by earlier events of its
// group.
//
// A group has a quicker way too (ApplyInGroupUpdateFirst): the UPDATE first,
// its count of changed rows answering the existence test (none: the INSERT
// follows). A stored user then costs one statement instead of two, with the
// same rows touched (every row of the user, as the classic UPDATE does) and
// the same record. When it fails, the caller drops the group's records and
// applies it again the classic way, which meets and logs the failure as it
// always has.
//
// The quicker way finds a known user's row by rowid when it remembers it
// (user_rowids.h): rows it inserted itself, and rows it looked up once for
// a user found to have exactly one. It forgets them all when a transaction
// is rolled back and, at the start of a group, when another connection has
// committed to the file since the last group.
//
// Every failure comes back with its scope (sqlite_error.h): kItem when the
// event's own values were refused (it is dropped), kShared when the store
// could not be used (the caller keeps the event and tries again later, and
// drops the records it held for it).
//
// Thread safety: none; used by the writer thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "internal/database/sqlite/cached_connection.h"
#include "internal/database/record_sink.h"
#include "internal/database/sqlite/statement.h"
#include "internal/database/sqlite/user_rowids.h"
#include "internal/status/status.h"
#include "internal/structs/message.h"

namespace riskd::database {

class EventWriter {
 public:
  explicit EventWriter(CachedConnection& connection) : connection_(connection) {}
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // Applies `message` in a transaction of its own; its records go to
  // `sink`. Returns the failure, with its records in `sink`, or ok.
  Status ApplyAlone(const structs::Message& message, RecordSink& sink);

  // Opens the group transaction (opening the connection when needed), and
  // forgets the rowids it knows when another connection has written since
  // the last group.
  Status BeginGroup();

  // Applies `message` inside the open group transaction; its records go to
  // `sink`. On any failure of the event (SQLite may have ended the
  // transaction as well) the group must be rolled back and its records
  // dropped; then, for a kItem failure, applied again event by event.
  Status ApplyInGroup(const structs::Message& message, RecordSink& sink);

  // Applies `message` inside the open group transaction the quicker way; its
  // record goes to `sink`. Any failure: roll the group back, drop its
  // records and apply it again with ApplyInGroup.
  Status ApplyInGroupUpdateFirst(const structs::Message& message, RecordSink& sink);

  // Commits the open group. A COMMIT that finds readers on the file tries
  // again in short steps (CommitInShortSteps) for up to the busy timeout.
  Status CommitGroup();
  // Ends the open transaction, if any, undoing everything in it. Its own
  // failure is of no use to anyone and is ignored.
  void Rollback();

  // Forgets the connection and its prepared statements, after rolling back:
  // the next use opens the file afresh. A connection that met a failure of
  // the store may stay unusable after the store is mended (one opened
  // read-only keeps refusing writes; one whose file was replaced keeps the
  // old one).
  void Reconnect();

 private:
  enum class Scope { kOwnTransaction, kGroup, kGroupUpdateFirst };

  // The upsert of one event. Returns the write's failure, already logged.
  // Its records name this function whichever way it goes.
  Status InsertRiskLevel(const structs::Message& message, Scope scope, RecordSink& sink);
  // Whether the user has rows: counted, or (kGroupUpdateFirst) updated.
  Result<bool> UserIsStored(const structs::Message& message, Scope scope, RecordSink& sink);
  // kGroupUpdateFirst: the update itself, by the remembered rowid when there
  // is one, else through the index; the rows it changed.
  Result<int64_t> UpdateFirst(const structs::Message& message);
  // Remembers the row of a user the last update found exactly one of.
  Status LearnRowid(std::string_view user_id);
  // Clears the remembered rowids when the file's data version moved (or
  // cannot be read: its failure is returned).
  Status ForgetRowidsIfChangedElsewhere();
  Result<int64_t> DataVersion();
  Status insertNewUser(const structs::Message& message, Scope scope, RecordSink& sink);
  Status updateUser(const structs::Message& message, Scope scope, RecordSink& sink);
  Status executeQuery(const structs::Message& message, std::string_view sql,
                      std::span<const Param> params, Scope scope,
                      RecordSink& sink);

  // Binds, runs and resets a statement that returns no rows; the rows it
  // changed, or its failure (not logged).
  Result<int64_t> Execute(Statement& statement, std::span<const Param> params);
  Result<int64_t> Execute(std::string_view sql, std::span<const Param> params);

  // Runs a transaction-control statement, kept prepared.
  Status Control(std::string_view sql);
  // REQUIRES: `connection` is connection_'s, with no busy timeout set.
  Status CommitInShortSteps(Connection& connection);
  bool InTransaction();

  CachedConnection& connection_;
  UserRowids rowids_;
  // The file's data version at the start of the last group; nullopt when
  // unknown.
  std::optional<int64_t> data_version_;
};

}  // namespace riskd::database
