/*
 * Parses one librdkafka statistics report into a DOM and goes down from "topics" to the wanted
 * topic and its "partitions", making one PartitionOffsets for each usable partition key. A level
 * that is absent or not an object gives an empty result, while text that does not parse is an
 * error. Offset() folds unknown offsets into -1.
 */
#include "internal/connector/consumer_statistics.h"

#include <simdjson.h>

#include <charconv>
#include <string>

namespace riskd::connector {
namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// librdkafka writes -1001 (RD_KAFKA_OFFSET_INVALID) for an offset it does
// not know; any negative value means the same to us.
int64_t Offset(const object& partition, std::string_view field) {
  int64_t value = -1;
  // A missing field, a value that is no int64_t and a negative one all end here: -1001 gives -1,
  // while 0 stays 0.
  if (partition[field].get(value) != simdjson::SUCCESS || value < 0) return -1;
  return value;
}

}  // namespace

Result<std::vector<metrics::PartitionOffsets>> PartitionOffsetsFromStatistics(
    std::string_view report, std::string_view topic) {
  simdjson::dom::parser parser;
  element root;
  if (const auto error = parser.parse(report.data(), report.size()).get(root)) {
    return Status::Error(std::string("statistics: ") + simdjson::error_message(error));
  }
  std::vector<metrics::PartitionOffsets> found;
  object topics;
  if (root["topics"].get(topics) != simdjson::SUCCESS) return found;  // none assigned yet
  object partitions;
  if (topics[topic]["partitions"].get(partitions) != simdjson::SUCCESS) return found;
  for (const auto field : partitions) {
    int32_t id = -1;
    const std::string_view key = field.key;
    // The key "-1" parses as a number, so the id test is what drops it.
    if (std::from_chars(key.data(), key.data() + key.size(), id).ec != std::errc() || id < 0) {
      continue;
    }
    object partition;
    // One such partition fails the whole report, those already found included.
    if (field.value.get(partition) != simdjson::SUCCESS) {
      return Status::Error("statistics: partition " + std::string(key) + " is not an object");
    }
    found.push_back(metrics::PartitionOffsets{
        .partition = id,
        .position = Offset(partition, "app_offset"),
        .high_watermark = Offset(partition, "hi_offset"),
        .committed = Offset(partition, "committed_offset"),
        .stored = Offset(partition, "stored_offset"),
        .low_watermark = Offset(partition, "lo_offset"),
    });
  }
  return found;
}

}  // namespace riskd::connector
