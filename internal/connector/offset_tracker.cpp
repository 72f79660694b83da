/*
 * Begin adds an offset to its partition's set and to a count over all partitions. Finish and
 * GiveUp both end in Settle, which updates each touched partition and only then lets StoreNext
 * call store_. NewAssignment raises the number Settle checks records against, and WaitUntilSettled
 * sleeps until the count is 0.
 */
#include "internal/connector/offset_tracker.h"

#include <algorithm>

namespace riskd::connector {

uint64_t OffsetTracker::Begin(int32_t partition, int64_t offset) {
  std::lock_guard lock(mutex_);
  partitions_[partition].in_flight.Insert(offset);
  ++in_flight_;
  return assignment_.load(std::memory_order_relaxed);
}

void OffsetTracker::Finish(const Record& record) { Finish(std::span(&record, 1)); }

void OffsetTracker::Finish(std::span<const Record> records) { Settle(records, true); }

void OffsetTracker::GiveUp(std::span<const Record> records) { Settle(records, false); }

void OffsetTracker::Settle(std::span<const Record> records, bool finished) {
  std::lock_guard lock(mutex_);
  const uint64_t current = assignment_.load(std::memory_order_relaxed);
  touched_.clear();
  for (const Record& record : records) {
    // Given up with its partitions already: its next owner reads it again.
    if (record.assignment != current) continue;
    // A batch nearly always holds few partitions, each in long runs.
    auto seen = std::find_if(touched_.begin(), touched_.end(),
                             [&](const auto& t) { return t.first == record.partition; });
    if (seen == touched_.end()) {
      // The pointer stays good while later records add partitions, because std::map never moves
      // its elements.
      touched_.emplace_back(record.partition, &partitions_[record.partition]);
      seen = touched_.end() - 1;
    }
    Partition& p = *seen->second;
    if (p.in_flight.Erase(record.offset)) --in_flight_;
    if (finished) {
      p.highest_finished = std::max(p.highest_finished, record.offset);
    } else {
      p.given_up_from = std::min(p.given_up_from, record.offset);
    }
  }
  for (const auto& [partition, p] : touched_) StoreNext(partition, *p);
  if (in_flight_ == 0) settled_.notify_all();
}

void OffsetTracker::NewAssignment() {
  std::lock_guard lock(mutex_);
  // This drops `stored` as well, so the new assignment may store a lower offset than the last one
  // did.
  partitions_.clear();
  in_flight_ = 0;
  assignment_.fetch_add(1, std::memory_order_release);
  settled_.notify_all();
}

bool OffsetTracker::WaitUntilSettled(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return settled_.wait_until(lock, deadline, [this] { return in_flight_ == 0; });
}

void OffsetTracker::StoreNext(int32_t partition, Partition& p) {
  // With nothing in flight, 7 the highest finished and 6 given up, this is min(8, 6) = 6, so
  // record 6 is read again.
  const int64_t next = std::min(
      p.in_flight.empty() ? p.highest_finished + 1 : p.in_flight.lowest(), p.given_up_from);
  if (next <= p.stored) return;
  p.stored = next;
  store_(partition, next);
}

}  // namespace riskd::connector
