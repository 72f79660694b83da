// What riskd counts about itself: one process-wide set of cells that the
// consumer, the store writer, the readers and the HTTP sessions update as
// they work, and that the ops listener's /metrics reads (internal/ops).
//
// The cells are the process's like the logger is: every thread that counts
// finds them here without anything passed down, and they cost the same
// (a relaxed atomic add, see counter.h) whether or not anything ever reads
// them, so nothing checks whether the ops listener is on.
//
// Each group of cells sits on cache lines of its own, so that the threads
// of one group do not slow those of another.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/metrics/counter.h"
#include "internal/metrics/histogram.h"

namespace riskd::metrics {

// Bounds of the duration histograms, in nanoseconds: 100 µs to 10 s.
inline constexpr uint64_t kDurationBoundsNs[] = {
    100'000,     250'000,     500'000,       1'000'000,     2'500'000,     5'000'000,
    10'000'000,  25'000'000,  50'000'000,    100'000'000,   250'000'000,   500'000'000,
    1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};
// Bounds of the group size histogram, in events: powers of two up to the
// writer's largest group.
inline constexpr uint64_t kGroupSizeBounds[] = {1,   2,   4,   8,    16,   32,  64,
                                                128, 256, 512, 1024, 2048, 4096};

inline uint64_t Nanoseconds(std::chrono::steady_clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Bounds of the histogram of ids per batch request: up to the most one may
// ask for (api/batch_request.h).
inline constexpr uint64_t kBatchIdsBounds[] = {0,  1,   2,   5,   10,  20,
                                               50, 100, 200, 500, 1000};

// Updated by the consumer thread.
struct alignas(64) IngestMetrics {
  Counter records_read;     // records taken from Kafka, decodable or not
  Counter decode_failures;  // records that did not decode (dropped)
  Counter read_errors;      // errors the consumer reported instead of a record
  // Offsets the store's positions needed that the topic no longer held
  // (deleted by retention, or by hand, before they were applied).
  Counter unreadable_offsets;
  // Partitions being read again from far behind (connector/rebuild_progress.h).
  std::atomic<int64_t> rebuilding_partitions{0};
};

// Updated by the store writer (events, groups) and the readers (failures).
struct alignas(64) StoreMetrics {
  // Final outcomes of events handed to the writer.
  Counter inserted;      // a new user's first row
  Counter updated;       // an existing user's row
  Counter failed_write;  // refused on its own values, logged and dropped
  // Attempts that met a store-wide failure (each one is retried).
  Counter write_retries;
  // True from a store-wide failure until an attempt succeeds.
  std::atomic<bool> write_failing{false};
  // When the writer's current attempt at a group (or lone event) began, in
  // steady_clock ticks; 0 between attempts. An attempt that lasts is a
  // store that does not answer, though nothing has failed yet.
  std::atomic<int64_t> attempt_started{0};
  Histogram group_size{kGroupSizeBounds};
  // One per group (or lone event): from its first statement until its
  // outcome is final, for the attempt that got there.
  Histogram commit_duration{kDurationBoundsNs};
  // Reads for a request that failed: the client was answered 503.
  alignas(64) Counter read_failures;
};

// The routes requests are counted by. kOther: the router's or the HTTP
// layer's own answers (redirects, not found, refused requests).
enum class HttpRoute : uint8_t { kRiskScore, kRiskScores, kMetrics, kHealthz, kReadyz, kOther };
inline constexpr size_t kHttpRouteCount = 6;
// The route's label value: its path pattern, or "other".
std::string_view HttpRouteLabel(HttpRoute route);

// Updated by the HTTP I/O threads.
struct alignas(64) HttpMetrics {
  static constexpr int kFirstStatus = 100;
  static constexpr int kStatusCount = 500;  // 100 to 599

  struct Route {
    std::array<Counter, kStatusCount> answers;  // by status - kFirstStatus
    // From a request's first byte to the last byte of its answer handed to
    // the kernel.
    Histogram duration{kDurationBoundsNs};
  };

  // REQUIRES: 100 <= status <= 599 (every status the server writes).
  void CountAnswer(HttpRoute route, int status) {
    routes[static_cast<size_t>(route)].answers[static_cast<size_t>(status - kFirstStatus)].Add();
  }

  Gauge open_connections;
  std::array<Route, kHttpRouteCount> routes;
  // Ids asked for by each POST /risk/scores that was not refused.
  Histogram batch_ids{kBatchIdsBounds};
};

struct ServiceMetrics {
  IngestMetrics ingest;
  StoreMetrics store;
  HttpMetrics http;
};

// The process's cells. Thread-safe; never destroyed.
ServiceMetrics& Service();

}  // namespace riskd::metrics
