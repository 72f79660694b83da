/*
 * Asks the broker, through one librdkafka consumer handle, what a group has committed and where
 * the topic's partitions end. Both questions start by fetching the partition list from the
 * metadata, and each request gets the full timeout to itself. CommittedReach then compares ends
 * the caller took earlier with what is committed at the moment of the call.
 */
#include "tests/support/group_offsets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "tests/support/test_broker.h"
#include "tests/support/test_kafka_client.h"

namespace riskd::testing {
namespace {

using PartitionList =
    std::unique_ptr<rd_kafka_topic_partition_list_t, void (*)(rd_kafka_topic_partition_list_t*)>;
using Metadata = std::unique_ptr<const rd_kafka_metadata_t, void (*)(const rd_kafka_metadata_t*)>;

int Millis(std::chrono::milliseconds timeout) { return static_cast<int>(timeout.count()); }

}  // namespace

GroupOffsets::GroupOffsets(const std::string& group_id) {
  handle_ = NewTestKafkaClient(RD_KAFKA_CONSUMER, "offsets reader",
                               {
                                   {"group.id", group_id},
                                   // It holds no assignment, but nothing of
                                   // ours may ever reach the group's offsets.
                                   {"enable.auto.commit", "false"},
                               });
}

GroupOffsets::~GroupOffsets() {
  if (handle_ != nullptr) rd_kafka_destroy(handle_);
}

std::optional<std::vector<int32_t>> GroupOffsets::Partitions(std::chrono::milliseconds timeout) {
  // Committed and Ends both come through this check before they use the handle themselves, so a
  // null handle gives nullopt everywhere.
  if (handle_ == nullptr) return std::nullopt;
  rd_kafka_topic_t* topic = rd_kafka_topic_new(handle_, kTopic, nullptr);
  const rd_kafka_metadata_t* raw = nullptr;
  // The 0 limits the request to the given topic. The metadata is an allocation of its own, so the
  // topic handle can be destroyed before it is read.
  const rd_kafka_resp_err_t err = rd_kafka_metadata(handle_, 0, topic, &raw, Millis(timeout));
  rd_kafka_topic_destroy(topic);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return std::nullopt;
  const Metadata metadata(raw, rd_kafka_metadata_destroy);
  // The request as a whole can succeed while the topic carries an error of its own, so both levels
  // are checked.
  if (metadata->topic_cnt != 1 || metadata->topics[0].err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return std::nullopt;
  }
  std::vector<int32_t> partitions;
  const rd_kafka_metadata_topic_t& t = metadata->topics[0];
  for (int i = 0; i < t.partition_cnt; ++i) partitions.push_back(t.partitions[i].id);
  return partitions;
}

std::optional<PartitionOffsets> GroupOffsets::Committed(std::chrono::milliseconds timeout) {
  const std::optional<std::vector<int32_t>> partitions = Partitions(timeout);
  if (!partitions) return std::nullopt;
  PartitionList list(rd_kafka_topic_partition_list_new(static_cast<int>(partitions->size())),
                     rd_kafka_topic_partition_list_destroy);
  for (int32_t p : *partitions) rd_kafka_topic_partition_list_add(list.get(), kTopic, p);
  if (rd_kafka_committed(handle_, list.get(), Millis(timeout)) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return std::nullopt;
  }
  PartitionOffsets committed;
  for (int i = 0; i < list->cnt; ++i) {
    const rd_kafka_topic_partition_t& entry = list->elems[i];
    // A partition without a commit comes back with a negative offset (RD_KAFKA_OFFSET_INVALID); it
    // is left out of the map, not stored as 0.
    if (entry.err == RD_KAFKA_RESP_ERR_NO_ERROR && entry.offset >= 0) {
      committed[entry.partition] = entry.offset;
    }
  }
  return committed;
}

std::optional<PartitionOffsets> GroupOffsets::Ends(std::chrono::milliseconds timeout) {
  const std::optional<std::vector<int32_t>> partitions = Partitions(timeout);
  if (!partitions) return std::nullopt;
  PartitionOffsets ends;
  for (int32_t p : *partitions) {
    int64_t low = 0;
    int64_t high = 0;
    if (rd_kafka_query_watermark_offsets(handle_, kTopic, p, &low, &high, Millis(timeout)) !=
        RD_KAFKA_RESP_ERR_NO_ERROR) {
      // One failed partition voids the whole answer, so a caller never takes a partial map for all
      // the ends.
      return std::nullopt;
    }
    ends[p] = high;
  }
  return ends;
}

bool GroupOffsets::CommittedReach(const PartitionOffsets& end) {
  const std::optional<PartitionOffsets> committed = Committed();
  if (!committed) return false;
  return std::all_of(end.begin(), end.end(), [&](const auto& partition_end) {
    // Nothing was ever written to a partition whose end is 0, so no commit is expected there. With
    // ends {0: 5, 1: 0}, a commit of 5 in partition 0 is enough; a commit of 4, or none, is not.
    if (partition_end.second <= 0) return true;
    const auto it = committed->find(partition_end.first);
    return it != committed->end() && it->second >= partition_end.second;
  });
}

// Null and an empty map both give 0, so the sum alone cannot tell a failed query from a group
// without commits.
int64_t Sum(const std::optional<PartitionOffsets>& offsets) {
  int64_t sum = 0;
  if (offsets) {
    for (const auto& [partition, offset] : *offsets) sum += offset;
  }
  return sum;
}

}  // namespace riskd::testing
