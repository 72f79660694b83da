// riskd on a shared PostgreSQL store that stops answering without failing:
// another session holds an exclusive lock on `users`, or riskd's own
// backends are stopped (SIGSTOP, as a frozen server or a silent network
// looks from the client). Meanwhile a read answers within a few seconds,
// /readyz says the store is missing and riskd_store_usable is 0; once the
// stall is over, every event sent before and during it is applied and its
// offset committed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/group_offsets.h"
#include "tests/support/postgres_control.h"
#include "tests/support/raw_http.h"
#include "tests/support/riskd_process.h"
#include "tests/support/test_producer.h"
#include "tests/support/wait_until.h"

namespace riskd::testing {
namespace {

using ::testing::HasSubstr;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr char kGroup[] = "kafka_scanner_clients";
constexpr int kHttpPort = 8080;
constexpr int kOpsPort = 9464;
// riskd gives a read up at 3 s; the rest is room for a loaded machine.
constexpr auto kAnswerBound = seconds(5);
// Long enough for the readiness check (every 5 s) and the writer's lock
// wait (5 s) to meet the stall.
constexpr auto kStallLength = seconds(12);

// One event per user and step; a user's events share a partition, so they
// are read in the order sent, and its level tells the step.
class StallIngest {
 public:
  static constexpr int kUsers = 40;

  std::string User(int i) const { return std::to_string(i) + "-" + suffix_; }
  static int64_t Level(int i, int step) { return step * 1000 + i; }

  void Send(int step) {
    TestProducer producer;
    for (int i = 0; i < kUsers; ++i) {
      producer.Send("{\"user_id\":\"" + User(i) + "\",\"risk_level\":" +
                        std::to_string(Level(i, step)) + ",\"timestamp\":\"2026-01-01T00:00:0" +
                        std::to_string(step) + "Z\"}",
                    User(i));
    }
    producer.Flush();
    for (const RecordPosition& position : producer.positions()) {
      end_[position.partition] = std::max(end_[position.partition], position.offset + 1);
    }
  }

  // Users whose row holds their level at `step`; -1 when the count fails.
  int64_t RowsAt(int step) const {
    const std::optional<std::string> count = PostgresScalar(
        "SELECT count(*) FROM users WHERE convert_from(user_id, 'UTF8') LIKE '%-" + suffix_ +
        "' AND risk_level = " + std::to_string(step * 1000) +
        " + split_part(convert_from(user_id, 'UTF8'), '-', 1)::int");
    return count ? std::stoll(*count) : -1;
  }

  // The group has committed every event sent.
  bool Committed() const {
    GroupOffsets group(kGroup);
    return group.CommittedReach(end_);
  }

 private:
  std::string suffix_ = FreshId("stall");
  PartitionOffsets end_;
};

// An exclusive lock on `users`, held by a session of its own until
// destroyed.
class TableLock {
 public:
  TableLock() : conn_(PQconnectdb(PostgresUri().c_str()), &PQfinish) {
    std::unique_ptr<PGresult, decltype(&PQclear)> locked(
        PQexec(conn_.get(), "BEGIN; LOCK TABLE users IN ACCESS EXCLUSIVE MODE"), &PQclear);
    held_ = PQresultStatus(locked.get()) == PGRES_COMMAND_OK;
    EXPECT_TRUE(held_) << PQerrorMessage(conn_.get());
  }
  bool held() const { return held_; }

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
  bool held_ = false;
};

// riskd's backends (every other session of the test role: the test's own
// queries each use a connection of their own, closed after) stopped until
// destroyed: they are continued then whatever the test did.
class StoppedBackends {
 public:
  StoppedBackends() {
    const std::optional<std::string> listed = PostgresScalar(
        "SELECT coalesce(string_agg(pid::text, ','), '') FROM pg_stat_activity "
        "WHERE usename = current_user AND pid <> pg_backend_pid() "
        "AND backend_type = 'client backend'");
    std::istringstream pids(listed.value_or(""));
    for (std::string pid; std::getline(pids, pid, ',');) {
      if (::kill(std::stoi(pid), SIGSTOP) == 0) stopped_.push_back(std::stoi(pid));
    }
    EXPECT_FALSE(stopped_.empty()) << "no backend of riskd found: " << listed.value_or("(failed)");
  }
  ~StoppedBackends() {
    for (const int pid : stopped_) ::kill(pid, SIGCONT);
  }
  StoppedBackends(const StoppedBackends&) = delete;
  StoppedBackends& operator=(const StoppedBackends&) = delete;
  bool held() const { return !stopped_.empty(); }

 private:
  std::vector<int> stopped_;
};

std::optional<HttpAnswer> Get(int port, const std::string& path) {
  return GetOnce(port, path, seconds(30));
}

// The value of an unlabelled series in a scrape; -1 when it is missing.
double Sample(const std::string& scrape, const std::string& series) {
  const size_t at = scrape.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(scrape.substr(at + series.size() + 2));
}

struct StallCase {
  const char* name;
  std::function<std::shared_ptr<void>(bool& held)> begin;
  // Every read fails while it lasts (a lock); otherwise a read on a new
  // connection may well be answered (only the backends that were stopped
  // are).
  bool reads_fail;
};

void RunThroughStall(const StallCase& stall) {
  SCOPED_TRACE(stall.name);
  RiskdProcess::Options options;
  options.config_yaml = RiskdProcess::DefaultConfig() + "database_url: \"" + PostgresUri() +
                        "\"\nops_address: \"127.0.0.1:" + std::to_string(kOpsPort) + "\"\n";
  RiskdProcess riskd(options);
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  ASSERT_TRUE(riskd.WaitForQuietLog()) << Diagnostics(riskd);

  StallIngest ingest;
  ingest.Send(0);
  ASSERT_TRUE(WaitUntil([&] { return ingest.RowsAt(0) == StallIngest::kUsers; }, seconds(60)))
      << Diagnostics(riskd);
  const std::string user = ingest.User(1);
  ASSERT_EQ(Get(kHttpPort, "/risk/score/" + user).value_or(HttpAnswer{}).status, 200);

  {
    bool held = false;
    const std::shared_ptr<void> stalled = stall.begin(held);
    ASSERT_TRUE(held);
    const Clock::time_point began = Clock::now();
    ingest.Send(1);

    RawHttpConnection connection(kHttpPort, seconds(30));
    const Clock::time_point sent = Clock::now();
    ASSERT_TRUE(connection.Send(GetRequest("/risk/score/" + user)));
    const std::optional<HttpAnswer> during = connection.ReadAnswer();
    const auto waited = Clock::now() - sent;
    ASSERT_TRUE(during.has_value()) << "no answer during the stall" << Diagnostics(riskd);
    EXPECT_LT(waited, kAnswerBound) << "answered after "
                                    << std::chrono::duration<double>(waited).count() << " s";
    if (stall.reads_fail || during->status != 200) {
      EXPECT_EQ(during->status, 503) << during->head << during->body;
      EXPECT_EQ(during->body, R"({"error":"risk store unavailable"})");
      EXPECT_EQ(during->Header("Retry-After"), "1");
    }

    std::optional<HttpAnswer> ready;
    const bool store_missing = WaitUntil(
        [&] {
          ready = Get(kOpsPort, "/readyz");
          return ready && ready->status == 503 &&
                 ready->body.find("\"store\"") != std::string::npos;
        },
        kStallLength - seconds(2));
    EXPECT_TRUE(store_missing) << "/readyz during the stall: "
                               << (ready ? ready->body : "no answer") << Diagnostics(riskd);
    if (store_missing) {
      const std::optional<HttpAnswer> metrics = Get(kOpsPort, "/metrics");
      ASSERT_TRUE(metrics.has_value());
      EXPECT_EQ(Sample(metrics->body, "riskd_store_usable"), 0);
    }
    std::this_thread::sleep_until(began + kStallLength);
  }

  // Nothing lost: every user at its last level, every offset committed,
  // and the instance ready again.
  EXPECT_TRUE(WaitUntil([&] { return ingest.RowsAt(1) == StallIngest::kUsers; }, seconds(90)))
      << ingest.RowsAt(1) << " of " << StallIngest::kUsers << " users at their last level"
      << Diagnostics(riskd);
  EXPECT_TRUE(WaitUntil([&] { return ingest.Committed(); }, seconds(60)))
      << "offsets not committed" << Diagnostics(riskd);
  EXPECT_TRUE(WaitUntil(
      [&] { return Get(kOpsPort, "/readyz").value_or(HttpAnswer{}).status == 200; }, seconds(30)))
      << Diagnostics(riskd);
  EXPECT_TRUE(riskd.process().Running()) << Diagnostics(riskd);
}

TEST(SharedStoreStall, TableLockedByAnotherSession) {
  RunThroughStall({.name = "LOCK TABLE users IN ACCESS EXCLUSIVE MODE",
                   .begin =
                       [](bool& held) {
                         auto lock = std::make_shared<TableLock>();
                         held = lock->held();
                         return std::shared_ptr<void>(lock);
                       },
                   .reads_fail = true});
}

TEST(SharedStoreStall, BackendsStopped) {
  RunThroughStall({.name = "riskd's backends stopped",
                   .begin =
                       [](bool& held) {
                         auto stopped = std::make_shared<StoppedBackends>();
                         held = stopped->held();
                         return std::shared_ptr<void>(stopped);
                       },
                   .reads_fail = false});
}

}  // namespace
}  // namespace riskd::testing
