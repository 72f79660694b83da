// Ingest under a full-speed query load, whole process against the real
// broker: the ingest threads run at a lower scheduling weight than the HTTP
// threads (or, with ingest_priority: idle, only on spare CPU), which must
// slow the ingest but never stop it. Every event is
// applied and committed while requests hammer the endpoint, and a SIGTERM in
// the middle of both still drains what was read and ends within the limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/threads/ingest_priority.h"
#include "tests/support/group_offsets.h"
#include "tests/support/proc_status.h"
#include "tests/support/raw_http.h"
#include "tests/support/riskd_process.h"
#include "tests/support/store_rows.h"
#include "tests/support/test_producer.h"
#include "tests/support/user_ingest.h"
#include "tests/support/wait_until.h"

namespace riskd::testing {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

// The shutdown's own limit is 10 s; beyond that a test waits only so long
// as a loaded machine may add.
constexpr seconds kExitWait{25};

// Requests for users of `prefix` as fast as riskd answers them, each thread
// on a kept-alive connection of its own, until destroyed. A connection the
// server closes (at shutdown) is opened again.
class QueryLoad {
 public:
  QueryLoad(const std::string& prefix, int users, int threads = 3) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, prefix, users, t] { Run(prefix, users, t); });
    }
  }
  ~QueryLoad() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  int64_t ok() const { return ok_; }
  int64_t not_ok() const { return not_ok_; }

 private:
  void Run(const std::string& prefix, int users, int seed) {
    int i = seed;
    while (!stop_) {
      RawHttpConnection connection(8080, seconds(5));
      while (!stop_ && connection.connected()) {
        i = (i + 7919) % users;
        if (!connection.Send(GetRequest("/risk/score/" + prefix + "-" + std::to_string(i)))) break;
        const std::optional<HttpAnswer> answer = connection.ReadAnswer();
        if (!answer) break;
        ++(answer->status == 200 ? ok_ : not_ok_);
      }
      if (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int64_t> ok_{0};
  std::atomic<int64_t> not_ok_{0};
  std::vector<std::thread> threads_;
};

// `steps` events for each of `users` users of `prefix`, a user's in order
// under its own key; user i ends at level (i + steps - 1) % 10.
void SendSteps(const std::string& prefix, int users, int steps) {
  TestProducer producer;
  for (int step = 0; step < steps; ++step) {
    for (int i = 0; i < users; ++i) {
      const std::string id = prefix + "-" + std::to_string(i);
      const std::string level = std::to_string((i + step) % 10);
      producer.Send(R"({"user_id":")" + id + R"(","risk_level":)" + level + "}", id);
    }
  }
  producer.Flush(120000);
}

int64_t Rows(const RiskdProcess& riskd, const std::string& prefix, const std::string& condition) {
  return QueryInteger(
             riskd.Path("data/local.db"),
             "SELECT count(*) FROM users WHERE substr(user_id, 1, length(?1)) = ?1" + condition,
             prefix + "-")
      .value_or(-1);
}

// Every test runs with the ingest at each priority riskd offers.
struct Priority {
  const char* name;
  const char* setting;  // config.yaml's line, empty for the default
  int ingest_policy;
};

void PrintTo(const Priority& priority, std::ostream* out) { *out << priority.name; }

class QueryLoadAt : public ::testing::TestWithParam<Priority> {
 protected:
  static RiskdProcess::Options Options(const std::string& log_level = "info") {
    RiskdProcess::Options options;
    options.config_yaml = RiskdProcess::DefaultConfig(log_level) + GetParam().setting;
    return options;
  }
};

INSTANTIATE_TEST_SUITE_P(Priorities, QueryLoadAt,
                         ::testing::Values(Priority{"low", "", SCHED_OTHER},
                                           Priority{"idle", "ingest_priority: idle\n", SCHED_IDLE}),
                         [](const ::testing::TestParamInfo<Priority>& info) {
                           return info.param.name;
                         });

// The ingest's threads (the consumer, librdkafka's, the main thread that
// pumps, the store writer) sit kIngestNiceSteps above the HTTP threads, or
// take SCHED_IDLE; the HTTP threads keep riskd's own.
TEST_P(QueryLoadAt, IngestThreadsYieldToHttpThreads) {
  RiskdProcess riskd(Options("warn"));
  ASSERT_TRUE(riskd.WaitForHttp()) << riskd.process().Stderr();
  const int http_nice = ThisThreadNice();  // riskd starts at the test's
  // The consumer has joined and librdkafka's broker threads run by then.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const ThreadScheduling& thread : ThreadSchedulings(riskd.process().pid())) {
          if (thread.name == "riskd:writer") return true;
        }
        return false;
      },
      seconds(30)));
  std::this_thread::sleep_for(seconds(2));
  int ingest_threads = 0;
  int http_threads = 0;
  for (const ThreadScheduling& thread : ThreadSchedulings(riskd.process().pid())) {
    const std::string& name = thread.name;
    const bool ingest = name == "riskd" || name == "riskd:writer" || name == "riskd:consumer" ||
                        name == "riskd:kafka" || name.rfind("rdk:", 0) == 0;
    const bool http = name == "riskd:http" || name == "riskd:reads" || name == "riskd:listen";
    if (ingest) {
      ++ingest_threads;
      EXPECT_EQ(thread.policy, GetParam().ingest_policy) << name;
      // SCHED_IDLE ignores the niceness: it is left as it was.
      EXPECT_EQ(thread.nice,
                GetParam().ingest_policy == SCHED_IDLE ? http_nice : IngestNice(http_nice))
          << name;
    } else if (http) {
      ++http_threads;
      EXPECT_EQ(thread.policy, SCHED_OTHER) << name;
      EXPECT_EQ(thread.nice, http_nice) << name;
    }
  }
  // The main thread, writer, consumer, its main queue and librdkafka's own.
  EXPECT_GE(ingest_threads, 5);
  EXPECT_GE(http_threads, 2);
}

TEST_P(QueryLoadAt, IngestCompletesAndCommitsUnderFullSpeedQueries) {
  constexpr int kUsers = 3000;
  constexpr int kSteps = 10;
  RiskdProcess riskd(Options("warn"));
  ASSERT_TRUE(riskd.WaitForHttp()) << riskd.process().Stderr();
  const std::string prefix = FreshId("busy");
  int64_t answered = 0;
  {
    QueryLoad queries(prefix, kUsers);
    SendSteps(prefix, kUsers, kSteps);
    // Under the load: every user at its last level, and every offset
    // committed, before the queries stop.
    const std::string at_last_level =
        " AND risk_level = (CAST(substr(user_id, length(?1) + 1) AS INTEGER) + " +
        std::to_string(kSteps - 1) + ") % 10";
    EXPECT_TRUE(
        WaitUntil([&] { return Rows(riskd, prefix, at_last_level) == kUsers; }, seconds(180)))
        << "rows at their last level: " << Rows(riskd, prefix, at_last_level);
    GroupOffsets group(kRiskdGroup);
    EXPECT_TRUE(WaitUntil([&] { return Sum(group.Committed()) == Sum(group.Ends()); }, seconds(60)))
        << "riskd did not commit every event while queried";
    EXPECT_EQ(queries.not_ok(), 0);
    answered = queries.ok();
  }
  std::fprintf(stderr, "requests answered meanwhile: %lld\n", static_cast<long long>(answered));
  EXPECT_GT(answered, 0);
  EXPECT_EQ(Rows(riskd, prefix, ""), kUsers);
}

TEST_P(QueryLoadAt, SigtermUnderQueriesAppliesAndCommitsWhatWasReadAndEndsInTime) {
  constexpr int kEvents = 30000;
  // At info: the shutdown's records are the test's to read.
  RiskdProcess riskd(Options());
  ASSERT_TRUE(riskd.WaitForHttp()) << riskd.process().Stderr();
  const int64_t before = SettledGroupEnd(riskd);
  const size_t log_start = riskd.EventsLog().size();
  const std::string prefix = FreshId("busyterm");
  {
    QueryLoad queries(prefix, kEvents);
    std::thread producing([&] { SendSteps(prefix, kEvents, 1); });
    ASSERT_TRUE(WaitUntil([&] { return Rows(riskd, prefix, "") >= 2000; }, seconds(120)));
    riskd.process().Signal(SIGTERM);
    EXPECT_EQ(riskd.process().Wait(kExitWait), 0) << riskd.process().Stderr();
    producing.join();
  }
  const std::string first_run = riskd.EventsLogFrom(log_start);
  EXPECT_THAT(first_run, HasSubstr("Shutdown complete in "));
  // Everything read was applied and committed, and nothing more.
  const int64_t applied = Rows(riskd, prefix, "");
  std::fprintf(stderr, "applied before SIGTERM took effect: %lld of %d\n",
               static_cast<long long>(applied), kEvents);
  GroupOffsets group(kRiskdGroup);
  EXPECT_EQ(Sum(group.Committed()) - before, applied);

  // Started again under the same load, it takes up the rest.
  riskd.Start();
  ASSERT_TRUE(riskd.WaitForHttp()) << riskd.process().Stderr();
  QueryLoad queries(prefix, kEvents);
  EXPECT_TRUE(WaitUntil([&] { return Rows(riskd, prefix, "") == kEvents; }, seconds(180)))
      << Rows(riskd, prefix, "") << " of " << kEvents;
  EXPECT_TRUE(WaitUntil([&] { return Sum(group.Committed()) == Sum(group.Ends()); }, seconds(60)));
}

// Like a bad sqlite_journal_mode: status 1 and a fatal record saying what is
// wrong, before the store is touched.
TEST(QueryLoad, IngestPriorityRiskdCannotUseEndsItAtStartUp) {
  RiskdProcess::Options options;
  options.config_yaml = RiskdProcess::DefaultConfig() + "ingest_priority: realtime\n";
  RiskdProcess riskd(options);
  EXPECT_EQ(riskd.process().Wait(seconds(30)), 1) << riskd.process().Stderr();
  EXPECT_THAT(riskd.EventsLog(),
              HasSubstr("\"level\":\"fatal\",\"msg\":\"ingest_priority realtime: not a priority "
                        "riskd uses (low, the default, or idle)\""));
  EXPECT_FALSE(std::filesystem::exists(riskd.Path("data/local.db")));
}

}  // namespace
}  // namespace riskd::testing
