#include "internal/connector/offset_tracker.h"

#include <algorithm>

namespace riskd::connector {

void OffsetTracker::Begin(int32_t partition, int64_t offset) {
  std::lock_guard lock(mutex_);
  partitions_[partition].in_flight.insert(offset);
  ++in_flight_;
}

void OffsetTracker::Finish(int32_t partition, int64_t offset) {
  const Record record{partition, offset};
  Finish(std::span(&record, 1));
}

void OffsetTracker::Finish(std::span<const Record> records) {
  std::lock_guard lock(mutex_);
  touched_.clear();
  for (const Record& record : records) {
    // A batch nearly always holds few partitions, each in long runs.
    auto seen = std::find_if(touched_.begin(), touched_.end(),
                             [&](const auto& t) { return t.first == record.partition; });
    if (seen == touched_.end()) {
      touched_.emplace_back(record.partition, &partitions_[record.partition]);
      seen = touched_.end() - 1;
    }
    Partition& p = *seen->second;
    const auto it = p.in_flight.find(record.offset);
    if (it != p.in_flight.end()) {
      p.in_flight.erase(it);
      --in_flight_;
    }
    p.highest_finished = std::max(p.highest_finished, record.offset);
  }
  for (const auto& [partition, p] : touched_) StoreNext(partition, *p);
  if (in_flight_ == 0) settled_.notify_all();
}

bool OffsetTracker::WaitUntilSettled(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return settled_.wait_until(lock, deadline, [this] { return in_flight_ == 0; });
}

void OffsetTracker::StoreNext(int32_t partition, Partition& p) {
  const int64_t next = p.in_flight.empty() ? p.highest_finished + 1 : *p.in_flight.begin();
  if (next <= p.stored) return;
  p.stored = next;
  store_(partition, next);
}

}  // namespace riskd::connector
