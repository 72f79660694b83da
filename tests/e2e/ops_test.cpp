// The ops listener inside the real riskd, against the test broker: what
// /metrics counts after a known mix of events, what promtool makes of a
// real scrape, /readyz through a replay, through a held store and from the
// start of a shutdown, and no listener at all without ops_address.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/sqlite/connection.h"
#include "tests/support/expect_served.h"
#include "tests/support/files.h"
#include "tests/support/proc_status.h"
#include "tests/support/promtool.h"
#include "tests/support/raw_http.h"
#include "tests/support/riskd_process.h"
#include "tests/support/store_rows.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_producer.h"

namespace riskd::testing {
namespace {

using database::Connection;
using std::chrono::seconds;

constexpr int kOpsPort = 9464;

std::string OpsConfig(const std::string& log_level = "info", const std::string& more = "") {
  return RiskdProcess::DefaultConfig(log_level) + "ops_address: \"127.0.0.1:" +
         std::to_string(kOpsPort) + "\"\n" + more;
}

std::optional<HttpAnswer> Get(const std::string& path, int port = kOpsPort) {
  return GetOnce(port, path);
}

int StatusOf(const std::string& path, int port = kOpsPort) {
  const std::optional<HttpAnswer> answer = Get(path, port);
  return answer ? answer->status : 0;
}

std::string Scrape() {
  const std::optional<HttpAnswer> answer = Get("/metrics");
  return answer && answer->status == 200 ? answer->body : "";
}

// The value of one series ("name" or "name{labels}") in a scrape; 0 when
// the scrape lacks it (a counter not yet made).
double Sample(const std::string& scrape, const std::string& series) {
  const size_t at = scrape.find("\n" + series + " ");
  if (at == std::string::npos) return 0;
  return std::stod(scrape.substr(at + series.size() + 2));
}

// The values of every series of `name` by partition label.
std::map<std::string, double> PerPartition(const std::string& scrape, const std::string& name) {
  std::map<std::string, double> values;
  const std::string prefix = name + "{partition=\"";
  std::istringstream lines(scrape);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    const std::string partition = line.substr(prefix.size(), line.find('"', prefix.size()) -
                                                                 prefix.size());
    values[partition] = std::stod(line.substr(line.rfind(' ') + 1));
  }
  return values;
}

// Every held partition known and nothing behind.
bool CaughtUp(const std::string& scrape) {
  const double held = Sample(scrape, "riskd_kafka_assigned_partitions");
  const std::map<std::string, double> lags = PerPartition(scrape, "riskd_kafka_partition_lag");
  if (held == 0 || lags.size() != static_cast<size_t>(held)) return false;
  for (const auto& [partition, lag] : lags) {
    if (lag != 0) return false;
  }
  return true;
}

// The group has committed everything there is (a partition that never had
// a record has nothing to commit): a later riskd has nothing of this test's
// to read again.
bool Committed(const std::string& scrape) {
  if (!CaughtUp(scrape)) return false;
  const std::map<std::string, double> committed =
      PerPartition(scrape, "riskd_kafka_partition_committed_offset");
  for (const auto& [partition, end] :
       PerPartition(scrape, "riskd_kafka_partition_high_watermark")) {
    const auto found = committed.find(partition);
    if (end > 0 && (found == committed.end() || found->second != end)) return false;
  }
  return true;
}

struct Counts {
  double read, decode_failures, read_errors, inserted, updated, failed;

  static Counts Of(const std::string& scrape) {
    const std::string applied = "riskd_store_events_applied_total{outcome=";
    return {Sample(scrape, "riskd_kafka_records_read_total"),
            Sample(scrape, "riskd_kafka_decode_failures_total"),
            Sample(scrape, "riskd_kafka_read_errors_total"),
            Sample(scrape, applied + "\"inserted\"}"),
            Sample(scrape, applied + "\"updated\"}"),
            Sample(scrape, applied + "\"failed\"}")};
  }
  Counts Since(const Counts& before) const {
    return {read - before.read,
            decode_failures - before.decode_failures,
            read_errors - before.read_errors,
            inserted - before.inserted,
            updated - before.updated,
            failed - before.failed};
  }
};

std::string Event(const std::string& user, int level) {
  return R"({"user_id":")" + user + R"(","risk_level":)" + std::to_string(level) +
         R"(,"timestamp":"2024-05-01T10:00:00Z"})";
}

// Waits until /readyz answers 503 with a body `wanted` accepts; `body` is
// the last one seen.
bool WaitUntilNotReady(const std::function<bool(const std::string&)>& wanted,
                       std::chrono::milliseconds timeout, std::string& body) {
  return WaitUntil(
      [&] {
        const std::optional<HttpAnswer> answer = Get("/readyz");
        body = answer ? answer->body : "";
        return answer && answer->status == 503 && wanted(body);
      },
      timeout);
}

RiskdProcess::Options NotYetStarted(const std::string& config_yaml) {
  RiskdProcess::Options options;
  options.config_yaml = config_yaml;
  options.start = false;
  return options;
}

// Starts riskd with the ops listener and waits until it has caught up with
// whatever earlier runs left in the group.
void StartCaughtUp(RiskdProcess& riskd) {
  riskd.Start();
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  ASSERT_TRUE(riskd.WaitForQuietLog()) << Diagnostics(riskd);
  ASSERT_TRUE(WaitUntil([] { return CaughtUp(Scrape()); }, seconds(120)))
      << Scrape() << Diagnostics(riskd);
}

// StartCaughtUp, then waits until /readyz says ready.
void StartReady(RiskdProcess& riskd) {
  ASSERT_NO_FATAL_FAILURE(StartCaughtUp(riskd));
  ASSERT_TRUE(WaitUntil([] { return StatusOf("/readyz") == 200; }, seconds(60)))
      << Get("/readyz").value_or(HttpAnswer{}).body;
}

// StartReady, then waits until this instance holds every partition of the
// test topic: a riskd of an earlier test that was killed stays in the group
// until its session times out, and events sent to its partitions meanwhile
// would reach this one only after a rebalance, behind a replay.
void StartHoldingEveryPartition(RiskdProcess& riskd) {
  constexpr double kTopicPartitions = 4;
  ASSERT_NO_FATAL_FAILURE(StartReady(riskd));
  ASSERT_TRUE(WaitUntil(
      [] { return Sample(Scrape(), "riskd_kafka_assigned_partitions") == kTopicPartitions; },
      seconds(60)))
      << Scrape();
  ASSERT_TRUE(riskd.WaitForQuietLog()) << Diagnostics(riskd);
  ASSERT_TRUE(WaitUntil([] { return CaughtUp(Scrape()); }, seconds(120))) << Scrape();
}

// N events of every kind: new users, updates, records that do not decode
// and values the store refuses; the counters move by exactly as many, the
// lag comes back to 0, and promtool accepts the scrape.
TEST(OpsE2E, MetricsCountWhatWasSentAndPromtoolAcceptsTheScrape) {
  RiskdProcess riskd(NotYetStarted(OpsConfig()));
  {
    // The operator's constraint: a risk level of 1000 or more is refused,
    // that event alone.
    Result<Connection> file = Connection::Open(riskd.Path("data/local.db"),
                                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(file.ok()) << file.status().text();
    ASSERT_TRUE(file.value()
                    .Exec("CREATE TABLE users (user_id TEXT NOT NULL, first_added DATETIME NOT "
                          "NULL, last_update DATETIME NOT NULL, risk_level INT NOT NULL "
                          "CHECK (risk_level < 1000))")
                    .ok());
  }
  StartCaughtUp(riskd);
  const std::string scrape_before = Scrape();
  const Counts before = Counts::Of(scrape_before);

  constexpr int kUsers = 10, kUndecodable = 5, kRefused = 5;
  TestProducer producer;
  std::vector<std::string> users;
  for (int i = 0; i < kUsers; ++i) users.push_back(FreshId("ops"));
  for (const std::string& user : users) producer.Send(Event(user, 1), user);
  for (const std::string& user : users) producer.Send(Event(user, 2), user);
  for (int i = 0; i < kUndecodable; ++i) {
    producer.Send(i % 2 == 0 ? std::optional<std::string>("not json")
                             : std::optional<std::string>(R"({"user_id":7})"),
                  FreshId("bad"));
  }
  for (int i = 0; i < kRefused; ++i) {
    const std::string user = FreshId("refused");
    producer.Send(Event(user, 5000), user);
  }
  producer.Flush();
  const int sent = 2 * kUsers + kUndecodable + kRefused;

  std::string scrape;
  const bool settled = WaitUntil(
      [&] {
        scrape = Scrape();
        const Counts gained = Counts::Of(scrape).Since(before);
        return gained.read >= sent &&
               gained.inserted + gained.updated + gained.failed >= sent - kUndecodable &&
               CaughtUp(scrape);
      },
      seconds(120));
  ASSERT_TRUE(settled) << scrape << Diagnostics(riskd);
  const Counts gained = Counts::Of(scrape).Since(before);
  EXPECT_EQ(gained.read, sent);
  EXPECT_EQ(gained.decode_failures, kUndecodable);
  EXPECT_EQ(gained.read_errors, 0);
  EXPECT_EQ(gained.inserted, kUsers);
  EXPECT_EQ(gained.updated, kUsers);
  EXPECT_EQ(gained.failed, kRefused);
  EXPECT_EQ(Sample(scrape, "riskd_store_writer_queue_depth"), 0);
  EXPECT_EQ(Sample(scrape, "riskd_ready"), 1);

  // Requests on the risk endpoint are counted by route and status.
  const std::string known =
      "riskd_http_requests_total{code=\"200\",route=\"/risk/score/{user_id}\"}";
  const std::string missing = "riskd_http_requests_total{code=\"404\",route=\"other\"}";
  const std::optional<HttpAnswer> found = Get("/risk/score/" + users[0], 8080);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(StatusOf("/risk/elsewhere", 8080), 404);
  scrape = Scrape();
  EXPECT_EQ(Sample(scrape, known) - Sample(scrape_before, known), 1);
  EXPECT_EQ(Sample(scrape, missing) - Sample(scrape_before, missing), 1);
  EXPECT_GE(Sample(scrape,
                   "riskd_http_request_duration_seconds_count{route=\"/risk/score/{user_id}\"}"),
            1);
  EXPECT_GT(Sample(scrape, "process_resident_memory_bytes"), 0);
  EXPECT_GT(Sample(scrape, "process_open_fds"), 0);

  const auto [status, said] = PromtoolCheckMetrics(scrape);
  EXPECT_EQ(status, 0) << said << "\n" << scrape;
  // The risk endpoint knows nothing of the ops routes.
  EXPECT_EQ(StatusOf("/metrics", 8080), 404);
  EXPECT_EQ(StatusOf("/healthz"), 200);
}

// A store that cannot be written holds the events back: /readyz names the
// store and the lag, a catch-up record says how far behind riskd is and that
// nothing is being applied, and once the store is free again riskd catches
// up and is ready.
TEST(OpsE2E, HeldStoreIsNotReadyAndSaysHowFarBehindItIs) {
  RiskdProcess riskd(NotYetStarted(OpsConfig()));
  ASSERT_NO_FATAL_FAILURE(StartReady(riskd));

  constexpr int kEvents = 3000;
  const std::string user = FreshId("held");
  const Counts before = Counts::Of(Scrape());
  {
    Result<Connection> holder =
        Connection::Open(riskd.Path("data/local.db"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(holder.ok()) << holder.status().text();
    ASSERT_TRUE(holder.value().Exec("BEGIN IMMEDIATE").ok());
    const size_t log_from = riskd.EventsLog().size();
    TestProducer producer;
    for (int i = 0; i < kEvents; ++i) producer.Send(Event(user, i % 10), user);
    producer.Flush();

    const std::string held_body = R"({"ready":false,"missing":["store","lag"],"lag":)" +
                                  std::to_string(kEvents) + R"(,"max_lag":1000})";
    std::string body;
    EXPECT_TRUE(WaitUntilNotReady([&](const std::string& b) { return b == held_body; },
                                  seconds(60), body))
        << body;
    EXPECT_TRUE(WaitUntil(
        [&] {
          return riskd.EventsLogFrom(log_from).find(
                     "Catching up: " + std::to_string(kEvents) + " events behind on ") !=
                 std::string::npos;
        },
        seconds(60)))
        << Diagnostics(riskd);
    EXPECT_NE(riskd.EventsLogFrom(log_from).find("no events applied in the last 10s."),
              std::string::npos);
    EXPECT_EQ(StatusOf("/healthz"), 200);
    EXPECT_TRUE(holder.value().Exec("ROLLBACK").ok());
  }
  EXPECT_TRUE(WaitUntil([] { return StatusOf("/readyz") == 200; }, seconds(120)))
      << Get("/readyz").value_or(HttpAnswer{}).body << Diagnostics(riskd);
  EXPECT_TRUE(WaitUntil([] { return Committed(Scrape()); }, seconds(120))) << Scrape();
  // Every held event was applied once the store was free, none twice: one
  // row at the last level sent, and the outcomes count exactly what was sent.
  EXPECT_TRUE(WaitForLevel(riskd, user, (kEvents - 1) % 10)) << Diagnostics(riskd);
  const Counts applied = Counts::Of(Scrape()).Since(before);
  EXPECT_EQ(applied.inserted, 1);
  EXPECT_EQ(applied.updated, kEvents - 1);
  EXPECT_EQ(applied.failed, 0);
}

// The "lag" of a /readyz body; -1 when it has none (or null).
int64_t ReadyzLag(const std::string& body) {
  const size_t at = body.find("\"lag\":");
  if (at == std::string::npos || body[at + 6] == 'n') return -1;
  return std::stoll(body.substr(at + 6));
}

// The lag summed over the partitions on /metrics; -1 when none is known.
int64_t MetricsLag(const std::string& scrape) {
  const std::map<std::string, double> lags = PerPartition(scrape, "riskd_kafka_partition_lag");
  if (lags.empty()) return -1;
  int64_t total = 0;
  for (const auto& [partition, lag] : lags) {
    if (lag < 0) return -1;
    total += static_cast<int64_t>(lag);
  }
  return total;
}

// While the store is held, /readyz and /metrics count every event produced
// meanwhile as lag, also past what librdkafka fetches ahead (100,000
// records) while the consumer waits, and riskd's memory stays flat in the
// calm that follows. Once the store is free every event is applied
// and committed.
TEST(OpsE2E, LagFollowsWhatIsProducedWhileTheStoreIsHeldAndMemoryStaysFlat) {
  RiskdProcess::Options options = NotYetStarted(OpsConfig("warn"));
  // Without AddressSanitizer's quarantine, freed memory is used again at
  // once: the resident memory is what riskd holds.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  options.set_env = {
      {"ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=0"}};
  RiskdProcess riskd(options);
  ASSERT_NO_FATAL_FAILURE(StartReady(riskd));

  constexpr int kUsers = 1000;
  const std::string suffix = FreshId("lag");
  const auto user = [&](int i) { return "u" + std::to_string(i) + "-" + suffix; };
  int rounds_sent = 0;
  const auto send_rounds = [&](int rounds) {
    TestProducer producer;
    for (int r = 0; r < rounds; ++r, ++rounds_sent) {
      for (int i = 0; i < kUsers; ++i) producer.Send(Event(user(i), rounds_sent), user(i));
    }
    producer.Flush(300000);
  };
  // Both views of the lag reach what was sent while the store was held.
  const auto lag_reaches = [&](int64_t sent) {
    std::string body, scrape;
    const bool reached = WaitUntil(
        [&] {
          body = Get("/readyz").value_or(HttpAnswer{}).body;
          scrape = Scrape();
          return ReadyzLag(body) == sent && MetricsLag(scrape) == sent;
        },
        seconds(60));
    EXPECT_TRUE(reached) << "sent " << sent << " while held; /readyz: " << body
                         << "; lag on /metrics: " << MetricsLag(scrape);
    return reached;
  };

  Result<Connection> holder = Connection::Open(riskd.Path("data/local.db"), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(holder.ok()) << holder.status().text();
  ASSERT_TRUE(holder.value().Exec("BEGIN IMMEDIATE").ok());
  for (const int rounds : {60, 60, 30}) {  // 150,000 events
    send_rounds(rounds);
    ASSERT_TRUE(lag_reaches(int64_t{rounds_sent} * kUsers)) << Diagnostics(riskd);
  }

  // Everything riskd and librdkafka hold is in memory now. A minute more of
  // the held store, with statistics every second, leaves it as it is (they
  // piled up unread at about 10 kB/s when the consumer served them) and the
  // lag where it is.
  const pid_t pid = riskd.process().pid();
  // librdkafka may still be fetching what it holds ahead: until the
  // resident memory stands still for 10 s.
  size_t settled = ResidentBytes(pid);
  (void)WaitUntil(
      [&] {
        std::this_thread::sleep_for(seconds(10));
        const size_t now = ResidentBytes(pid);
        const bool still = now <= settled + (64 << 10);
        settled = now;
        return still;
      },
      seconds(90));
  const size_t resident_before = ResidentBytes(pid);
  size_t resident_peak = resident_before;
  const auto calm_ends = std::chrono::steady_clock::now() + seconds(60);
  while (std::chrono::steady_clock::now() < calm_ends) {
    resident_peak = std::max(resident_peak, ResidentBytes(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::fprintf(stderr, "resident memory over the calm: %zu kB, peak %zu kB\n",
               resident_before >> 10, resident_peak >> 10);
  // A bound for growth without end, not for the last few kB/s. Under
  // AddressSanitizer the resident memory still creeps by a few kB/s here
  // (with or without the ops listener) while riskd's live heap stays the
  // same to the byte: it is the sanitizer's allocator mapping more, in
  // 64 kB steps, for the same bytes in use. The optimised build stays flat.
  EXPECT_LE(resident_peak, resident_before + (2 << 20))
      << "riskd's memory grew over a minute of a held store";
  ASSERT_TRUE(lag_reaches(int64_t{rounds_sent} * kUsers)) << Diagnostics(riskd);

  ASSERT_TRUE(holder.value().Exec("ROLLBACK").ok());
  const int64_t last = rounds_sent - 1;
  const auto users_at_last = [&] {
    const auto rows = RowsBySuffix(riskd.Path("data/local.db"), suffix);
    int at_last = 0;
    for (int i = 0; i < kUsers; ++i) {
      const auto it = rows.find(user(i));
      if (it != rows.end() && it->second.size() == 1 && it->second[0].risk_level == last) {
        ++at_last;
      }
    }
    return at_last;
  };
  EXPECT_TRUE(WaitUntil([&] { return users_at_last() == kUsers; }, seconds(600)))
      << users_at_last() << " of " << kUsers << " users at their last level; "
      << Diagnostics(riskd);
  EXPECT_TRUE(WaitUntil([] { return Committed(Scrape()); }, seconds(120))) << Scrape();
  EXPECT_EQ(StatusOf("/readyz"), 200) << Get("/readyz").value_or(HttpAnswer{}).body;
}

// A shutdown turns /readyz to 503 at once, naming it, while the instance
// still drains (here: an event read and held by a store another connection
// keeps locked), so a load balancer stops sending queries before the
// listener goes; the held event is still applied and committed before the
// clean exit.
TEST(OpsE2E, ReadyzAnswers503FromTheStartOfAShutdown) {
  RiskdProcess riskd(NotYetStarted(OpsConfig()));
  ASSERT_NO_FATAL_FAILURE(StartReady(riskd));

  const std::string user = FreshId("draining");
  Result<Connection> holder = Connection::Open(riskd.Path("data/local.db"), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(holder.ok()) << holder.status().text();
  ASSERT_TRUE(holder.value().Exec("BEGIN IMMEDIATE").ok());
  const Counts before = Counts::Of(Scrape());
  {
    TestProducer producer;
    producer.Send(Event(user, 7), user);
    producer.Flush();
  }
  // Read, so the writer holds it and the shutdown must wait for the store.
  ASSERT_TRUE(WaitUntil([&] { return Counts::Of(Scrape()).Since(before).read == 1; }, seconds(30)))
      << Scrape();
  riskd.process().Signal(SIGTERM);

  std::string body;
  EXPECT_TRUE(WaitUntilNotReady(
      [](const std::string& b) { return b.find(R"("missing":["shutdown")") != std::string::npos; },
      seconds(3), body))
      << body << Diagnostics(riskd);
  EXPECT_TRUE(riskd.process().Running()) << "the shutdown did not wait for the held event";
  EXPECT_TRUE(holder.value().Exec("ROLLBACK").ok());

  EXPECT_EQ(riskd.process().Wait(seconds(25)), 0) << Diagnostics(riskd);
  const std::vector<StoredRow> rows = UserRows(riskd, user);
  ASSERT_EQ(rows.size(), 1u) << Diagnostics(riskd);
  EXPECT_EQ(rows[0].risk_level, 7);
}

// A promtool rule test of the shipped rules whose input is `scrapes` of
// riskd, one a minute, for the series `names`; it expects
// RiskdStoreWritesFailing to fire for riskd at the last one.
std::string StoreAlertTest(const std::vector<std::string>& scrapes,
                           const std::vector<std::string>& names) {
  std::string test = "rule_files:\n  - " + SourceDir() +
                     "/deploy/prometheus/riskd-rules.yaml\n"
                     "evaluation_interval: 1m\n"
                     "tests:\n"
                     "  - interval: 1m\n"
                     "    input_series:\n";
  for (const std::string& name : names) {
    test += "      - series: '" + name + "{job=\"riskd\",instance=\"riskd\"}'\n        values: '";
    for (const std::string& scrape : scrapes) test += std::to_string(Sample(scrape, name)) + " ";
    test += "'\n";
  }
  test += "    alert_rule_test:\n"
          "      - eval_time: " + std::to_string(scrapes.size() - 1) + "m\n"
          "        alertname: RiskdStoreWritesFailing\n"
          "        exp_alerts:\n"
          "          - exp_labels: {severity: page, job: riskd, instance: riskd}\n"
          "            exp_annotations:\n"
          "              summary: \"riskd riskd cannot write to its store; events are held\"\n";
  return test;
}

// A quiet store outage: two events read and held for the store, nothing
// else coming. They wait in the writer's group (the second, when it came
// after the writer took the first, in its queue), so the queue's depth says
// little; the shipped RiskdStoreWritesFailing must still fire on what
// riskd's /metrics says. (The rule on an empty queue: riskd-rules.test.yaml.) Scrapes of the outage, each taken once the writer has
// tried again, stand for one a minute; promtool runs the shipped rules on
// them. Once the store is free both events are applied.
TEST(OpsE2E, AQuietStoreOutageHoldingTwoEventsFiresTheShippedAlert) {
  RiskdProcess riskd(NotYetStarted(OpsConfig()));
  ASSERT_NO_FATAL_FAILURE(StartHoldingEveryPartition(riskd));
  const std::string retries = "riskd_store_write_retries_total";
  const std::string held = "riskd_store_events_held";
  std::vector<std::string> scrapes = {Scrape()};
  ASSERT_EQ(Sample(scrapes[0], held), 0) << scrapes[0];

  const std::string user = FreshId("alert");
  Result<Connection> holder = Connection::Open(riskd.Path("data/local.db"), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(holder.ok()) << holder.status().text();
  ASSERT_TRUE(holder.value().Exec("BEGIN IMMEDIATE").ok());
  {
    TestProducer producer;
    producer.Send(Event(user, 1), user);
    producer.Send(Event(user, 2), user);
    producer.Flush();
  }
  // 1 minute of pending before, 5 of "for", 1 to spare.
  constexpr int kOutageScrapes = 7;
  for (int i = 0; i < kOutageScrapes; ++i) {
    const double before = Sample(scrapes.back(), retries);
    std::string scrape;
    ASSERT_TRUE(WaitUntil(
        [&] {
          scrape = Scrape();
          return Sample(scrape, retries) > before && Sample(scrape, held) == 2;
        },
        seconds(30)))
        << scrape << Diagnostics(riskd);
    scrapes.push_back(scrape);
  }
  // The group the writer retries is counted: the queue holds at most the
  // event the writer had not taken yet, often none.
  for (size_t i = 1; i < scrapes.size(); ++i) {
    EXPECT_GT(Sample(scrapes[i], held), Sample(scrapes[i], "riskd_store_writer_queue_depth"))
        << scrapes[i];
  }
  const std::string test_file = riskd.Path("store-alert.test.yaml");
  WriteFile(test_file,
            StoreAlertTest(scrapes, {retries, held, "riskd_store_writer_queue_depth"}));
  const auto [status, said] = PromtoolTestRules(test_file);
  EXPECT_EQ(status, 0) << said << ReadFile(test_file);

  EXPECT_TRUE(holder.value().Exec("ROLLBACK").ok());
  ASSERT_TRUE(WaitForLevel(riskd, user, 2)) << Diagnostics(riskd);
  EXPECT_TRUE(WaitUntil([&] { return Sample(Scrape(), held) == 0; }, seconds(30))) << Scrape();
}

// With shutdown_drain, SIGTERM first turns /readyz to 503 while both
// listeners go on taking new connections and answering for the drain; an
// event produced meanwhile is still read and applied. Then the shutdown of
// before: exit 0 within the drain and the shutdown's limit.
TEST(OpsE2E, ShutdownDrainServesWithReadyz503ForItsLengthThenStops) {
  constexpr auto kDrain = seconds(4);
  RiskdProcess riskd(NotYetStarted(OpsConfig("info", "shutdown_drain: 4\n")));
  ASSERT_NO_FATAL_FAILURE(StartHoldingEveryPartition(riskd));

  const auto signalled = std::chrono::steady_clock::now();
  riskd.process().Signal(SIGTERM);
  std::string body;
  EXPECT_TRUE(WaitUntilNotReady(
      [](const std::string& b) { return b.find(R"("missing":["shutdown")") != std::string::npos; },
      seconds(2), body))
      << body << Diagnostics(riskd);
  const std::string user = FreshId("drain");
  {
    TestProducer producer;
    producer.Send(Event(user, 4), user);
    producer.Flush();
  }
  // Asked on new connections until the drain is nearly over.
  int answered = 0;
  while (std::chrono::steady_clock::now() < signalled + kDrain - std::chrono::milliseconds(700)) {
    RawHttpConnection risk(8080);
    ASSERT_TRUE(risk.connected()) << "the query listener closed during the drain";
    ExpectServed(risk, FreshId("nobody"));
    EXPECT_EQ(StatusOf("/healthz"), 200) << "the ops listener closed during the drain";
    EXPECT_EQ(StatusOf("/readyz"), 503);
    ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GT(answered, 5);
  EXPECT_TRUE(riskd.process().Running());

  EXPECT_EQ(riskd.process().Wait(kDrain + seconds(12)), 0) << Diagnostics(riskd);
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, kDrain);
  EXPECT_NE(riskd.EventsLog().find("Draining for 4s (shutdown_drain): /readyz answers 503 while "
                                   "both listeners serve."),
            std::string::npos);
  // The event sent during the drain was applied before the exit.
  const std::vector<StoredRow> rows = UserRows(riskd, user);
  ASSERT_EQ(rows.size(), 1u) << Diagnostics(riskd);
  EXPECT_EQ(rows[0].risk_level, 4);
}

// A backlog produced before riskd starts: /readyz answers 503 while the
// lag is past the bound and 200 once riskd has caught up; /healthz answers
// 200 all along.
TEST(OpsE2E, ReadyzWaitsForTheReplayAtStartAndHealthzAnswersThroughout) {
  constexpr int kEvents = 200000;
  {
    TestProducer producer;
    const std::string prefix = FreshId("replay");
    for (int i = 0; i < kEvents; ++i) {
      const std::string user = prefix + "-" + std::to_string(i % 5000);
      producer.Send(Event(user, i % 10), user);
    }
    producer.Flush(300000);
  }
  RiskdProcess::Options options;
  options.config_yaml = OpsConfig("warn");
  RiskdProcess riskd(options);
  ASSERT_TRUE(WaitUntil([] { return PortAcceptsConnections(kOpsPort); }, seconds(30)))
      << Diagnostics(riskd);

  int64_t largest_lag_refused = -1;
  int healthz_failures = 0;
  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + seconds(600);
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    if (StatusOf("/healthz") != 200) ++healthz_failures;
    const std::optional<HttpAnswer> answer = Get("/readyz");
    ASSERT_TRUE(answer.has_value()) << Diagnostics(riskd);
    ready = answer->status == 200;
    const size_t lag_at = answer->body.find("\"lag\":");
    if (!ready && lag_at != std::string::npos && answer->body[lag_at + 6] != 'n') {
      largest_lag_refused =
          std::max<int64_t>(largest_lag_refused, std::stoll(answer->body.substr(lag_at + 6)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ready) << Diagnostics(riskd);
  EXPECT_GT(largest_lag_refused, 1000);
  EXPECT_EQ(healthz_failures, 0);
  // Caught up for good, and committed, so no later run reads it again.
  EXPECT_TRUE(WaitUntil([] { return Committed(Scrape()); }, seconds(300))) << Scrape();
  EXPECT_EQ(StatusOf("/healthz"), 200);
}

TEST(OpsE2E, WithoutOpsAddressNothingListensAndTheRiskEndpointIsUnchanged) {
  RiskdProcess riskd;
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  EXPECT_FALSE(PortAcceptsConnections(kOpsPort));
  EXPECT_EQ(StatusOf("/metrics", 8080), 404);
  EXPECT_EQ(StatusOf("/readyz", 8080), 404);
}

TEST(OpsE2E, AnOpsSettingThatCannotBeUsedEndsRiskdLikeABadHttpAddress) {
  struct Case {
    const char* setting;
    const char* fatal;
  };
  const Case cases[] = {
      {"ops_address: \"9464\"\n", "listen address 9464: missing port in address"},
      {"ops_address: \"127.0.0.1:8080\"\n", "bind: address already in use"},
      {"ops_address: \":9464\"\nready_max_lag: lots\n",
       "ready_max_lag lots: not a whole number of events"},
  };
  for (const Case& c : cases) {
    RiskdProcess::Options options;
    options.config_yaml = RiskdProcess::DefaultConfig() + c.setting;
    RiskdProcess riskd(options);
    EXPECT_EQ(riskd.process().Wait(seconds(30)), 1) << c.setting << Diagnostics(riskd);
    const std::string log = riskd.EventsLog();
    EXPECT_NE(log.find("\"level\":\"fatal\""), std::string::npos) << c.setting << log;
    EXPECT_NE(log.find(c.fatal), std::string::npos) << c.setting << log;
  }
}

}  // namespace
}  // namespace riskd::testing
