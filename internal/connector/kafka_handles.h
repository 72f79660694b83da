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

// The consumer never leaves its group (the service has no orderly stop), and
// a destroyed handle (in tests) does not either: closing would wait for the
// group, without end after a fatal error. The group drops the member once its
// session times out.
inline void DestroyWithoutClose(rd_kafka_t* handle) {
  rd_kafka_destroy_flags(handle, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
}

using KafkaConf = std::unique_ptr<rd_kafka_conf_t, internal::Destroyer<rd_kafka_conf_destroy>>;
using KafkaHandle = std::unique_ptr<rd_kafka_t, internal::Destroyer<DestroyWithoutClose>>;
// REQUIRES: destroyed before the handle it came from.
using KafkaQueue = std::unique_ptr<rd_kafka_queue_t, internal::Destroyer<rd_kafka_queue_destroy>>;
using KafkaEvent = std::unique_ptr<rd_kafka_event_t, internal::Destroyer<rd_kafka_event_destroy>>;
using KafkaMetadata =
    std::unique_ptr<const rd_kafka_metadata_t, internal::Destroyer<rd_kafka_metadata_destroy>>;
using PartitionList = std::unique_ptr<rd_kafka_topic_partition_list_t,
                                      internal::Destroyer<rd_kafka_topic_partition_list_destroy>>;

}  // namespace riskd::connector
