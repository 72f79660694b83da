// PgPartitionFence: keeps an instance that lost a Kafka partition from
// writing over the partition's new owner in a shared PostgreSQL store.
//
// The consumer gives a partition up in a rebalance, but a write may already
// be under way, or start just before the consumer notices. So the store
// itself says who owns a partition: before applying the first event of a
// partition read under an assignment, an instance claims the partition in
// partition_claims (the row's generation grows by one) and remembers the
// generation it got. Every transaction that applies events first reads the
// claims of its partitions FOR SHARE and compares: a generation that grew
// since means another instance claimed the partition, and nothing of the
// transaction is applied. The shared lock makes a claim wait until every
// transaction that checked the old generation has ended, and a transaction
// that checks after a claim sees the new generation: no write of the old
// owner lands after the new owner's first.
//
// Events with partition < 0 (not from Kafka) are never fenced.
//
// Thread safety: none; the writer thread's, like its engine.
#pragma once

#include <cstdint>
#include <map>
#include <span>

#include "internal/database/postgres/pg_connection.h"
#include "internal/status/status.h"
#include "internal/structs/message.h"

namespace riskd::database {

class PgPartitionFence {
 public:
  // True when some event of `events` is fenced (partition >= 0).
  static bool Fenced(std::span<const structs::Message> events);

  // False once `message`'s partition, in the assignment it was read under,
  // was found claimed by another instance, or was claimed by this one under
  // a later assignment (the event belongs to an assignment given up).
  bool Holds(const structs::Message& message) const;

  // Before the transaction that applies `events`, outside any transaction:
  // kMoved (nothing claimed) when some event is not held; otherwise claims,
  // in one statement, every partition of `events` not yet claimed under the
  // assignment its events were read under. kShared when the store failed.
  Status Claim(PgConnection& connection, std::span<const structs::Message> events);

  // In the transaction that applies `events`, before its first write: locks
  // the claims of their partitions FOR SHARE until the transaction ends. Ok
  // while each is still this instance's claim; kMoved when another claimed
  // one since (that partition's events are held no more: the transaction
  // must be rolled back); kShared when the store failed.
  Status Check(PgConnection& connection, std::span<const structs::Message> events);

 private:
  struct OwnClaim {
    uint64_t assignment = 0;
    int64_t generation = 0;
  };
  // This instance's claim of each partition, by partition (ascending).
  std::map<int32_t, OwnClaim> claims_;
  // For a partition found claimed by another instance: the latest
  // assignment of this instance it was lost in; it and every earlier one
  // are held no more.
  std::map<int32_t, uint64_t> lost_through_;
};

}  // namespace riskd::database
