// ConsumerProgress: where the consumer stands in each partition it holds,
// as librdkafka last reported it, for /metrics, /readyz and the catch-up
// records.
//
// The consumer thread writes it on a rebalance (the assignment); the main
// queue's server on each statistics report (the offsets, about once a
// second while the ops listener is on) and with the broker's high
// watermarks; readers take a copy. Neither is a hot path: a mutex
// guards it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace riskd::metrics {

// One partition's offsets; -1 where librdkafka does not know one yet.
struct PartitionOffsets {
  int32_t partition = -1;
  int64_t position = -1;        // the next offset the consumer hands to riskd
  int64_t high_watermark = -1;  // the offset the next record produced will get
  int64_t committed = -1;       // the group's committed offset
  int64_t stored = -1;          // the next offset whose event is not yet final
  int64_t low_watermark = -1;   // the oldest offset the broker still holds
  // Where reading of the partition started in this assignment: the store's
  // position (or the earliest offset where it had none). The committed
  // offset says nothing of what a lost or restored store holds.
  int64_t start = -1;

  // Events in the partition whose outcome is not yet final: from the first
  // offset not yet final to the high watermark. That offset is the one
  // stored, or where reading started when that is further; without a start
  // (not known yet) the committed offset when that is further; the start of
  // the log when none is known. nullopt until those are known.
  std::optional<int64_t> Lag() const;
};

// Where reading of a partition started, and its end then (-1: not known).
struct PartitionStart {
  int32_t partition = -1;
  int64_t start = -1;
  int64_t high_watermark = -1;
};

// Where one partition ends, as the broker said when asked.
struct PartitionEnd {
  int32_t partition = -1;
  int64_t high_watermark = -1;
};

class ConsumerProgress {
 public:
  struct Snapshot {
    // The partitions held, ascending; empty when none.
    std::vector<int32_t> assignment;
    // One per partition held, in the same order; all -1 but `partition`
    // until statistics name it.
    std::vector<PartitionOffsets> partitions;

    // The topic read, when the broker said it does not exist; else empty.
    std::string missing_topic;

    // The sum of every held partition's lag, or nullopt when one of them
    // is not known.
    std::optional<int64_t> TotalLag() const;
  };

  ConsumerProgress() = default;
  ConsumerProgress(const ConsumerProgress&) = delete;
  ConsumerProgress& operator=(const ConsumerProgress&) = delete;

  // The partitions now held (none after a revocation). Thread-safe.
  void SetAssignment(std::vector<int32_t> partitions);
  // The latest offsets reported; partitions not held are ignored. A high
  // watermark never goes back while the partition stays held: a report may
  // carry an older one than the broker gave (RaiseHighWatermarks), since
  // librdkafka learns it only from fetches, which stop while the consumer
  // is held back. Thread-safe.
  void SetOffsets(const std::vector<PartitionOffsets>& offsets);
  // Where reading of held partitions starts in this assignment (and their
  // ends then); partitions not held are ignored. Kept until the next
  // assignment. Thread-safe.
  void SetStarts(const std::vector<PartitionStart>& starts);
  // Raises held partitions' high watermarks to the broker's answer;
  // partitions not held are ignored. Thread-safe.
  void RaiseHighWatermarks(const std::vector<PartitionEnd>& ends);
  // The topic read, when the broker says it does not exist; empty once it
  // does. Thread-safe.
  void SetMissingTopic(std::string topic);
  // Thread-safe.
  Snapshot Take() const;

 private:
  mutable std::mutex mutex_;
  Snapshot state_;  // guarded by mutex_
};

// The process's consumer. Thread-safe; never destroyed.
ConsumerProgress& Consumer();

}  // namespace riskd::metrics
