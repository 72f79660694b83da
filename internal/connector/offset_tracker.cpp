#include "internal/connector/offset_tracker.h"

#include <algorithm>

namespace riskd::connector {

void OffsetTracker::Begin(int32_t partition, int64_t offset) {
  std::lock_guard lock(mutex_);
  partitions_[partition].in_flight.insert(offset);
}

void OffsetTracker::Finish(int32_t partition, int64_t offset) {
  std::lock_guard lock(mutex_);
  Partition& p = partitions_[partition];
  const auto it = p.in_flight.find(offset);
  if (it != p.in_flight.end()) p.in_flight.erase(it);
  p.highest_finished = std::max(p.highest_finished, offset);

  const int64_t next = p.in_flight.empty() ? p.highest_finished + 1 : *p.in_flight.begin();
  if (next <= p.stored) return;
  p.stored = next;
  store_(partition, next);
}

}  // namespace riskd::connector
