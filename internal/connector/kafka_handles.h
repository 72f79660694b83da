// Move-only owners of librdkafka's C handles. Each destroys its handle with
// the one call librdkafka gives for it; release() hands ownership on (as
// rd_kafka_new does with a configuration).
#pragma once

#include <librdkafka/rdkafka.h>

#include <memory>

namespace riskd::connector {

namespace internal {
template <auto Destroy>
struct Destroyer {
  template <typename T>
  void operator()(T* handle) const {
    Destroy(handle);
  }
};
}  // namespace internal

using KafkaConf = std::unique_ptr<rd_kafka_conf_t, internal::Destroyer<rd_kafka_conf_destroy>>;
// Destroying a consumer handle also closes it, which may wait for the group.
using KafkaHandle = std::unique_ptr<rd_kafka_t, internal::Destroyer<rd_kafka_destroy>>;
// REQUIRES: destroyed before the handle it came from.
using KafkaQueue = std::unique_ptr<rd_kafka_queue_t, internal::Destroyer<rd_kafka_queue_destroy>>;
using KafkaEvent = std::unique_ptr<rd_kafka_event_t, internal::Destroyer<rd_kafka_event_destroy>>;
using PartitionList = std::unique_ptr<rd_kafka_topic_partition_list_t,
                                      internal::Destroyer<rd_kafka_topic_partition_list_destroy>>;

}  // namespace riskd::connector
