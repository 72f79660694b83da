// The one way tests make a librdkafka client of the test broker (its
// PLAINTEXT listener): a producer for records, a consumer handle that reads
// a group's offsets, an admin client.
#pragma once

#include <librdkafka/rdkafka.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace riskd::testing {

using TestKafkaProperties = std::vector<std::pair<const char*, std::string>>;

// A client of `type` with bootstrap.servers set to the test broker and
// `properties`; `configure`, when given, runs on the configuration last
// (callbacks, opaque). Every failure is reported to the running test,
// naming `what`; nullptr when no client could be made. The caller owns the
// handle (rd_kafka_destroy).
rd_kafka_t* NewTestKafkaClient(rd_kafka_type_t type, const char* what,
                               const TestKafkaProperties& properties = {},
                               const std::function<void(rd_kafka_conf_t*)>& configure = {});

}  // namespace riskd::testing
