#include "internal/connector/replica_assignment.h"

#include "internal/connector/kafka_handles.h"
#include "internal/connector/topic_partitions.h"
#include "internal/logs/logger.h"
#include "internal/metrics/consumer_progress.h"

namespace riskd::connector {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/connector";
using logs::LogLevel;

// Short: the consumer thread waits for the answer, and nothing is read
// meanwhile. An unanswered question is asked again at the next turn.
constexpr int kMetadataTimeoutMs = 5000;

std::vector<int32_t> NewPartitions(const std::vector<int32_t>& all, const std::set<int32_t>& held) {
  std::vector<int32_t> added;
  for (const int32_t partition : all) {
    if (!held.contains(partition)) added.push_back(partition);
  }
  return added;
}

}  // namespace

void ReplicaAssignment::TakeNewPartitions() {
  rd_kafka_t* handle = consumer_.handle();
  const Result<std::vector<int32_t>> all = TopicPartitions(handle, kMetadataTimeoutMs);
  if (!all.ok()) return;  // the broker is away: librdkafka reports that itself
  const std::vector<int32_t> added = NewPartitions(all.value(), held_);
  if (added.empty()) return;

  PartitionList list(rd_kafka_topic_partition_list_new(static_cast<int>(added.size())));
  for (const int32_t partition : added) {
    rd_kafka_topic_partition_list_add(list.get(), kTopic, partition);
  }
  std::optional<std::vector<metrics::PartitionStart>> starts = starts_.Place(handle, list.get());
  if (!starts) return;  // stopping
  if (rd_kafka_error_t* error = rd_kafka_incremental_assign(handle, list.get())) {
    LOG_MESSAGE(LogLevel::kWarning, "Partitions of ", kTopic,
                " could not be assigned; asking again shortly: ", rd_kafka_error_string(error));
    rd_kafka_error_destroy(error);
    return;
  }
  held_.insert(added.begin(), added.end());
  LOG_MESSAGE(LogLevel::kInfo, "Reading ", added.size(), " partition(s) of ", kTopic,
              " as a replica; ", held_.size(), " held in all.");
  // As after a group's assignment: librdkafka's stored offset, which the
  // lag is measured from, follows the store from the start.
  for (const metrics::PartitionStart& start : *starts) {
    if (start.start >= 0) consumer_.StoreOffset(start.partition, start.start);
  }
  metrics::Consumer().SetAssignment({held_.begin(), held_.end()});
  metrics::Consumer().SetStarts(*starts);
}

}  // namespace riskd::connector
