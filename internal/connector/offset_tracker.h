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
// Each record is begun under the current assignment, a number that grows
// each time the partitions are given up in a rebalance (NewAssignment).
// Everything in flight then is given up with the partitions: their next
// owner (this process again, or another) reads them again from the last
// commit, so nothing of an earlier assignment may move an offset any more,
// and finishing such a record changes nothing.
//
// A record given up (GiveUp) leaves the in-flight set without counting as
// finished: no offset is stored past it for the rest of the assignment.
//
// Records finished together (the store writer's batch) are settled as one:
// each partition they touch is stored once, after all of them are finished,
// so storing costs once per partition per batch, not once per record.
//
// Thread safety: any thread. `store` is called under the tracker's lock, in
// the order of the offsets it is given for a partition, never backwards.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "internal/connector/in_flight_offsets.h"

namespace riskd::connector {

class OffsetTracker {
 public:
  // Hands the next offset to read from `partition` (everything before it is
  // final) to the store, e.g. rd_kafka_offsets_store.
  using StoreOffset = std::function<void(int32_t partition, int64_t next_offset)>;

  struct Record {
    int32_t partition;
    int64_t offset;
    uint64_t assignment;
  };

  explicit OffsetTracker(StoreOffset store) : store_(std::move(store)) {}
  OffsetTracker(const OffsetTracker&) = delete;
  OffsetTracker& operator=(const OffsetTracker&) = delete;

  // Returns the assignment the record is begun under.
  uint64_t Begin(int32_t partition, int64_t offset);
  // REQUIRES: Begin(partition, offset) came first (once per Finish or
  // GiveUp), and returned `assignment`.
  void Finish(const Record& record);
  // The same for a record of the current assignment.
  void Finish(int32_t partition, int64_t offset) { Finish({partition, offset, Assignment()}); }
  // Finishes every record of `records` (each Begun first), then stores once
  // for each partition they touch.
  void Finish(std::span<const Record> records);
  // Takes records out of flight without finishing them: their partition
  // moved to another consumer, which reads them again.
  void GiveUp(std::span<const Record> records);

  // Gives up every record in flight and begins a new assignment. Called once
  // partitions are given up in a rebalance, from the thread that Begins.
  void NewAssignment();
  // The assignment records are begun under now. Any thread; no lock.
  uint64_t Assignment() const { return assignment_.load(std::memory_order_acquire); }

  // Waits until every record begun is finished (its offset stored when it
  // moved the partition on), or `deadline`: false when that came first.
  // Called before partitions are given up, so that their next owner starts
  // after everything this process read of them.
  bool WaitUntilSettled(std::chrono::steady_clock::time_point deadline);

 private:
  struct Partition {
    InFlightOffsets in_flight;
    int64_t highest_finished = -1;
    int64_t stored = -1;  // the last offset handed to store_
    // The lowest offset given up: nothing at or past it is stored.
    int64_t given_up_from = std::numeric_limits<int64_t>::max();
  };

  // Stores the partition's next offset when it moved forward.
  void StoreNext(int32_t partition, Partition& p);
  // Takes `records` of the current assignment out of flight, finishing them
  // or not, and stores once for each partition they touch.
  void Settle(std::span<const Record> records, bool finished);

  const StoreOffset store_;
  // Written under mutex_, read without it by Assignment.
  std::atomic<uint64_t> assignment_{0};
  std::mutex mutex_;
  std::map<int32_t, Partition> partitions_;  // guarded by mutex_
  size_t in_flight_ = 0;                     // guarded by mutex_: over all partitions
  std::condition_variable settled_;          // in_flight_ came to 0
  // The partitions one call to Finish touched; kept to reuse its memory.
  std::vector<std::pair<int32_t, Partition*>> touched_;  // guarded by mutex_
};

}  // namespace riskd::connector
