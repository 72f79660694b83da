/*
 * Keeps one entry for each partition under rebuild, from Begin until Reached sees its end or
 * Forget drops it. The map under the mutex is the truth; the atomic count and the metric are
 * copies of its size. Each change to the map is therefore followed by Publish before the lock is
 * released.
 */
#include "internal/connector/rebuild_progress.h"

#include <cstdio>

#include "internal/connector/consumer.h"
#include "internal/logs/logger.h"
#include "internal/metrics/service_metrics.h"

namespace riskd::connector {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/connector";
using logs::LogLevel;

}  // namespace

void RebuildProgress::Begin(int32_t partition, int64_t from, int64_t to, std::string_view why) {
  LOG_MESSAGE(LogLevel::kInfo, "Rebuilding partition ", partition, " of ", kTopic,
              " from the topic: offsets ", from, " to ", to, " (", why, ").");
  std::lock_guard lock(mutex_);
  // A second Begin for the same partition replaces its entry, so range and start time are those of
  // the latest rebuild.
  rebuilds_[partition] = Rebuild{from, to, std::chrono::steady_clock::now()};
  Publish();
}

void RebuildProgress::Reached(int32_t partition, int64_t next_offset) {
  if (running_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(mutex_);
  const auto found = rebuilds_.find(partition);
  // `to` is exclusive: with `to` at 50, a next offset of 50 means 49 is final and the rebuild is
  // done.
  if (found == rebuilds_.end() || next_offset < found->second.to) return;
  const Rebuild& done = found->second;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - done.began;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", took.count());
  LOG_MESSAGE(LogLevel::kInfo, "Partition ", partition, " of ", kTopic,
              " rebuilt from the topic: offsets ", done.from, " to ", next_offset, ", ",
              next_offset - done.from, " events in ", seconds, " s.");
  // Erased only after the log record, because `done` refers into this entry.
  rebuilds_.erase(found);
  Publish();
}

void RebuildProgress::Forget() {
  std::lock_guard lock(mutex_);
  rebuilds_.clear();
  Publish();
}

void RebuildProgress::Publish() {
  running_.store(static_cast<int64_t>(rebuilds_.size()), std::memory_order_relaxed);
  metrics::Service().ingest.rebuilding_partitions.store(static_cast<int64_t>(rebuilds_.size()),
                                                        std::memory_order_relaxed);
}

}  // namespace riskd::connector
