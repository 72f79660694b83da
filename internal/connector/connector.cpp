#include "internal/connector/connector.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "internal/config/config.h"
#include "internal/connector/consumer.h"
#include "internal/connector/offset_tracker.h"
#include "internal/connector/read_loop.h"

namespace riskd::connector {
namespace {

// The process-wide consumer and its offset tracker: created once by the
// consumer thread, never destroyed (the consumer is never closed). Published
// before the first record is read, so EventDone, which only sees records
// that came through the queues, always finds the tracker set.
std::atomic<OffsetTracker*> tracker_of_process{nullptr};

Consumer& createConsumer() {
  const std::vector<Property> properties =
      ConsumerProperties(config::settingText("kafka_endpoint"), config::settingText("kafka_port"),
                         config::settingText("ssl_key_password"));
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

void EventDone(const structs::Message& message) {
  if (message.partition < 0) return;  // not from Kafka
  OffsetTracker* tracker = tracker_of_process.load(std::memory_order_acquire);
  if (tracker != nullptr) tracker->Finish(message.partition, message.offset);
}

}  // namespace riskd::connector
