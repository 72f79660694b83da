// produce_events: writes risk events to ENTITY_RISK_LEVEL through the test
// broker's PLAINTEXT listener.
//
//   produce_events send [--timestamp TEXT] USER LEVEL [USER LEVEL ...]
//       one event per pair, stamped now (UTC) unless --timestamp is given
//   produce_events load EVENTS USERS [TAIL_FILE]
//       EVENTS events over the users u0 .. u<USERS-1>, in rounds: event k
//       is for user u<k % USERS> with risk level k / USERS, so once every
//       event is applied user uJ holds level (EVENTS - 1 - J) / USERS.
//       TAIL_FILE receives, per partition, the user and level of the event
//       with the highest offset: once those are applied, so is every event
//       before them (each user's events share a partition, read in order).
//
// The broker address is the test broker's (tests/support/test_broker.h), or
// RISKD_PRODUCE_BROKERS when set.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include "bench/ingest/event_json.h"
#include "bench/ingest/event_producer.h"
#include "tests/support/test_broker.h"

namespace {

using riskd::Result;
using riskd::Status;
using riskd::bench::EventJson;
using riskd::bench::EventProducer;
using riskd::bench::UtcTimestamp;

constexpr int kFlushTimeoutMs = 120000;
constexpr std::time_t kLoadEpoch = 1704067200;  // 2024-01-01T00:00:00Z; one minute per round

int Usage() {
  std::fputs(
      "usage: produce_events send [--timestamp TEXT] USER LEVEL [USER LEVEL ...]\n"
      "       produce_events load EVENTS USERS [TAIL_FILE]\n",
      stderr);
  return 2;
}

int Fail(const Status& status) {
  std::fprintf(stderr, "produce_events: %s\n", status.text().c_str());
  return 1;
}

template <typename Int>
bool ParseInt(std::string_view text, Int& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

Result<EventProducer> Connect() {
  const char* brokers = std::getenv("RISKD_PRODUCE_BROKERS");
  const std::string address = brokers != nullptr
                                  ? std::string(brokers)
                                  : std::string(riskd::testing::kBrokerHost) + ":" +
                                        std::to_string(riskd::testing::kBrokerPlaintextPort);
  return EventProducer::Create(address, riskd::testing::kTopic);
}

int Send(std::span<char*> args) {
  std::string timestamp = UtcTimestamp(std::time(nullptr));
  if (args.size() >= 2 && std::string_view(args[0]) == "--timestamp") {
    timestamp = args[1];
    args = args.subspan(2);
  }
  if (args.empty() || args.size() % 2 != 0) return Usage();
  Result<EventProducer> producer = Connect();
  if (!producer.ok()) return Fail(producer.status());
  for (size_t i = 0; i < args.size(); i += 2) {
    int64_t level = 0;
    if (!ParseInt(args[i + 1], level)) {
      std::fprintf(stderr, "produce_events: risk level %s is not an integer\n", args[i + 1]);
      return 2;
    }
    const std::string value = EventJson(args[i], level, timestamp);
    if (Status sent = producer.value().Send(args[i], value, i / 2); !sent.ok()) return Fail(sent);
    std::printf("sent %s\n", value.c_str());
  }
  if (Status flushed = producer.value().Flush(kFlushTimeoutMs); !flushed.ok()) return Fail(flushed);
  return 0;
}

Status WriteTail(const std::string& path, const EventProducer& producer, uint64_t users) {
  std::ofstream out(path, std::ios::trunc);
  for (const auto& [partition, last] : producer.LastByPartition()) {
    out << 'u' << last.sequence % users << ' ' << last.sequence / users << '\n';
  }
  out.close();
  if (!out) return Status::Error("cannot write " + path);
  return Status();
}

int Load(std::span<char*> args) {
  uint64_t events = 0;
  uint64_t users = 0;
  if (args.size() < 2 || args.size() > 3 || !ParseInt(args[0], events) ||
      !ParseInt(args[1], users) || users == 0 || events < users) {
    return Usage();
  }
  Result<EventProducer> producer = Connect();
  if (!producer.ok()) return Fail(producer.status());

  const auto start = std::chrono::steady_clock::now();
  std::string user;
  for (uint64_t k = 0; k < events; ++k) {
    const uint64_t round = k / users;
    user.assign(1, 'u');
    user += std::to_string(k % users);
    const std::string value =
        EventJson(user, static_cast<int64_t>(round),
                  UtcTimestamp(kLoadEpoch + static_cast<std::time_t>(round) * 60));
    if (Status sent = producer.value().Send(user, value, k); !sent.ok()) return Fail(sent);
  }
  if (Status flushed = producer.value().Flush(kFlushTimeoutMs); !flushed.ok()) return Fail(flushed);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "produced %llu events over %llu users in %.1f s (%.0f events/s)\n",
               static_cast<unsigned long long>(events), static_cast<unsigned long long>(users),
               seconds, events / seconds);
  if (args.size() == 3) {
    if (Status tail = WriteTail(args[2], producer.value(), users); !tail.ok()) return Fail(tail);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view mode = argv[1];
  std::span<char*> args(argv + 2, argv + argc);
  if (mode == "send") return Send(args);
  if (mode == "load") return Load(args);
  return Usage();
}
