#include "internal/connector/connector.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "internal/config/config.h"
#include "internal/connector/consumer.h"
#include "internal/connector/offset_tracker.h"
#include "internal/connector/read_loop.h"

namespace riskd::connector {
namespace {

// The process-wide consumer and its offset tracker: created once by the
// consumer thread, never destroyed (the consumer is never closed). Published
// before the first record is read, so EventsDone, which only sees records
// that came through the queues, always finds the tracker set.
std::atomic<OffsetTracker*> tracker_of_process{nullptr};

// How often librdkafka reports the partitions' offsets to the ops listener
// (consumer_statistics.h). Without the listener nobody reads them, and the
// report is not made at all.
constexpr char kStatisticsIntervalMs[] = "1000";

Consumer& createConsumer() {
  std::vector<Property> properties =
      ConsumerProperties(config::settingText("kafka_endpoint"), config::settingText("kafka_port"),
                         config::settingText("ssl_key_password"));
  if (!config::settingText("ops_address").empty()) {
    properties.push_back({"statistics.interval.ms", kStatisticsIntervalMs});
  }
  Result<Consumer> created = Consumer::Create(properties);
  // The consumer thread's fatal failure: its text on standard error, exit 2.
  if (!created.ok()) throw std::runtime_error(created.status().text());
  return *new Consumer(std::move(created.value()));
}

void subscribeTopic(Consumer& consumer) { consumer.Subscribe(kTopic); }

}  // namespace

void Read(IntakeQueue& queue) {
  Consumer& consumer = createConsumer();
  auto* tracker = new OffsetTracker(
      [&consumer](int32_t partition, int64_t next) { consumer.StoreOffset(partition, next); });
  tracker_of_process.store(tracker, std::memory_order_release);
  subscribeTopic(consumer);
  for (;;) readMessages(consumer, *tracker, queue);
}

void EventsDone(std::span<const structs::Message> messages) {
  OffsetTracker* tracker = tracker_of_process.load(std::memory_order_acquire);
  if (tracker == nullptr) return;
  // Only the store writer calls this: one buffer, reused batch after batch.
  thread_local std::vector<OffsetTracker::Record> records;
  records.clear();
  for (const structs::Message& message : messages) {
    if (message.partition < 0) continue;  // not from Kafka
    records.push_back({message.partition, message.offset});
  }
  if (!records.empty()) tracker->Finish(records);
}

}  // namespace riskd::connector
