/*
 * Drives the report with hand-made readiness samples and time points, so intervals pass without
 * waiting. Each call builds on the baseline left by the ones before it, so their order matters.
 */
#include "internal/ops/catch_up.h"

#include <gtest/gtest.h>

namespace riskd::ops {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

Readiness Behind(std::optional<int64_t> lag, size_t partitions = 4) {
  return Readiness{.store_usable = true, .partitions = partitions, .lag = lag, .max_lag = 1000};
}

TEST(CatchUpReportTest, OneRecordPerIntervalWhileBehindWithTheRateOfThatInterval) {
  CatchUpReport report;
  const Clock::time_point t0{};
  EXPECT_EQ(report.Next(Behind(500000), 0, t0), std::nullopt);  // starts measuring
  // Nine seconds is short of the interval, and the baseline stays at t0.
  EXPECT_EQ(report.Next(Behind(400000), 50000, t0 + seconds(9)), std::nullopt);
  // 100,000 events in 10 s is 10,000 a second, and 300,000 at that rate takes 30 s.
  EXPECT_EQ(report.Next(Behind(300000), 100000, t0 + seconds(10)),
            "Catching up: 300000 events behind on 4 partitions, applying 10000 events/s, about "
            "30s to go.");
  EXPECT_EQ(report.Next(Behind(300000), 100000, t0 + seconds(15)), std::nullopt);
  // The total has not moved since the record at 10 s, so the rate is zero.
  EXPECT_EQ(report.Next(Behind(300000, 1), 100000, t0 + seconds(20)),
            "Catching up: 300000 events behind on 1 partition, no events applied in the last 10s.");
}

TEST(CatchUpReportTest, SilentWithinTheBoundOrWhileTheLagIsNotKnownAndMeasuresAfreshAfter) {
  CatchUpReport report;
  const Clock::time_point t0{};
  EXPECT_EQ(report.Next(Behind(5000), 0, t0), std::nullopt);
  // This drops the baseline set at t0.
  EXPECT_EQ(report.Next(Behind(1000), 10, t0 + seconds(10)), std::nullopt);  // within the bound
  EXPECT_EQ(report.Next(Behind(std::nullopt), 10, t0 + seconds(20)), std::nullopt);
  // Behind again: no record until a whole interval of its own has passed.
  EXPECT_EQ(report.Next(Behind(3000), 100, t0 + seconds(30)), std::nullopt);
  EXPECT_EQ(report.Next(Behind(2000), 100, t0 + seconds(35)), std::nullopt);
  // Measured from 30 s: 1,000 events in 10 s is 100 a second, and 2000 take 20 s.
  EXPECT_EQ(report.Next(Behind(2000), 1100, t0 + seconds(40)),
            "Catching up: 2000 events behind on 4 partitions, applying 100 events/s, about 20s "
            "to go.");
}

}  // namespace
}  // namespace riskd::ops
