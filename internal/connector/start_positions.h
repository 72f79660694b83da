// StartPositions: on every assignment, places each partition at the store's
// position (structs/store_positions.h), so that reading resumes after the
// last event the store applied, whatever the group committed:
//  - no position (a new or lost store, a partition never held): from the
//    earliest retained offset;
//  - a position the topic no longer holds (retention deleted events before
//    they were applied), or one past the partition's end (the topic was
//    made again): from the earliest, with one warning per partition and
//    the offsets lost counted on /metrics;
//  - a store of a riskd that kept no positions takes the group's committed
//    offsets once, with one info record, so nothing is read again; a
//    replica's reads every partition from the earliest instead (it may not
//    have held them all).
// Reading from the beginning or from far behind is a rebuild
// (rebuild_progress.h). A store whose positions cannot be read is tried
// again, with one warning per attempt: no partition is read before its
// place is known.
//
// Thread safety: the consumer thread's (it runs inside a rebalance).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <librdkafka/rdkafka.h>

#include "internal/connector/rebuild_progress.h"
#include "internal/metrics/consumer_progress.h"
#include "internal/structs/store_positions.h"

namespace riskd::connector {

class StartPositions {
 public:
  // `adopt_group_offsets`: whether a store that predates positions takes
  // the group's committed offsets (a group member) or none (a replica).
  StartPositions(structs::PositionStore& store, RebuildProgress& rebuilds,
                 const std::atomic<bool>& stop, bool adopt_group_offsets)
      : store_(store), rebuilds_(rebuilds), stop_(stop), adopt_group_offsets_(adopt_group_offsets) {}

  // Sets the offset of every partition of `assigned` (of kTopic) and
  // returns where each starts, for ConsumerProgress::SetStarts once they
  // are assigned. nullopt when a stop was asked while the store could not
  // be read: nothing is to be assigned then.
  std::optional<std::vector<metrics::PartitionStart>> Place(
      rd_kafka_t* handle, rd_kafka_topic_partition_list_t* assigned);

 private:
  // The store's positions, taking the group's committed offsets first for a
  // store that predates positions; nullopt once a stop is asked.
  std::optional<structs::StoredPositions> Positions(rd_kafka_t* handle);
  Result<structs::StoredPositions> ReadOrAdopt(rd_kafka_t* handle);

  structs::PositionStore& store_;
  RebuildProgress& rebuilds_;
  const std::atomic<bool>& stop_;
  const bool adopt_group_offsets_;
};

// The group's committed offsets of every partition of kTopic (a partition
// without one is left out), or librdkafka's failure.
Result<std::map<int32_t, int64_t>> CommittedOffsets(rd_kafka_t* handle);

}  // namespace riskd::connector
