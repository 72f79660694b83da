// RebuildProgress: the partitions being read again from far behind (a new,
// lost, restored or corrupt store), so that each rebuild is logged at its
// start and end and shows on /metrics while it runs.
//
// Thread safety: any thread. Reached is called for every batch the store
// writer finishes; with no rebuild running it costs one atomic load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>

namespace riskd::connector {

class RebuildProgress {
 public:
  // A rebuild of `partition` from offset `from` up to `to` (the partition's
  // end when it began) starts; one info record says so, with `why`.
  void Begin(int32_t partition, int64_t from, int64_t to, std::string_view why);
  // Everything before `next_offset` of `partition` is final. Ends its
  // rebuild, with one info record, once that reaches the end it began with.
  void Reached(int32_t partition, int64_t next_offset);
  // The partitions were given up: their rebuilds end unfinished, silently
  // (the next owner reads them from the store's positions).
  void Forget();
  // Rebuilds running now.
  int64_t Running() const { return running_.load(std::memory_order_relaxed); }

 private:
  struct Rebuild {
    int64_t from;
    int64_t to;
    std::chrono::steady_clock::time_point began;
  };
  void Publish();  // REQUIRES: mutex_ held

  std::atomic<int64_t> running_{0};
  std::mutex mutex_;
  std::map<int32_t, Rebuild> rebuilds_;  // guarded by mutex_
};

}  // namespace riskd::connector
