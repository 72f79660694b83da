/*
 * Checks the edges of the buckets and that observations from several threads at once are not lost.
 */
#include "internal/metrics/histogram.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace riskd::metrics {
namespace {

constexpr uint64_t kBounds[] = {1, 10, 100};

TEST(HistogramTest, AValueOnABoundCountsInThatBucketAndPastTheLastInTheOpenOne) {
  Histogram h(kBounds);
  for (const uint64_t v : {0, 1, 2, 10, 11, 100, 101, 1'000'000}) h.Observe(v);
  const Histogram::Counts c = h.Take();
  // 0 and 1 fall in the first bucket, 2 and 10 in the second, 11 and 100 in the third.
  EXPECT_EQ(c.buckets, (std::vector<uint64_t>{2, 2, 2, 2}));
  EXPECT_EQ(c.sum, 0u + 1 + 2 + 10 + 11 + 100 + 101 + 1'000'000);
}

TEST(HistogramTest, ObservationsFromManyThreadsAreAllCounted) {
  Histogram h(kBounds);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&h] {
      for (int i = 0; i < 10000; ++i) h.Observe(static_cast<uint64_t>(i % 200));
    });
  }
  for (std::thread& t : threads) t.join();
  const Histogram::Counts c = h.Take();
  uint64_t total = 0;
  for (const uint64_t n : c.buckets) total += n;
  EXPECT_EQ(total, 40000u);
  // Each thread runs through 0 to 199 fifty times, 19,900 a round.
  EXPECT_EQ(c.sum, 4u * 50 * (199 * 200 / 2));
}

}  // namespace
}  // namespace riskd::metrics
