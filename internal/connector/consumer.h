// Consumer: the one librdkafka consumer handle of the process and the queue
// it is read from, with the calls the read loop makes on them.
//
// Thread safety: Read and Subscribe only from the consumer thread (the handle
// and queue belong to it); StoreOffset and Wake from any thread; once the
// consumer thread has stopped reading, CommitStored and LeaveGroup from the
// thread that shuts the service down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/connector/kafka_handles.h"
#include "internal/connector/main_queue_server.h"
#include "internal/connector/read_mode.h"
#include "internal/metrics/consumer_progress.h"
#include "internal/status/status.h"

namespace riskd::connector {

inline constexpr char kTopic[] = "ENTITY_RISK_LEVEL";

struct Property {
  std::string name;
  std::string value;
};

// The consumer's properties, all as text: the bootstrap servers
// (bootstrap_servers.h), the fixed group, client id and TLS files, the
// key's pass phrase.
// Automatic offset storing is off: offsets are stored only once an event's
// outcome is final (see OffsetTracker); automatic commit commits them.
// A replica's (read_mode.h) commits nothing.
std::vector<Property> ConsumerProperties(std::string bootstrap_servers,
                                         std::string_view ssl_key_password,
                                         ReadMode mode = ReadMode::kGroup);

// Fails unless `version` (as rd_kafka_version gives it) is 1.3.0 or later.
Status CheckLibraryVersion(int version, const char* version_text);

// One record as read: its value bytes (an absent value reads as empty; the
// two decode alike) and where it sits in the topic.
struct Record {
  std::string value;
  int32_t partition = -1;
  int64_t offset = -1;
};

class Consumer {
 public:
  // Creates the handle with these properties and events of the read loop's
  // kinds enabled, and starts serving its main queue (statistics and the
  // client's own errors) on a thread of its own. Fails with
  // librdkafka's text: a refused property, or rd_kafka_new's failure (which
  // is also where TLS files that cannot be loaded are refused).
  static Result<Consumer> Create(const std::vector<Property>& properties);

  Consumer(Consumer&&) = default;
  Consumer& operator=(Consumer&&) = default;

  // Subscribes to the topic; a refusal goes unreported (reads then yield
  // whatever librdkafka delivers).
  void Subscribe(const char* topic);

  // Waits (without limit, or `timeout_ms`) for the next record or read
  // error, carrying out rebalances on the way. An error text when the time
  // ran out: "timed out" (tests only).
  Result<Record> Read(int timeout_ms = -1);

  // Hands "everything before next_offset of this partition is final" to
  // librdkafka for the next automatic commit. A partition no longer assigned
  // is refused by librdkafka, harmlessly: its new owner reads from the last
  // commit.
  void StoreOffset(int32_t partition, int64_t next_offset);

  // Runs `hook` on the consumer thread whenever partitions are about to be
  // given up in a rebalance, before they are.
  void BeforeRevoke(std::function<void()> hook) { before_revoke_ = std::move(hook); }

  // Runs `hook` on the consumer thread whenever partitions are assigned,
  // before they are: it sets the offset each starts at in the list and
  // says where that is, or nullopt to assign nothing (a stop was asked).
  using PlaceHook = std::function<std::optional<std::vector<metrics::PartitionStart>>(
      rd_kafka_topic_partition_list_t*)>;
  void BeforeAssign(PlaceHook hook) { before_assign_ = std::move(hook); }

  // Runs `turn` on the consumer thread inside Read, first at the next Read
  // and then every `every`, whether records come or not (a replica's look
  // for partitions added to the topic: replica_assignment.h).
  void WhileReading(std::chrono::milliseconds every, std::function<void()> turn);

  // Makes a Read waiting without limit return at once, with an error, as
  // will the next one when none waits now. Any thread.
  void Wake() {
    woken_->store(true);
    rd_kafka_queue_yield(queue_.get());
  }

  // Commits the stored offsets and waits for the broker's answer until
  // `deadline`. Ok also when there was nothing to commit. REQUIRES: no
  // Read runs or will run (reading has stopped).
  Status CommitStored(std::chrono::steady_clock::time_point deadline);

  // Leaves the group, so its partitions move to the other members at once,
  // serving the rebalance this takes; gives up at `deadline`. The handle
  // reads no more afterwards. REQUIRES: as CommitStored.
  Status LeaveGroup(std::chrono::steady_clock::time_point deadline);

  rd_kafka_t* handle() const { return handle_.get(); }

 private:
  Consumer(KafkaHandle handle, KafkaQueue queue, std::unique_ptr<MainQueueServer> main_queue)
      : handle_(std::move(handle)), queue_(std::move(queue)), main_queue_(std::move(main_queue)) {}

  // A result of one event, or nothing for events that give none.
  std::optional<Result<Record>> Handle(rd_kafka_event_t* event);
  static Result<Record> Fetched(const rd_kafka_message_t& message);
  Status ErrorOf(rd_kafka_event_t* event);
  // Carries out the rebalance and publishes the partitions held
  // (metrics/consumer_progress.h).
  void Rebalance(rd_kafka_event_t* event);

  // Declared first: destroyed after the queue taken from it.
  KafkaHandle handle_;
  KafkaQueue queue_;
  // Stopped before the handle is destroyed.
  std::unique_ptr<MainQueueServer> main_queue_;
  std::function<void()> before_revoke_;
  PlaceHook before_assign_;
  std::function<void()> turn_;
  std::chrono::milliseconds turn_every_{0};
  std::chrono::steady_clock::time_point next_turn_{};
  // Set by Wake: a wait that ends with nothing because of it ends Read; one
  // that ends because the next turn is due does not. Behind a pointer: the
  // consumer moves.
  std::unique_ptr<std::atomic<bool>> woken_ = std::make_unique<std::atomic<bool>>(false);
};

}  // namespace riskd::connector
