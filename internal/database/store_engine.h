// The store seam: what the writer and the readers need of a store engine.
//
// One engine per kind of store (SQLite's ./data/local.db, a shared
// PostgreSQL database); the writer (writer.h) and the read path never know
// which one they use. What is common lives above the seam, once: the
// writer's order, its groups and their fall-back to events one by one, the
// retries with back-off, the outcomes and offsets, and the timestamp
// read-back rule (stored_time.h). An engine holds only its statements, its
// connection handling and its error mapping.
//
// Every failure an engine returns carries its scope (status.h): kItem when
// the store refused this event's own values (the event is logged and
// dropped), kShared when the store could not be used (nothing is dropped:
// the writer keeps the events and tries again later), kMoved when the store
// says an event's partition was claimed by another instance since this one
// claimed it (nothing was applied; the writer gives up every event for which
// Holds is now false and applies the rest again at once).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/database/record_sink.h"
#include "internal/status/status.h"
#include "internal/structs/message.h"
#include "internal/structs/user.h"

namespace riskd::database {

// Thread safety: none; used by the writer thread only (or, before the
// writer starts, by start-up).
class WriteEngine {
 public:
  virtual ~WriteEngine() = default;

  // Makes the table (and what goes with it) when missing; failures are
  // logged. Run at start-up.
  virtual void CreateSchema() = 0;

  // Applies `events`, in order, in one transaction: all of them or none.
  // A user that occurs several times ends as if its events were applied one
  // by one. Ok: committed, each event's records in `held`. Otherwise nothing
  // was applied and `held` is to be dropped: the caller applies the events
  // again one by one after a kItem failure, or keeps them after a kShared
  // one.
  virtual Status ApplyGroup(std::span<const structs::Message> events, RecordSink& held) = 0;

  // Applies one event in a transaction of its own; its records, failures
  // included, go to `sink`. Ok or kItem: the event's outcome is final (a
  // kItem failure dropped it). kShared: nothing applied, and `sink`'s
  // records are to be dropped.
  virtual Status ApplyAlone(const structs::Message& message, RecordSink& sink) = 0;

  // Before the next attempt after a kShared `failure`: a connection that
  // met it may stay unusable after the store is mended, so it is dropped,
  // and whatever the failure shows missing (the table) is made again.
  virtual void PrepareRetry(const Status& failure) = 0;

  // False once the store has shown that `message`'s partition, in the
  // assignment the event was read under (Message::assignment), is claimed by
  // another instance: such an event must never be applied. A store that only
  // one instance writes holds every event.
  virtual bool Holds(const structs::Message& /*message*/) const { return true; }
};

// Thread safety: any number of threads may call at once.
class ReadEngine {
 public:
  // One answer per id asked: the stored record, or nullopt when the store
  // holds none.
  using Found = std::vector<std::optional<structs::User>>;

  virtual ~ReadEngine() = default;

  // The stored record of each of `user_ids` (the earliest row when there
  // are several), its times as the read-back rule renders them, in the
  // order asked (an id asked twice is answered twice); or the failure,
  // already logged. All answers come from one state of the store: a batch
  // never shows a user before and another after the same commit. What an
  // engine needs for that (a read transaction, one statement) and how it
  // falls back when its quick way fails is its own.
  virtual Result<Found> FindUsers(std::span<const std::string> user_ids) = 0;

  // FindUsers of one id.
  Result<std::optional<structs::User>> FindUser(const std::string& user_id) {
    Result<Found> found = FindUsers(std::span<const std::string>(&user_id, 1));
    if (!found.ok()) return found.status();
    return std::move(found.value().front());
  }
};

}  // namespace riskd::database
