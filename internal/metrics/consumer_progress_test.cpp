/*
 * Checks the lag rule by itself, then how ConsumerProgress carries offsets across reports and
 * rebalances. The later tests act out the calls the consumer makes: an assignment first, then
 * starts, reports or broker answers, with a snapshot taken between steps. The order matters,
 * because offsets given for a partition that is not held are dropped.
 */
#include "internal/metrics/consumer_progress.h"

#include <gtest/gtest.h>

namespace riskd::metrics {
namespace {

TEST(PartitionOffsetsTest, LagCountsFromTheFirstOffsetNotYetFinal) {
  struct Case {
    const char* name;
    PartitionOffsets offsets;
    std::optional<int64_t> lag;
  };
  // Fields left out of a case keep their default of -1, meaning unknown, so each case shows
  // exactly which offsets the result depends on.
  const Case cases[] = {
      {"nothing known", {}, std::nullopt},
      {"no high watermark yet", {.committed = 5}, std::nullopt},
      {"committed only", {.high_watermark = 100, .committed = 40}, 60},
      {"stored ahead of the commit", {.high_watermark = 100, .committed = 40, .stored = 90}, 10},
      {"commit ahead of stored (another member)",
       {.high_watermark = 100, .committed = 95, .stored = 90},
       5},
      {"nothing final yet: from the start of the log",
       {.high_watermark = 100, .low_watermark = 30},
       70},
      {"nothing final and no start known", {.high_watermark = 100}, std::nullopt},
      {"caught up", {.high_watermark = 7, .committed = 7, .stored = 7}, 0},
      {"watermark behind a fresh commit", {.high_watermark = 7, .committed = 9}, 0},
      // The store says where reading started; the commit says nothing of a
      // lost or restored store.
      {"a lost store read from the start, the commit at the end",
       {.high_watermark = 100, .committed = 100, .start = 0},
       100},
      {"started at the store's position, stored since",
       {.high_watermark = 100, .committed = 100, .stored = 60, .start = 20},
       40},
  };
  for (const Case& c : cases) EXPECT_EQ(c.offsets.Lag(), c.lag) << c.name;
}

TEST(ConsumerProgressTest, OnlyHeldPartitionsCountAndAnUnknownOneMakesTheTotalUnknown) {
  ConsumerProgress progress;
  EXPECT_TRUE(progress.Take().assignment.empty());
  EXPECT_EQ(progress.Take().TotalLag(), 0);  // nothing held: nothing behind

  progress.SetAssignment({2, 0});
  // The assignment was given as 2, 0 and comes back sorted.
  EXPECT_EQ(progress.Take().assignment, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(progress.Take().TotalLag(), std::nullopt);

  progress.SetOffsets({{.partition = 0, .high_watermark = 10, .committed = 4},
                       {.partition = 1, .high_watermark = 1000, .committed = 0},
                       {.partition = 2, .high_watermark = 20, .stored = 18}});
  ConsumerProgress::Snapshot s = progress.Take();
  ASSERT_EQ(s.partitions.size(), 2u);
  // Partition 0 is 10 - 4 = 6 behind and partition 2 is 20 - 18 = 2. Partition 1 would add 1000,
  // but it is not held.
  EXPECT_EQ(s.TotalLag(), 6 + 2);

  // Still held: its offsets stay until the next report. Newly held: unknown.
  progress.SetAssignment({0, 3});
  s = progress.Take();
  // Partition 0 is in both assignments, so its entry was carried over. Partition 3 has no offsets
  // yet, which makes the total unknown again.
  EXPECT_EQ(s.partitions[0].high_watermark, 10);
  EXPECT_EQ(s.partitions[1].partition, 3);
  EXPECT_EQ(s.TotalLag(), std::nullopt);

  progress.SetAssignment({});
  EXPECT_TRUE(progress.Take().partitions.empty());
}

// librdkafka's reports carry the end it last fetched; while the consumer is
// held back it stops fetching, and only the broker's answer is current.
TEST(ConsumerProgressTest, AnOlderReportedHighWatermarkNeverLowersTheBrokersAnswer) {
  ConsumerProgress progress;
  progress.SetAssignment({0, 1});
  progress.SetOffsets({{.partition = 0, .high_watermark = 100, .committed = 100},
                       {.partition = 1, .high_watermark = 50, .committed = 50}});
  progress.RaiseHighWatermarks({{.partition = 0, .high_watermark = 900},
                                {.partition = 1, .high_watermark = 40},
                                {.partition = 7, .high_watermark = 5}});
  // Partition 0 is 900 - 100 = 800 behind. For partition 1 the broker's 40 is below the 50 already
  // held, so the 50 stays and its lag is 0.
  EXPECT_EQ(progress.Take().TotalLag(), 800);

  // The next report still says 100 for partition 0: the lag stays 800.
  progress.SetOffsets({{.partition = 0, .high_watermark = 100, .committed = 100},
                       {.partition = 1, .high_watermark = 60, .committed = 50}});
  ConsumerProgress::Snapshot s = progress.Take();
  // The two partitions cover both directions: the reported 100 loses to the held 900, while the
  // reported 60 beats 50.
  EXPECT_EQ(s.partitions[0].high_watermark, 900);
  EXPECT_EQ(s.partitions[1].high_watermark, 60);
  // 900 - 100 = 800 for partition 0, plus 60 - 50 = 10 for partition 1.
  EXPECT_EQ(s.TotalLag(), 810);
  EXPECT_EQ(s.assignment, (std::vector<int32_t>{0, 1}));  // 7 is not held
}

TEST(ConsumerProgressTest, WhereReadingStartedOutlivesTheReportsUntilTheNextAssignment) {
  ConsumerProgress progress;
  progress.SetAssignment({0, 1});
  progress.SetStarts({{.partition = 0, .start = 0, .high_watermark = 500},
                      {.partition = 9, .start = 3, .high_watermark = 4}});
  // Nothing is stored yet, so the lag runs from the start at 0 to the end at 500 that came with
  // it.
  EXPECT_EQ(progress.Take().partitions[0].Lag(), 500);
  progress.SetOffsets({{.partition = 0, .high_watermark = 500, .committed = 500, .stored = 120}});
  // The report carries no start, yet the held one survives it. So the lag counts from the stored
  // 120, 500 - 120 = 380; had the start been lost, the commit at 500 would have made it 0.
  EXPECT_EQ(progress.Take().partitions[0].Lag(), 380);
  // The empty assignment in between is what drops the entry. Going straight from {0, 1} to {0}
  // would copy partition 0 over with its start.
  progress.SetAssignment({});
  progress.SetAssignment({0});
  EXPECT_EQ(progress.Take().partitions[0].start, -1);
}

}  // namespace
}  // namespace riskd::metrics
