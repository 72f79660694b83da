// MainQueueServer: serves the consumer handle's main queue on a thread of
// its own, apart from the consumer queue the read loop polls.
//
// librdkafka puts its statistics reports and the errors of the client as a
// whole (brokers down, TLS failures) on the main queue. Were it forwarded to
// the consumer queue, they would be served only while the read loop polls;
// but the read loop stops polling whenever the store holds the intake back,
// and then the lag on /metrics and /readyz would stand still at what it was
// before the store failed while the reports piled up unread in memory. So
// the main queue is served here, whatever the read loop does:
//   - a statistics report updates the partitions' offsets
//     (metrics/consumer_progress.h);
//   - an error is reported as a failed read (read_error.h);
//   - while statistics come (the ops listener is on), every
//     kWatermarkInterval the broker is asked for the end of each partition
//     held. librdkafka learns the end only from its fetches, and it stops
//     fetching once it holds queued.min.messages unread; the lag of a
//     long outage would stand still there without the broker's answer;
//   - until the topic has been seen, the broker is asked whether it exists
//     (topic_watch.h): a missing topic is a warning record once a minute
//     and is named on /readyz.
//
// Serving a queue keeps the consumer in its group under librdkafka 2.0
// (any queue poll resets max.poll.interval.ms), so a consumer held back by
// the store keeps its partitions however long the store fails.
#pragma once

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/connector/kafka_handles.h"
#include "internal/connector/topic_watch.h"

namespace riskd::connector {

class MainQueueServer {
 public:
  static constexpr std::chrono::seconds kWatermarkInterval{5};

  // Takes the main queue of `handle` (which must not be forwarded to
  // another queue) and starts serving it. `handle` must outlive this.
  explicit MainQueueServer(rd_kafka_t* handle);
  // Stops the thread and releases the queue.
  ~MainQueueServer();
  MainQueueServer(const MainQueueServer&) = delete;
  MainQueueServer& operator=(const MainQueueServer&) = delete;

 private:
  void Serve();
  void Handle(rd_kafka_event_t* event);
  // Raises the held partitions' high watermarks to what the broker says.
  void AskForHighWatermarks();
  // Asks the broker whether the topic exists, and says what changed.
  void AskForTopic(std::chrono::steady_clock::time_point now);

  rd_kafka_t* const handle_;
  KafkaQueue queue_;
  std::atomic<bool> stop_{false};
  // Only the serving thread touches these.
  bool statistics_seen_ = false;
  std::chrono::steady_clock::time_point asked_at_;
  TopicWatch topic_watch_;
  // Last: started once everything above is set up, joined first.
  std::thread thread_;
};

}  // namespace riskd::connector
