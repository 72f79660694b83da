// EventProducer: writes risk events to a Kafka topic in large batches.
//
//   Result<EventProducer> producer = EventProducer::Create("127.0.0.1:19092");
//   producer.value().Send("u1", EventJson("u1", 3, "2024-01-01T00:00:00Z"), 0);
//   Status s = producer.value().Flush(60000);  // every event acknowledged?
//
// Events are keyed by user id, so the events of one user share a partition
// and are read in the order sent. Not thread-safe: delivery reports are
// served on the calling thread, inside Send and Flush.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/connector/kafka_handles.h"
#include "internal/status/status.h"

namespace riskd::bench {

class EventProducer {
 public:
  // The acknowledged event with the highest offset in one partition.
  struct Last {
    int64_t offset = -1;
    uint64_t sequence = 0;  // as given to Send
  };

  static Result<EventProducer> Create(const std::string& brokers, std::string topic);

  // Queues one event, waiting while librdkafka's local queue is full.
  // `sequence` is the caller's number for it, reported back by LastByPartition.
  [[nodiscard]] Status Send(std::string_view key, const std::string& value, uint64_t sequence);
  // Waits until every queued event is acknowledged; an error names the
  // first event that was not.
  [[nodiscard]] Status Flush(int timeout_ms);

  // Partition -> its last acknowledged event. Complete once Flush succeeded.
  const std::map<int32_t, Last>& LastByPartition() const { return deliveries_->last; }

 private:
  struct Deliveries {  // written by the delivery report callback only
    uint64_t failed = 0;
    std::string first_failure;
    std::map<int32_t, Last> last;
  };

  EventProducer(connector::KafkaHandle handle, std::unique_ptr<Deliveries> deliveries,
                std::string topic)
      : deliveries_(std::move(deliveries)), handle_(std::move(handle)), topic_(std::move(topic)) {}

  static void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* message, void* opaque);

  // Declared before the handle: the handle's destruction may still report
  // deliveries into it.
  std::unique_ptr<Deliveries> deliveries_;
  connector::KafkaHandle handle_;
  std::string topic_;
  uint64_t queued_ = 0;
};

}  // namespace riskd::bench
