// ceiling_consumer: the fastest riskd's intake could be on this machine. A
// plain librdkafka consumer that reads ENTITY_RISK_LEVEL over the same TLS
// listener with the same client certificate as riskd, and does nothing with
// the events but count them.
//
//   ceiling_consumer EVENTS
//
// It joins a group of its own (a new one each run, so it always reads from
// the start of the topic and never disturbs riskd's group) and stops after
// EVENTS events. One line on standard output:
//   events=N join_s=<start to first event> read_s=<first to last> events_per_s=<N / read_s>
#include <librdkafka/rdkafka.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "internal/connector/kafka_handles.h"
#include "tests/support/test_broker.h"

namespace {

using Clock = std::chrono::steady_clock;
using riskd::connector::KafkaConf;
using riskd::connector::KafkaHandle;
using riskd::connector::PartitionList;

constexpr auto kStallLimit = std::chrono::seconds(60);

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

KafkaHandle CreateConsumer() {
  const std::string servers = std::string(riskd::testing::kBrokerHost) + ":" +
                              std::to_string(riskd::testing::kBrokerSslPort);
  const std::string group = "riskd_bench_ceiling_" + std::to_string(getpid()) + "_" +
                            std::to_string(Clock::now().time_since_epoch().count());
  // riskd's own properties, but for the group and the commits it has no use for.
  const std::pair<const char*, std::string> properties[] = {
      {"bootstrap.servers", servers},
      {"group.id", group},
      {"client.id", "riskd_bench_ceiling"},
      {"enable.auto.commit", "false"},
      {"session.timeout.ms", "6000"},
      {"security.protocol", "SSL"},
      {"ssl.ca.location", "/certs/client-ca.cer"},
      {"ssl.certificate.location", "/certs/client.cer"},
      {"ssl.key.location", "/certs/client.key"},
      {"ssl.key.password", riskd::testing::kClientKeyPassphrase},
      {"auto.offset.reset", "smallest"},
  };
  KafkaConf conf(rd_kafka_conf_new());
  char error[512];
  for (const auto& [name, value] : properties) {
    if (rd_kafka_conf_set(conf.get(), name, value.c_str(), error, sizeof error) !=
        RD_KAFKA_CONF_OK) {
      std::fprintf(stderr, "ceiling_consumer: %s: %s\n", name, error);
      return nullptr;
    }
  }
  KafkaHandle handle(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), error, sizeof error));
  if (!handle) {
    std::fprintf(stderr, "ceiling_consumer: %s\n", error);
    return nullptr;
  }
  (void)conf.release();  // the handle owns it now
  (void)rd_kafka_poll_set_consumer(handle.get());
  PartitionList topics(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(topics.get(), riskd::testing::kTopic, RD_KAFKA_PARTITION_UA);
  if (const rd_kafka_resp_err_t err = rd_kafka_subscribe(handle.get(), topics.get()); err) {
    std::fprintf(stderr, "ceiling_consumer: subscribe: %s\n", rd_kafka_err2str(err));
    return nullptr;
  }
  return handle;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long events = 0;
  const std::string_view arg = argc == 2 ? argv[1] : "";
  if (std::from_chars(arg.data(), arg.data() + arg.size(), events).ec != std::errc() ||
      events == 0) {
    std::fputs("usage: ceiling_consumer EVENTS\n", stderr);
    return 2;
  }
  const Clock::time_point start = Clock::now();
  KafkaHandle consumer = CreateConsumer();
  if (!consumer) return 1;

  unsigned long long seen = 0;
  Clock::time_point first;
  Clock::time_point last_progress = start;
  while (seen < events) {
    rd_kafka_message_t* message = rd_kafka_consumer_poll(consumer.get(), 500);
    const Clock::time_point now = Clock::now();
    if (message == nullptr || message->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      if (message != nullptr) {
        std::fprintf(stderr, "ceiling_consumer: %s\n", rd_kafka_message_errstr(message));
        rd_kafka_message_destroy(message);
      }
      if (now - last_progress > kStallLimit) {
        std::fprintf(stderr, "ceiling_consumer: stalled at %llu of %llu events\n", seen, events);
        return 1;
      }
      continue;
    }
    rd_kafka_message_destroy(message);
    if (seen++ == 0) first = now;
    last_progress = now;
  }
  const Clock::time_point end = Clock::now();
  const double read_s = SecondsBetween(first, end);
  std::printf("events=%llu join_s=%.2f read_s=%.2f events_per_s=%.0f\n", events,
              SecondsBetween(start, first), read_s, events / read_s);
  rd_kafka_consumer_close(consumer.get());
  return 0;
}
