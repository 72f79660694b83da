/*
 * Builds consumer snapshots by hand, judges them, and compares both the verdict and the exact JSON
 * text. No broker, store or clock takes part, so each case depends only on its own row.
 */
#include "internal/ops/readiness.h"

#include <gtest/gtest.h>

namespace riskd::ops {
namespace {

using metrics::ConsumerProgress;
using metrics::PartitionOffsets;

// Fills the assignment as well as the offsets, because held partitions are counted from the
// assignment. The ids are copied out before the vector is moved away.
ConsumerProgress::Snapshot Holding(std::vector<PartitionOffsets> partitions) {
  ConsumerProgress::Snapshot s;
  for (const PartitionOffsets& p : partitions) s.assignment.push_back(p.partition);
  s.partitions = std::move(partitions);
  return s;
}

TEST(ReadinessTest, ReadyOnlyWithAUsableStoreAnAssignmentAndLagWithinTheBoundAndNoShutdown) {
  // Lag is summed over the partitions: 1000 + 1 = 1001, one past the bound, though each partition
  // alone is within it.
  const ConsumerProgress::Snapshot behind_1001 =
      Holding({{.partition = 0, .high_watermark = 1000, .committed = 0},
               {.partition = 1, .high_watermark = 1, .committed = 0}});
  const ConsumerProgress::Snapshot behind_1000 =
      Holding({{.partition = 0, .high_watermark = 1000, .committed = 0}});
  // Without a high watermark there is nothing to measure against, so the lag is unknown rather
  // than 0.
  const ConsumerProgress::Snapshot not_known = Holding({{.partition = 0, .committed = 0}});
  struct Case {
    const char* name;
    bool store;
    ConsumerProgress::Snapshot consumer;
    int64_t max_lag;
    bool ready;
    const char* json;
    bool shutting_down = false;
  };
  // An empty snapshot has lag 0, not null, so the rows holding nothing miss "assignment" but not
  // "lag". The bound is inclusive: 1000 passes at 1000, and 0 passes at 0.
  const Case cases[] = {
      {"all there", true, behind_1000, 1000, true, R"({"ready":true,"lag":1000})"},
      {"one past the bound", true, behind_1001, 1000, false,
       R"({"ready":false,"missing":["lag"],"lag":1001,"max_lag":1000})"},
      {"lag not known yet", true, not_known, 1000, false,
       R"({"ready":false,"missing":["lag"],"lag":null,"max_lag":1000})"},
      {"store not usable", false, behind_1000, 1000, false,
       R"({"ready":false,"missing":["store"],"lag":1000,"max_lag":1000})"},
      {"nothing held", true, {}, 1000, false,
       R"({"ready":false,"missing":["assignment"],"lag":0,"max_lag":1000})"},
      {"nothing at all", false, {}, 0, false,
       R"({"ready":false,"missing":["store","assignment"],"lag":0,"max_lag":0})"},
      {"a bound of zero, caught up", true,
       Holding({{.partition = 3, .high_watermark = 5, .stored = 5}}), 0, true,
       R"({"ready":true,"lag":0})"},
      {"all there, but shutting down", true, behind_1000, 1000, false,
       R"({"ready":false,"missing":["shutdown"],"lag":1000,"max_lag":1000})", true},
      {"shutting down with nothing else there", false, {}, 1000, false,
       R"({"ready":false,"missing":["shutdown","store","assignment"],"lag":0,"max_lag":1000})",
       true},
  };
  for (const Case& c : cases) {
    const Readiness r = JudgeReadiness(c.store, c.consumer, c.max_lag, c.shutting_down);
    EXPECT_EQ(r.ready(), c.ready) << c.name;
    EXPECT_EQ(r.Json(), c.json) << c.name;
  }
}

// A topic the broker lacks is named, so an operator sees why riskd holds
// no partition; it is never ready while the broker says so.
TEST(ReadinessTest, AMissingTopicIsNamed) {
  // Nothing is held here, so "assignment" is missing along with "topic", while the lag is a known
  // 0.
  ConsumerProgress::Snapshot waiting;
  waiting.missing_topic = "ENTITY_RISK_LEVEL";
  Readiness r = JudgeReadiness(true, waiting, 1000, false);
  EXPECT_FALSE(r.ready());
  EXPECT_EQ(r.Json(), R"({"ready":false,"missing":["topic","assignment"],)"
                      R"("topic":"ENTITY_RISK_LEVEL","lag":0,"max_lag":1000})");
  // One partition, lag 5 - 5 = 0 and a usable store: the missing topic alone decides.
  ConsumerProgress::Snapshot held = Holding({{.partition = 0, .high_watermark = 5, .stored = 5}});
  held.missing_topic = "ENTITY_RISK_LEVEL";  // a stale answer still keeps it out
  EXPECT_FALSE(JudgeReadiness(true, held, 1000, false).ready());
}

}  // namespace
}  // namespace riskd::ops
