// ReplicaAssignment: a replica's own assignment. It holds every partition
// of the topic, assigned by riskd rather than by the group's balancing, so
// the instance never joins the group: no rebalance moves its partitions and
// none of its comings and goings pauses anyone else. Each partition starts
// at the store's position (start_positions.h), as a group member's does.
//
// Thread safety: the consumer thread's (Consumer::WhileReading runs it
// there), like a rebalance.
#pragma once

#include <librdkafka/rdkafka.h>

#include <cstdint>
#include <set>
#include <vector>

#include "internal/connector/consumer.h"
#include "internal/connector/start_positions.h"

namespace riskd::connector {

class ReplicaAssignment {
 public:
  ReplicaAssignment(Consumer& consumer, StartPositions& starts)
      : consumer_(consumer), starts_(starts) {}

  // Adds the topic's partitions not yet held to the assignment: all of
  // them the first time, those added to the topic since afterwards. A
  // broker that does not answer, or a topic that does not exist yet, holds
  // nothing new until the next call.
  void TakeNewPartitions();

 private:
  Consumer& consumer_;
  StartPositions& starts_;
  std::set<int32_t> held_;
};

}  // namespace riskd::connector
