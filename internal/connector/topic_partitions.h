// The partition numbers of the topic riskd reads, as the broker's metadata
// gives them now.
#pragma once

#include <librdkafka/rdkafka.h>

#include <cstdint>
#include <vector>

#include "internal/status/status.h"

namespace riskd::connector {

// Ascending; empty when the broker knows no such topic. librdkafka's
// failure when the broker did not answer within `timeout_ms`.
Result<std::vector<int32_t>> TopicPartitions(rd_kafka_t* handle, int timeout_ms);

}  // namespace riskd::connector
