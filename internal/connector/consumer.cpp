#include "internal/connector/consumer.h"

#include <algorithm>
#include <cstdio>

#include "internal/connector/read_error.h"
#include "internal/metrics/consumer_progress.h"

namespace riskd::connector {
namespace {

constexpr int kFirstSupportedVersion = 0x010300FF;  // librdkafka 1.3.0

// The event kinds enabled besides fetches. Rebalances and the consumer's
// errors come to the read loop; statistics, commit results and the
// client's own errors to the main queue's server (main_queue_server.h).
constexpr int kEventMask = RD_KAFKA_EVENT_ERROR | RD_KAFKA_EVENT_REBALANCE |
                           RD_KAFKA_EVENT_OFFSET_COMMIT | RD_KAFKA_EVENT_STATS |
                           RD_KAFKA_EVENT_OAUTHBEARER_TOKEN_REFRESH;
static_assert(kEventMask == 0x178);

Status Err2Str(rd_kafka_resp_err_t code) { return Status::Error(rd_kafka_err2str(code)); }

int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

}  // namespace

std::vector<Property> ConsumerProperties(std::string bootstrap_servers,
                                         std::string_view ssl_key_password, ReadMode mode) {
  std::vector<Property> properties = {
      {"bootstrap.servers", std::move(bootstrap_servers)},
      {"group.id", "kafka_scanner_clients"},
      {"client.id", "kafka_scanner_client_1"},
      {"enable.auto.commit", "true"},
      {"enable.auto.offset.store", "false"},
      {"session.timeout.ms", "6000"},
      {"security.protocol", "SSL"},
      {"ssl.ca.location", "/certs/client-ca.cer"},
      {"ssl.certificate.location", "/certs/client.cer"},
      {"ssl.key.location", "/certs/client.key"},
      {"ssl.key.password", std::string(ssl_key_password)},
      {"auto.offset.reset", "smallest"},
      // Partitions added to the topic are found by this refresh (librdkafka's
      // default is 5 minutes); one small metadata request every 10 s costs
      // the broker next to nothing.
      {"topic.metadata.refresh.interval.ms", "10000"},
  };
  // A replica's assignment is its own (rd_kafka_assign needs a group id
  // all the same, but joins nothing); it never commits under the group.
  if (mode == ReadMode::kReplica) {
    for (Property& p : properties) {
      if (p.name == "enable.auto.commit") p.value = "false";
    }
  }
  return properties;
}

Status CheckLibraryVersion(int version, const char* version_text) {
  if (version >= kFirstSupportedVersion) return Status();
  char text[256];
  std::snprintf(text, sizeof text, "%s: librdkafka version %s (0x%x) detected",
                "riskd requires librdkafka 1.3.0 or later", version_text,
                static_cast<unsigned>(version));
  return Status::Error(text);
}

Result<Consumer> Consumer::Create(const std::vector<Property>& properties) {
  if (Status version = CheckLibraryVersion(rd_kafka_version(), rd_kafka_version_str());
      !version.ok()) {
    return version;
  }
  KafkaConf conf(rd_kafka_conf_new());
  for (const Property& p : properties) {
    char error[128];
    if (rd_kafka_conf_set(conf.get(), p.name.c_str(), p.value.c_str(), error, sizeof error) !=
        RD_KAFKA_CONF_OK) {
      return Status::Error(error);
    }
  }
  rd_kafka_conf_set_events(conf.get(), kEventMask);

  char error[256];
  KafkaHandle handle(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), error, sizeof error));
  if (!handle) return Status::Error(error);
  (void)conf.release();  // the handle owns it now

  // The main queue stays apart, served by its own thread
  // (main_queue_server.h). A handle without a group has no consumer queue:
  // the read loop then polls the main queue itself.
  KafkaQueue queue(rd_kafka_queue_get_consumer(handle.get()));
  if (!queue) {
    KafkaQueue main_queue(rd_kafka_queue_get_main(handle.get()));
    return Consumer(std::move(handle), std::move(main_queue), nullptr);
  }
  auto main_queue = std::make_unique<MainQueueServer>(handle.get());
  return Consumer(std::move(handle), std::move(queue), std::move(main_queue));
}

void Consumer::Subscribe(const char* topic) {
  PartitionList topics(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(topics.get(), topic, RD_KAFKA_PARTITION_UA);
  (void)rd_kafka_subscribe(handle_.get(), topics.get());
}

void Consumer::WhileReading(std::chrono::milliseconds every, std::function<void()> turn) {
  turn_ = std::move(turn);
  turn_every_ = every;
  next_turn_ = std::chrono::steady_clock::time_point{};
}

Result<Record> Consumer::Read(int timeout_ms) {
  for (;;) {
    int wait = timeout_ms;
    if (turn_) {
      if (std::chrono::steady_clock::now() >= next_turn_) {
        turn_();
        next_turn_ = std::chrono::steady_clock::now() + turn_every_;
      }
      const int until_turn = std::max(1, MillisecondsUntil(next_turn_));
      wait = timeout_ms < 0 ? until_turn : std::min(timeout_ms, until_turn);
    }
    KafkaEvent event(rd_kafka_queue_poll(queue_.get(), wait));
    if (!event) {
      if (woken_->exchange(false)) return Status::Error("woken");
      if (wait == timeout_ms) return Status::Error(timeout_ms >= 0 ? "timed out" : "woken");
      continue;  // the next turn is due
    }
    if (std::optional<Result<Record>> result = Handle(event.get())) return std::move(*result);
  }
}

std::optional<Result<Record>> Consumer::Handle(rd_kafka_event_t* event) {
  switch (rd_kafka_event_type(event)) {
    case RD_KAFKA_EVENT_FETCH:
      if (const rd_kafka_message_t* message = rd_kafka_event_message_next(event)) {
        return Fetched(*message);
      }
      return std::nullopt;
    case RD_KAFKA_EVENT_ERROR:
      if (rd_kafka_event_error(event) == RD_KAFKA_RESP_ERR__PARTITION_EOF) return std::nullopt;
      return ErrorOf(event);
    case RD_KAFKA_EVENT_REBALANCE:
      Rebalance(event);
      return std::nullopt;
    default:  // offset commits (statistics come on the main queue)
      return std::nullopt;
  }
}

Result<Record> Consumer::Fetched(const rd_kafka_message_t& message) {
  if (message.err != RD_KAFKA_RESP_ERR_NO_ERROR) return Err2Str(message.err);
  Record record;
  if (message.payload != nullptr) {
    record.value.assign(static_cast<const char*>(message.payload), message.len);
  }
  record.partition = message.partition;
  record.offset = message.offset;
  return record;
}

Status Consumer::ErrorOf(rd_kafka_event_t* event) { return EventError(handle_.get(), event); }

void Consumer::Rebalance(rd_kafka_event_t* event) {
  std::vector<int32_t> held;
  std::vector<metrics::PartitionStart> starts;
  if (rd_kafka_event_error(event) == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    // A copy: the offsets to start at are set in it.
    PartitionList assigned(
        rd_kafka_topic_partition_list_copy(rd_kafka_event_topic_partition_list(event)));
    if (before_assign_) {
      std::optional<std::vector<metrics::PartitionStart>> placed = before_assign_(assigned.get());
      if (!placed) return;  // stopping before the store could say where to start
      starts = std::move(*placed);
    }
    if (rd_kafka_assign(handle_.get(), assigned.get()) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      for (int i = 0; i < assigned->cnt; ++i) held.push_back(assigned->elems[i].partition);
      // Everything before where reading starts is final in the store (or
      // gone from the topic): the group's commit follows the store from
      // here, also for a partition with nothing left to read, so lag tools
      // and the committed-offset metric say what the store holds.
      for (const metrics::PartitionStart& start : starts) {
        if (start.start >= 0) StoreOffset(start.partition, start.start);
      }
    }
  } else {
    if (before_revoke_) before_revoke_();
    (void)rd_kafka_assign(handle_.get(), nullptr);
  }
  metrics::Consumer().SetAssignment(std::move(held));
  metrics::Consumer().SetStarts(starts);
}

Status Consumer::CommitStored(std::chrono::steady_clock::time_point deadline) {
  KafkaQueue answers(rd_kafka_queue_new(handle_.get()));
  rd_kafka_resp_err_t code =
      rd_kafka_commit_queue(handle_.get(), nullptr, answers.get(), nullptr, nullptr);
  // Under the event API the answer comes as an event on `answers`.
  while (code == RD_KAFKA_RESP_ERR_NO_ERROR) {
    KafkaEvent event(rd_kafka_queue_poll(answers.get(), MillisecondsUntil(deadline)));
    if (!event) return Status::Error("the broker did not answer the commit in time");
    if (rd_kafka_event_type(event.get()) != RD_KAFKA_EVENT_OFFSET_COMMIT) continue;
    code = rd_kafka_event_error(event.get());
    break;
  }
  if (code == RD_KAFKA_RESP_ERR_NO_ERROR || code == RD_KAFKA_RESP_ERR__NO_OFFSET) return Status();
  return Err2Str(code);
}

Status Consumer::LeaveGroup(std::chrono::steady_clock::time_point deadline) {
  if (rd_kafka_error_t* error = rd_kafka_consumer_close_queue(handle_.get(), queue_.get())) {
    Status failed = Status::Error(rd_kafka_error_string(error));
    rd_kafka_error_destroy(error);
    return failed;
  }
  while (rd_kafka_consumer_closed(handle_.get()) == 0) {
    const int wait = std::min(MillisecondsUntil(deadline), 100);
    if (wait == 0) return Status::Error("the group was not left in time");
    // Records still fetched are dropped unread: their offsets were never
    // stored, so the partitions' next owners read them.
    KafkaEvent event(rd_kafka_queue_poll(queue_.get(), wait));
    if (event && rd_kafka_event_type(event.get()) == RD_KAFKA_EVENT_REBALANCE) {
      Rebalance(event.get());
    }
  }
  return Status();
}

void Consumer::StoreOffset(int32_t partition, int64_t next_offset) {
  PartitionList offsets(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(offsets.get(), kTopic, partition)->offset = next_offset;
  (void)rd_kafka_offsets_store(handle_.get(), offsets.get());
}

}  // namespace riskd::connector
