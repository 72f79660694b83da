// Histogram: a distribution counted in fixed buckets, lock-free.
//
// prometheus-cpp's own histogram takes a mutex on every observation; the
// I/O threads and the store writer observe on their hot paths, so they
// count here instead, one relaxed atomic add per bucket hit and one for the
// sum, and the exposition copies the counts out at scrape time.
//
// Values are whole numbers in the histogram's own unit (nanoseconds,
// events); the exposition scales them (seconds).
//
//   constexpr uint64_t kBounds[] = {1, 2, 4};
//   Histogram sizes(kBounds);
//   sizes.Observe(3);            // bucket "le 4"
//   Histogram::Counts c = sizes.Take();
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace riskd::metrics {

class Histogram {
 public:
  static constexpr size_t kMaxBounds = 16;

  // `upper_bounds`: ascending, at most kMaxBounds, each bucket holding the
  // values up to and including its bound; a last bucket past them is
  // implicit (+Inf). REQUIRES: the bounds outlive the histogram.
  explicit constexpr Histogram(std::span<const uint64_t> upper_bounds)
      : upper_bounds_(upper_bounds) {}
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // Thread-safe.
  void Observe(uint64_t value) {
    size_t bucket = 0;
    while (bucket < upper_bounds_.size() && value > upper_bounds_[bucket]) ++bucket;
    buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(value, std::memory_order_relaxed);
  }

  struct Counts {
    // One per bound, then the +Inf bucket; each bucket's own count, not
    // cumulative.
    std::vector<uint64_t> buckets;
    uint64_t sum = 0;
  };
  // The counts so far. Thread-safe; observations made meanwhile may show in
  // the buckets and not yet in the sum, or the other way round.
  Counts Take() const;

  std::span<const uint64_t> upper_bounds() const { return upper_bounds_; }

 private:
  const std::span<const uint64_t> upper_bounds_;
  std::array<std::atomic<uint64_t>, kMaxBounds + 1> buckets_{};
  std::atomic<uint64_t> sum_{0};
};

}  // namespace riskd::metrics
