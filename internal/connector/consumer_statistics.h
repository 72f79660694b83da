// The partitions' offsets in librdkafka's statistics report (the JSON of
// `statistics.interval.ms`). librdkafka fills it from what it already holds
// (the high watermark of the last fetch answer, the offsets stored and
// committed), so reading it costs the broker nothing, unlike
// rd_kafka_committed or rd_kafka_query_watermark_offsets.
#pragma once

#include <string_view>
#include <vector>

#include "internal/metrics/consumer_progress.h"
#include "internal/status/status.h"

namespace riskd::connector {

// The offsets of every partition of `topic` the report names (librdkafka's
// "unknown partition" -1 left out); offsets librdkafka does not know (its
// -1001) read as -1. An error when the report is not JSON of the expected
// shape.
Result<std::vector<metrics::PartitionOffsets>> PartitionOffsetsFromStatistics(
    std::string_view report, std::string_view topic);

}  // namespace riskd::connector
