/*
 * Keeps the offsets of the partitions the consumer holds and works out how many events are still
 * to be finished. SetAssignment decides which partitions have an entry; the other offset setters
 * only update entries that exist, so a late report cannot bring back a revoked partition. All
 * state sits behind one mutex, and Take copies it whole, so a reader computes lag from a
 * consistent picture without holding the lock.
 */
#include "internal/metrics/consumer_progress.h"

#include <algorithm>

namespace riskd::metrics {

std::optional<int64_t> PartitionOffsets::Lag() const {
  // With a known start the committed offset is ignored: start 20, stored 60, committed 100 and a
  // high watermark of 100 give next 60 and a lag of 40. An unknown offset is -1, so max passes
  // over it.
  int64_t next = start >= 0 ? std::max(stored, start) : std::max(stored, committed);
  if (next < 0) next = low_watermark;
  if (next < 0 || high_watermark < 0) return std::nullopt;
  // A commit can be ahead of the last known watermark, such as 9 against 7; that counts as 0, not
  // -2.
  return std::max<int64_t>(0, high_watermark - next);
}

std::optional<int64_t> ConsumerProgress::Snapshot::TotalLag() const {
  int64_t total = 0;
  for (const PartitionOffsets& p : partitions) {
    const std::optional<int64_t> lag = p.Lag();
    // A partial sum would look like a smaller true lag, so one unknown partition makes the total
    // unknown. With no partitions the total is 0.
    if (!lag) return std::nullopt;
    total += *lag;
  }
  return total;
}

void ConsumerProgress::SetAssignment(std::vector<int32_t> partitions) {
  // Sorting and removing repeats gives one entry per partition in ascending order, and keeps
  // assignment and partitions matched index by index.
  std::sort(partitions.begin(), partitions.end());
  partitions.erase(std::unique(partitions.begin(), partitions.end()), partitions.end());
  std::lock_guard lock(mutex_);
  std::vector<PartitionOffsets> kept;
  kept.reserve(partitions.size());
  for (const int32_t partition : partitions) {
    // Offsets of a partition held before and still held stay until the
    // next report; a new one starts unknown.
    const auto old =
        std::find_if(state_.partitions.begin(), state_.partitions.end(),
                     [&](const PartitionOffsets& p) { return p.partition == partition; });
    kept.push_back(old != state_.partitions.end() ? *old
                                                  : PartitionOffsets{.partition = partition});
  }
  state_.assignment = std::move(partitions);
  state_.partitions = std::move(kept);
}

void ConsumerProgress::SetOffsets(const std::vector<PartitionOffsets>& offsets) {
  std::lock_guard lock(mutex_);
  for (PartitionOffsets& held : state_.partitions) {
    const auto reported =
        std::find_if(offsets.begin(), offsets.end(),
                     [&](const PartitionOffsets& p) { return p.partition == held.partition; });
    if (reported == offsets.end()) continue;
    // The report replaces the whole entry, so the two values that must outlast it are saved first.
    // A start carried in the report is discarded; SetStarts is what sets it.
    const int64_t known_end = held.high_watermark;
    const int64_t start = held.start;
    held = *reported;
    held.high_watermark = std::max(held.high_watermark, known_end);
    held.start = start;
  }
}

void ConsumerProgress::SetStarts(const std::vector<PartitionStart>& starts) {
  std::lock_guard lock(mutex_);
  for (PartitionOffsets& held : state_.partitions) {
    for (const PartitionStart& s : starts) {
      if (s.partition != held.partition) continue;
      held.start = s.start;
      // An end of -1 loses to whatever is already held, so an unknown value erases nothing.
      held.high_watermark = std::max(held.high_watermark, s.high_watermark);
    }
  }
}

void ConsumerProgress::RaiseHighWatermarks(const std::vector<PartitionEnd>& ends) {
  std::lock_guard lock(mutex_);
  for (PartitionOffsets& held : state_.partitions) {
    for (const PartitionEnd& end : ends) {
      if (end.partition == held.partition) {
        held.high_watermark = std::max(held.high_watermark, end.high_watermark);
      }
    }
  }
}

void ConsumerProgress::SetMissingTopic(std::string topic) {
  std::lock_guard lock(mutex_);
  // An empty string clears the earlier report.
  state_.missing_topic = std::move(topic);
}

ConsumerProgress::Snapshot ConsumerProgress::Take() const {
  std::lock_guard lock(mutex_);
  return state_;
}

ConsumerProgress& Consumer() {
  // Built once on first use and deliberately not deleted, so threads still running during process
  // exit can go on using it.
  static ConsumerProgress* const consumer = new ConsumerProgress;
  return *consumer;
}

}  // namespace riskd::metrics
