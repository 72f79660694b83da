/*
 * Copies a histogram's atomic cells into a plain struct.
 */
#include "internal/metrics/histogram.h"

namespace riskd::metrics {

Histogram::Counts Histogram::Take() const {
  Counts counts;
  counts.buckets.reserve(upper_bounds_.size() + 1);
  // The inclusive limit also reads the open bucket past the last bound.
  for (size_t i = 0; i <= upper_bounds_.size(); ++i) {
    counts.buckets.push_back(buckets_[i].load(std::memory_order_relaxed));
  }
  counts.sum = sum_.load(std::memory_order_relaxed);
  return counts;
}

}  // namespace riskd::metrics
