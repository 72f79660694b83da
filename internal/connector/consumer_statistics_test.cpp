/*
 * Runs PartitionOffsetsFromStatistics on literal reports, with no broker. The first test reads a
 * full report and checks two partitions, one with known offsets and one without; the second goes
 * through a table of small reports and checks which are accepted.
 */
#include "internal/connector/consumer_statistics.h"

#include <gtest/gtest.h>

namespace riskd::connector {
namespace {

// Trimmed from a report of librdkafka 2.0 for a consumer holding partitions
// 0 and 1: partition 1 freshly assigned, nothing fetched or stored yet.
constexpr char kReport[] = R"({
  "name": "kafka_scanner_client_1#consumer-1", "type": "consumer", "ts": 1,
  "brokers": {"127.0.0.1:19093/1": {"toppars": {"ENTITY_RISK_LEVEL-0": {"partition": 0}}}},
  "topics": {
    "OTHER": {"partitions": {"0": {"partition": 0, "hi_offset": 999, "app_offset": 3}}},
    "ENTITY_RISK_LEVEL": {"topic": "ENTITY_RISK_LEVEL", "partitions": {
      "0": {"partition": 0, "fetch_state": "active", "app_offset": 120, "stored_offset": 118,
            "committed_offset": 100, "lo_offset": 0, "hi_offset": 130, "ls_offset": 130,
            "consumer_lag": 30, "consumer_lag_stored": 12},
      "1": {"partition": 1, "fetch_state": "offset-query", "app_offset": -1001,
            "stored_offset": -1001, "committed_offset": -1001, "lo_offset": -1,
            "hi_offset": -1},
      "-1": {"partition": -1, "app_offset": -1001, "hi_offset": -1}}}},
  "cgrp": {"state": "up", "assignment_size": 2}
})";

TEST(PartitionOffsetsFromStatisticsTest, ReadsTheTopicsPartitionsAndNothingElse) {
  const Result<std::vector<metrics::PartitionOffsets>> found =
      PartitionOffsetsFromStatistics(kReport, "ENTITY_RISK_LEVEL");
  ASSERT_TRUE(found.ok()) << found.status().text();
  // Three keys stand under the topic, and "-1" is dropped.
  ASSERT_EQ(found.value().size(), 2u);
  // Indexing relies on the result keeping the report's order, "0" before "1".
  const metrics::PartitionOffsets& p0 = found.value()[0];
  EXPECT_EQ(p0.partition, 0);
  EXPECT_EQ(p0.position, 120);
  EXPECT_EQ(p0.stored, 118);
  EXPECT_EQ(p0.committed, 100);
  EXPECT_EQ(p0.low_watermark, 0);
  EXPECT_EQ(p0.high_watermark, 130);
  // 130 - 118: the lag counts from the stored offset, as consumer_lag_stored does; from the
  // committed one it would be 30.
  EXPECT_EQ(p0.Lag(), 12);
  const metrics::PartitionOffsets& p1 = found.value()[1];
  EXPECT_EQ(p1.partition, 1);
  EXPECT_EQ(p1.position, -1);
  EXPECT_EQ(p1.stored, -1);
  EXPECT_EQ(p1.high_watermark, -1);
  // Every offset of this partition is unknown, so the lag is absent rather than 0.
  EXPECT_EQ(p1.Lag(), std::nullopt);
}

TEST(PartitionOffsetsFromStatisticsTest, ReportsWithoutTheTopicNameNoPartitionAndBadOnesFail) {
  struct Case {
    const char* report;
    bool ok;
  };
  // Having no partitions is a valid answer at three depths: no such topic, no "topics" at all, an
  // empty "partitions". A partition that is the number 7 is an error, and so is a text cut off
  // after a colon.
  const Case cases[] = {
      {R"({"name":"c","topics":{}})", true},
      {R"({"name":"c"})", true},
      {R"({"topics":{"ENTITY_RISK_LEVEL":{"partitions":{}}}})", true},
      {R"({"topics":{"ENTITY_RISK_LEVEL":{"partitions":{"0":7}}}})", false},
      {R"({"topics":)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const Result<std::vector<metrics::PartitionOffsets>> found =
        PartitionOffsetsFromStatistics(c.report, "ENTITY_RISK_LEVEL");
    EXPECT_EQ(found.ok(), c.ok) << c.report;
    if (found.ok()) EXPECT_TRUE(found.value().empty()) << c.report;
  }
}

}  // namespace
}  // namespace riskd::connector
