// GroupOffsets: what a consumer group has committed on the test topic,
// asked of the test broker on its PLAINTEXT listener.
//
//   GroupOffsets group("kafka_scanner_clients");
//   std::optional<PartitionOffsets> committed = group.Committed();
//
// The handle carries the group's id but never subscribes or assigns, so it
// never joins the group: riskd's membership and partitions stay as they are,
// and nothing is committed on its behalf.
#pragma once

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace riskd::testing {

// Partition number to offset: the next record to read.
using PartitionOffsets = std::map<int32_t, int64_t>;

class GroupOffsets {
 public:
  explicit GroupOffsets(const std::string& group_id);
  ~GroupOffsets();
  GroupOffsets(const GroupOffsets&) = delete;
  GroupOffsets& operator=(const GroupOffsets&) = delete;

  // True once the group has committed at least `end` in every partition
  // of `end` that has an event (an end above 0); false too when the broker
  // did not answer.
  bool CommittedReach(const PartitionOffsets& end);
  // The group's committed offset of every partition of the topic that has
  // one; nullopt when the broker did not answer within `timeout`.
  std::optional<PartitionOffsets> Committed(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The end of every partition of the topic (its high watermark: the offset
  // the next record written will get); nullopt when the broker did not
  // answer within `timeout`.
  std::optional<PartitionOffsets> Ends(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  // The topic's partition numbers, from the broker's metadata.
  std::optional<std::vector<int32_t>> Partitions(std::chrono::milliseconds timeout);

  rd_kafka_t* handle_ = nullptr;
};

// The offsets added up over the partitions; 0 for none.
int64_t Sum(const std::optional<PartitionOffsets>& offsets);

}  // namespace riskd::testing
