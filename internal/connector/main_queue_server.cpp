#include "internal/connector/main_queue_server.h"

#include <cstring>
#include <optional>
#include <vector>

#include "internal/connector/consumer.h"
#include "internal/connector/consumer_statistics.h"
#include "internal/connector/read_error.h"
#include "internal/logs/logger.h"
#include "internal/metrics/consumer_progress.h"
#include "internal/threads/thread_name.h"

namespace riskd::connector {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/connector";
using logs::LogLevel;

// How long one wait for an event lasts: the pace of the watermark questions
// when no event comes.
constexpr int kPollMs = 1000;
// How long the broker may take to say where the partitions end. The thread
// serves nothing meanwhile; statistics wait that long at worst.
constexpr int kWatermarkTimeoutMs = 2000;

// Whether the broker knows the topic; nullopt when it did not answer. All
// topics are asked for: a question about the one topic could make a broker
// that creates topics on demand create it, and riskd never creates it.
std::optional<bool> TopicExists(rd_kafka_t* handle) {
  const rd_kafka_metadata_t* answer = nullptr;
  if (rd_kafka_metadata(handle, 1, nullptr, &answer, kWatermarkTimeoutMs) !=
      RD_KAFKA_RESP_ERR_NO_ERROR) {
    return std::nullopt;
  }
  const KafkaMetadata metadata(answer);
  for (int i = 0; i < metadata->topic_cnt; ++i) {
    const rd_kafka_metadata_topic_t& topic = metadata->topics[i];
    if (std::strcmp(topic.topic, kTopic) == 0) return topic.err == RD_KAFKA_RESP_ERR_NO_ERROR;
  }
  return false;
}

void PublishStatistics(const char* report) {
  if (report == nullptr) return;
  Result<std::vector<metrics::PartitionOffsets>> offsets =
      PartitionOffsetsFromStatistics(report, kTopic);
  // A report we cannot read leaves the last offsets standing; the next one
  // comes a second later.
  if (offsets.ok()) metrics::Consumer().SetOffsets(offsets.value());
}

}  // namespace

MainQueueServer::MainQueueServer(rd_kafka_t* handle)
    : handle_(handle), queue_(rd_kafka_queue_get_main(handle)) {
  thread_ = std::thread([this] { Serve(); });
}

MainQueueServer::~MainQueueServer() {
  stop_.store(true);
  rd_kafka_queue_yield(queue_.get());
  thread_.join();
}

void MainQueueServer::Serve() {
  NameThisThread("riskd:kafka");
  while (!stop_.load()) {
    if (KafkaEvent event{rd_kafka_queue_poll(queue_.get(), kPollMs)}) Handle(event.get());
    const auto now = std::chrono::steady_clock::now();
    if (topic_watch_.Due(now)) AskForTopic(now);
    if (statistics_seen_ && now - asked_at_ >= kWatermarkInterval) {
      asked_at_ = now;
      AskForHighWatermarks();
    }
  }
}

void MainQueueServer::Handle(rd_kafka_event_t* event) {
  switch (rd_kafka_event_type(event)) {
    case RD_KAFKA_EVENT_STATS:
      statistics_seen_ = true;
      PublishStatistics(rd_kafka_event_stats(event));
      return;
    case RD_KAFKA_EVENT_ERROR:
      if (rd_kafka_event_error(event) == RD_KAFKA_RESP_ERR__PARTITION_EOF) return;
      ReportReadError(EventError(handle_, event));
      return;
    default:  // offset commits, token refresh
      return;
  }
}

void MainQueueServer::AskForTopic(std::chrono::steady_clock::time_point now) {
  switch (topic_watch_.Answer(TopicExists(handle_), now)) {
    case TopicWatch::Change::kWarnMissing:
      LOG_MESSAGE(LogLevel::kWarning, "topic ", kTopic,
                  " does not exist on the broker; waiting for it");
      break;
    case TopicWatch::Change::kAppeared:
      LOG_MESSAGE(LogLevel::kInfo, "topic ", kTopic, " exists on the broker now.");
      break;
    case TopicWatch::Change::kNone:
      break;
  }
  metrics::Consumer().SetMissingTopic(topic_watch_.missing() ? kTopic : "");
}

void MainQueueServer::AskForHighWatermarks() {
  const std::vector<int32_t> held = metrics::Consumer().Take().assignment;
  if (held.empty()) return;
  PartitionList ends(rd_kafka_topic_partition_list_new(static_cast<int>(held.size())));
  for (const int32_t partition : held) {
    // A time of RD_KAFKA_OFFSET_END asks for the partition's end.
    rd_kafka_topic_partition_list_add(ends.get(), kTopic, partition)->offset =
        RD_KAFKA_OFFSET_END;
  }
  // A broker that does not answer leaves the watermarks as they were.
  if (rd_kafka_offsets_for_times(handle_, ends.get(), kWatermarkTimeoutMs) !=
      RD_KAFKA_RESP_ERR_NO_ERROR) {
    return;
  }
  std::vector<metrics::PartitionEnd> found;
  for (int i = 0; i < ends->cnt; ++i) {
    const rd_kafka_topic_partition_t& end = ends->elems[i];
    if (end.err == RD_KAFKA_RESP_ERR_NO_ERROR && end.offset >= 0) {
      found.push_back({end.partition, end.offset});
    }
  }
  metrics::Consumer().RaiseHighWatermarks(found);
}

}  // namespace riskd::connector
