// OffsetTracker: decides which Kafka offset may be stored for commit, so
// that a commit never passes an event whose outcome is not yet final.
//
// Every record read is Begun with its partition and offset; it is Finished
// once its outcome is final (written, or dropped after a failed write or a
// failed decode). Records of one partition finish out of order: a record that
// does not decode finishes at once, while the ones before it may still wait
// in the pump or the store writer. The offset stored for a partition is
// therefore the lowest offset still in flight, or one past the highest
// finished offset when none is; it only ever moves forward.
//
// Offsets name records for good: one finished in an earlier assignment of
// the partition stays finished when the partition comes back and its records
// are delivered again.
//
// Records finished together (the store writer's batch) are settled as one:
// each partition they touch is stored once, after all of them are finished,
// so storing costs once per partition per batch, not once per record.
//
// Thread safety: any thread. `store` is called under the tracker's lock, in
// the order of the offsets it is given for a partition, never backwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <vector>

namespace riskd::connector {

class OffsetTracker {
 public:
  // Hands the next offset to read from `partition` (everything before it is
  // final) to the store, e.g. rd_kafka_offsets_store.
  using StoreOffset = std::function<void(int32_t partition, int64_t next_offset)>;

  struct Record {
    int32_t partition;
    int64_t offset;
  };

  explicit OffsetTracker(StoreOffset store) : store_(std::move(store)) {}
  OffsetTracker(const OffsetTracker&) = delete;
  OffsetTracker& operator=(const OffsetTracker&) = delete;

  void Begin(int32_t partition, int64_t offset);
  // REQUIRES: Begin(partition, offset) came first (once per Finish).
  void Finish(int32_t partition, int64_t offset);
  // Finishes every record of `records` (each Begun first), then stores once
  // for each partition they touch.
  void Finish(std::span<const Record> records);

  // Waits until every record begun is finished (its offset stored when it
  // moved the partition on), or `deadline`: false when that came first.
  // Called before partitions are given up, so that their next owner starts
  // after everything this process read of them.
  bool WaitUntilSettled(std::chrono::steady_clock::time_point deadline);

 private:
  struct Partition {
    std::multiset<int64_t> in_flight;
    int64_t highest_finished = -1;
    int64_t stored = -1;  // the last offset handed to store_
  };

  // Stores the partition's next offset when it moved forward.
  void StoreNext(int32_t partition, Partition& p);

  const StoreOffset store_;
  std::mutex mutex_;
  std::map<int32_t, Partition> partitions_;  // guarded by mutex_
  size_t in_flight_ = 0;                     // guarded by mutex_: over all partitions
  std::condition_variable settled_;          // in_flight_ came to 0
  // The partitions one call to Finish touched; kept to reuse its memory.
  std::vector<std::pair<int32_t, Partition*>> touched_;  // guarded by mutex_
};

}  // namespace riskd::connector
