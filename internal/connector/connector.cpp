#include "internal/connector/connector.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "internal/config/config.h"
#include "internal/connector/bootstrap_servers.h"
#include "internal/connector/consumer.h"
#include "internal/connector/offset_tracker.h"
#include "internal/connector/read_loop.h"
#include "internal/connector/read_mode.h"
#include "internal/connector/replica_assignment.h"
#include "internal/connector/rebuild_progress.h"
#include "internal/connector/start_positions.h"
#include "internal/logs/logger.h"
#include "internal/threads/ingest_priority.h"
#include "internal/threads/thread_name.h"

namespace riskd::connector {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/connector";
using logs::LogLevel;

// The process-wide consumer and its offset tracker: created once by the
// consumer thread, never destroyed (the consumer is never closed). Published
// before the first record is read, so EventsDone, which only sees records
// that came through the queues, always finds the tracker set.
std::atomic<OffsetTracker*> tracker_of_process{nullptr};
// Published like the tracker, for StopReading and CommitAndLeave.
std::atomic<Consumer*> consumer_of_process{nullptr};
std::atomic<bool> stop_reading{false};

// How often librdkafka reports the partitions' offsets to the ops listener
// (consumer_statistics.h). Without the listener nobody reads them, and the
// report is not made at all.
constexpr char kStatisticsIntervalMs[] = "1000";

Consumer& createConsumer(ReadMode mode) {
  std::vector<Property> properties = ConsumerProperties(
      ConfiguredBootstrapServers(), config::settingText("ssl_key_password"), mode);
  if (!config::settingText("ops_address").empty()) {
    properties.push_back({"statistics.interval.ms", kStatisticsIntervalMs});
  }
  Result<Consumer> created = Consumer::Create(properties);
  // The consumer thread's fatal failure: its text on standard error, exit 2.
  if (!created.ok()) throw std::runtime_error(created.status().text());
  return *new Consumer(std::move(created.value()));
}

void subscribeTopic(Consumer& consumer) { consumer.Subscribe(kTopic); }

// How often a replica asks for partitions added to the topic: as often as
// a group member's metadata refresh finds them (ConsumerProperties).
constexpr std::chrono::seconds kReplicaPartitionLook{10};

// A replica assigns every partition itself and looks for new ones while it
// reads; a group member subscribes and is given its share.
void startReading(Consumer& consumer, ReadMode mode, StartPositions& starts) {
  if (mode == ReadMode::kGroup) {
    subscribeTopic(consumer);
    return;
  }
  auto* replica = new ReplicaAssignment(consumer, starts);
  consumer.WhileReading(kReplicaPartitionLook, [replica] { replica->TakeNewPartitions(); });
}

// How long a rebalance waits for the events already read to be applied:
// well inside the group's rebalance time-out (max.poll.interval.ms, 300 s).
constexpr std::chrono::seconds kRevokeWait{60};

// Before partitions move to another member, the events read from them are
// applied and their offsets committed, so the new owner starts after them.
// Otherwise, with a store shared by the members, the new owner could apply
// a user's later event before this process applies an earlier one, and the
// store would keep the older level. (A shutdown has done both already.)
// Events still waiting after that are given up with the partitions: the new
// owner reads them again from the commit, and the store writer drops them
// (StillAssigned) rather than apply them after the new owner's.
void SettleBeforeRevoke(Consumer& consumer, OffsetTracker& tracker) {
  if (stop_reading.load()) return;
  const auto deadline = std::chrono::steady_clock::now() + kRevokeWait;
  if (!tracker.WaitUntilSettled(deadline)) {
    LOG_MESSAGE(LogLevel::kWarning, "Partitions are given up in a rebalance while events read "
                                    "from them are still waiting for the store.");
  }
  if (const Status committed = consumer.CommitStored(deadline); !committed.ok()) {
    LOG_MESSAGE(LogLevel::kWarning, "Offsets could not be committed before a rebalance: ",
                committed);
  }
}

void GiveUpPartitions(Consumer& consumer, OffsetTracker& tracker, RebuildProgress& rebuilds) {
  SettleBeforeRevoke(consumer, tracker);
  tracker.NewAssignment();
  rebuilds.Forget();
}

}  // namespace

void Read(IntakeQueue& queue, structs::PositionStore& positions) {
  NameThisThread("riskd:consumer");
  // Before the client exists: librdkafka's threads inherit the weight.
  LowerThisThreadForIngest();
  const ReadMode mode = ConfiguredReadMode();
  Consumer& consumer = createConsumer(mode);
  auto* rebuilds = new RebuildProgress;
  auto* tracker = new OffsetTracker([&consumer, rebuilds](int32_t partition, int64_t next) {
    consumer.StoreOffset(partition, next);
    rebuilds->Reached(partition, next);
  });
  tracker_of_process.store(tracker, std::memory_order_release);
  consumer_of_process.store(&consumer);
  // A stop asked before the consumer was published woke nobody: it is seen
  // here, or by the read loop before its first read.
  consumer.BeforeRevoke(
      [&consumer, tracker, rebuilds] { GiveUpPartitions(consumer, *tracker, *rebuilds); });
  auto* starts =
      new StartPositions(positions, *rebuilds, stop_reading, mode == ReadMode::kGroup);
  consumer.BeforeAssign([&consumer, starts](rd_kafka_topic_partition_list_t* assigned) {
    return starts->Place(consumer.handle(), assigned);
  });
  if (!stop_reading.load()) {
    startReading(consumer, mode, *starts);
    readMessages(consumer, *tracker, queue, UINT64_MAX, &stop_reading);
  }
  queue.Put(std::nullopt);
}

void StopReading() {
  stop_reading.store(true);
  if (Consumer* consumer = consumer_of_process.load()) consumer->Wake();
}

Status CommitAndLeave(std::chrono::steady_clock::time_point deadline) {
  Consumer* consumer = consumer_of_process.load(std::memory_order_acquire);
  if (consumer == nullptr) return Status();  // never read anything
  // A replica commits nothing under the group: its positions are its
  // store's, and closing it leaves no group, since it joined none.
  Status committed =
      ConfiguredReadMode() == ReadMode::kGroup ? consumer->CommitStored(deadline) : Status();
  Status left = consumer->LeaveGroup(deadline);
  if (!committed.ok()) return Status::Error("committing offsets: " + committed.text());
  if (!left.ok()) return Status::Error("leaving the consumer group: " + left.text());
  return Status();
}

namespace {

// The tracker's records of the events from Kafka among `messages`. Only the
// store writer calls this: one buffer, reused batch after batch.
std::span<const OffsetTracker::Record> RecordsOf(std::span<const structs::Message> messages) {
  thread_local std::vector<OffsetTracker::Record> records;
  records.clear();
  for (const structs::Message& message : messages) {
    if (message.partition < 0) continue;  // not from Kafka
    records.push_back({message.partition, message.offset, message.assignment});
  }
  return records;
}

}  // namespace

void EventsDone(std::span<const structs::Message> messages) {
  OffsetTracker* tracker = tracker_of_process.load(std::memory_order_acquire);
  if (tracker == nullptr) return;
  if (const auto records = RecordsOf(messages); !records.empty()) tracker->Finish(records);
}

void EventsGivenUp(std::span<const structs::Message> messages) {
  OffsetTracker* tracker = tracker_of_process.load(std::memory_order_acquire);
  if (tracker == nullptr) return;
  if (const auto records = RecordsOf(messages); !records.empty()) tracker->GiveUp(records);
}

bool StillAssigned(const structs::Message& message) {
  if (message.partition < 0) return true;
  const OffsetTracker* tracker = tracker_of_process.load(std::memory_order_acquire);
  return tracker == nullptr || message.assignment == tracker->Assignment();
}

}  // namespace riskd::connector
