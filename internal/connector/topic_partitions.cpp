/*
 * Asks the broker for the metadata of one topic and returns its partition ids, sorted, copied out
 * before the metadata is freed.
 */
#include "internal/connector/topic_partitions.h"

#include <algorithm>
#include <memory>

#include "internal/connector/consumer.h"
#include "internal/connector/kafka_handles.h"

namespace riskd::connector {

Result<std::vector<int32_t>> TopicPartitions(rd_kafka_t* handle, int timeout_ms) {
  std::unique_ptr<rd_kafka_topic_t, internal::Destroyer<rd_kafka_topic_destroy>> topic(
      rd_kafka_topic_new(handle, kTopic, nullptr));
  const rd_kafka_metadata_t* metadata = nullptr;
  // The 0 asks for this topic alone; with 1 the reply would cover the whole cluster and the loops
  // below would mix in other topics' ids.
  if (const rd_kafka_resp_err_t code =
          rd_kafka_metadata(handle, 0, topic.get(), &metadata, timeout_ms);
      code != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Status::Error(rd_kafka_err2str(code));
  }
  std::vector<int32_t> partitions;
  for (int t = 0; t < metadata->topic_cnt; ++t) {
    for (int p = 0; p < metadata->topics[t].partition_cnt; ++p) {
      partitions.push_back(metadata->topics[t].partitions[p].id);
    }
  }
  rd_kafka_metadata_destroy(metadata);
  std::sort(partitions.begin(), partitions.end());
  return partitions;
}

}  // namespace riskd::connector
