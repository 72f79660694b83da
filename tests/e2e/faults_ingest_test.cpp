// Ingest under hard faults, whole process against the real broker: riskd
// killed with SIGKILL again and again during a 200,000-event ingest, and the
// broker killed the same way and restarted twice while riskd reads. Nothing
// may be lost and no row may be doubled: after the last fault every user
// holds exactly one row, carrying the last event produced for that user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/broker_control.h"
#include "tests/support/riskd_process.h"
#include "tests/support/store_rows.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_producer.h"

namespace riskd::testing {
namespace {

using std::chrono::seconds;

// The topic and the consumer group outlive every run: a suffix no earlier
// run used keeps the checks to this test's users.
std::string FreshSuffix(const std::string& name) {
  return "-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr));
}

// Users u0<suffix> .. u<n-1><suffix>, each sent one event per round: round
// r has risk level r and timestamp "r<r>", so a user's row must end as
// first_added "r0", last_update and risk_level of the last round sent.
class Workload {
 public:
  Workload(const std::string& name, int users) : suffix_(FreshSuffix(name)) {
    for (int u = 0; u < users; ++u) users_.push_back("u" + std::to_string(u) + suffix_);
  }

  // Sends rounds [first, last) for every user, keyed by user so that a
  // user's events share a partition and are read in the order sent.
  void Send(int first, int last) const {
    TestProducer producer;
    for (int round = first; round < last; ++round) {
      for (const std::string& user : users_) {
        producer.Send("{\"user_id\":\"" + user + "\",\"risk_level\":" + std::to_string(round) +
                          ",\"timestamp\":\"r" + std::to_string(round) + "\"}",
                      user);
      }
    }
    producer.Flush(120000);
  }

  // Sum of the stored levels of this workload's users: grows with every
  // event applied, so it shows progress while rounds go in.
  int64_t Progress(const RiskdProcess& riskd) const {
    return QueryInteger(
               riskd.Path("data/local.db"),
               "SELECT total(risk_level) FROM users WHERE substr(user_id, -length(?1)) = ?1",
               suffix_)
        .value_or(0);
  }

  // Users whose row holds round `round`.
  int64_t UsersAt(const RiskdProcess& riskd, int round) const {
    return QueryInteger(riskd.Path("data/local.db"),
                        "SELECT count(*) FROM users WHERE substr(user_id, -length(?1)) = ?1 "
                        "AND risk_level = " +
                            std::to_string(round),
                        suffix_)
        .value_or(0);
  }

  bool WaitUntilAllAt(const RiskdProcess& riskd, int round,
                      std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return UsersAt(riskd, round) == static_cast<int64_t>(users_.size()); },
                     timeout);
  }

  // Waits until the stored levels grew by at least `by` over `from`.
  bool WaitForProgress(const RiskdProcess& riskd, int64_t from, int64_t by,
                       std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return Progress(riskd) >= from + by; }, timeout);
  }

  // Exactly one row per user, holding round `last_round`; nothing else.
  void ExpectEveryUserAt(const RiskdProcess& riskd, int last_round) const {
    const auto rows = RowsBySuffix(riskd.Path("data/local.db"), suffix_);
    EXPECT_EQ(rows.size(), users_.size());
    int wrong = 0;
    for (const std::string& user : users_) {
      const auto it = rows.find(user);
      const bool right = it != rows.end() && it->second.size() == 1 &&
                         it->second[0].first_added == "r0" &&
                         it->second[0].last_update == "r" + std::to_string(last_round) &&
                         it->second[0].risk_level == last_round;
      if (right || ++wrong > 10) continue;  // the first few are enough to see why
      if (it == rows.end()) {
        ADD_FAILURE() << user << " has no row";
        continue;
      }
      for (const StoredRow& row : it->second) {
        ADD_FAILURE() << user << " row: first_added " << row.first_added << ", last_update "
                      << row.last_update << ", risk_level " << row.risk_level << " ("
                      << it->second.size() << " rows)";
      }
    }
    EXPECT_EQ(wrong, 0) << "users without exactly one row at round " << last_round;
  }

  size_t size() const { return users_.size(); }

 private:
  std::string suffix_;
  std::vector<std::string> users_;
};

// riskd commits the offsets of finished events every 5 s. Letting it do so
// once more before the test ends (and kills it) spares the next riskd of
// the group from reading this test's events all over again.
void LetOffsetsBeCommitted() { std::this_thread::sleep_for(seconds(6)); }

// riskd logs at warn: the records of 200,000 events at info would only
// slow the ingest, and every failure this test provokes is an error.
RiskdProcess::Options WarnLevel() {
  RiskdProcess::Options options;
  options.config_yaml = RiskdProcess::DefaultConfig("warn");
  return options;
}

// Offsets are committed only once an event's outcome is final, and one
// writer applies events in the order read, so a kill at any moment loses
// nothing and a replay after restart only writes the same values again.
// The moments are random points of the ingest's progress (the seed is
// printed to replay a failure), each later than the one before and all
// before the end; every restart has to rejoin the group and read again what
// its predecessor left uncommitted.
TEST(FaultsIngest, RepeatedKill9During200kIngestLosesAndDoublesNothing) {
  constexpr int kUsers = 20000;
  constexpr int kRounds = 10;  // 200,000 events
  constexpr int kKills = 4;
  // The sum of the stored levels once every event is applied.
  constexpr int64_t kFinalSum = int64_t{kUsers} * (kRounds - 1);
  const unsigned seed = std::random_device{}();
  std::fprintf(stderr, "kill moments: seed %u\n", seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int64_t> moment(kFinalSum / 20, kFinalSum * 9 / 10);
  std::vector<int64_t> moments(kKills);
  for (int64_t& m : moments) m = moment(random);
  std::sort(moments.begin(), moments.end());

  const Workload workload("kill9", kUsers);
  RiskdProcess riskd(WarnLevel());
  std::thread producing([&] { workload.Send(0, kRounds); });

  for (int kill = 0; kill < kKills; ++kill) {
    // Each riskd applies something of its own before it dies, even when its
    // predecessor already went past this kill's moment.
    const int64_t target = std::max(moments[kill], workload.Progress(riskd) + 1);
    if (!workload.WaitForProgress(riskd, target, 0, std::chrono::minutes(3))) {
      ADD_FAILURE() << "the level sum never reached " << target << " before kill " << kill + 1
                    << "; " << Diagnostics(riskd);
      break;
    }
    ASSERT_TRUE(riskd.process().Running()) << Diagnostics(riskd);
    riskd.process().Kill();
    const int64_t done = workload.UsersAt(riskd, kRounds - 1);
    std::fprintf(stderr, "kill %d at level sum %lld of %lld: %lld of %d users final\n", kill + 1,
                 static_cast<long long>(workload.Progress(riskd)),
                 static_cast<long long>(kFinalSum), static_cast<long long>(done), kUsers);
    EXPECT_LT(done, kUsers) << "kill " << kill + 1 << " came after the ingest was over";
    riskd.Start();
  }
  producing.join();

  const bool all_final = workload.WaitUntilAllAt(riskd, kRounds - 1, std::chrono::minutes(6));
  EXPECT_TRUE(all_final) << workload.UsersAt(riskd, kRounds - 1) << " of " << kUsers
                         << " users final; " << Diagnostics(riskd);
  workload.ExpectEveryUserAt(riskd, kRounds - 1);
  EXPECT_EQ(IntegrityCheck(riskd.Path("data/local.db")), "ok");
  EXPECT_TRUE(riskd.process().Running()) << Diagnostics(riskd);
  LetOffsetsBeCommitted();
}

// The broker dies without warning twice while riskd reads: riskd keeps
// running, logs the failed reads, and once the broker is back it reads on
// from the offsets committed for finished events.
TEST(FaultsIngest, BrokerKilledAndRestartedTwiceDuringIngestLosesNothing) {
  constexpr int kUsers = 5000;
  constexpr int kRoundsPerPhase = 8;  // 40,000 events a phase
  constexpr int kKills = 2;
  const std::string kReadError = "There was an error retrieving the message from the Kafka Bus: ";
  BrokerRestorer restorer;
  const Workload workload("brokerkill", kUsers);
  RiskdProcess riskd(WarnLevel());
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);

  size_t errors_seen = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    workload.Send(kill * kRoundsPerPhase, (kill + 1) * kRoundsPerPhase);
    const int64_t before = workload.Progress(riskd);
    ASSERT_TRUE(workload.WaitForProgress(riskd, before, 1, seconds(120)))
        << "no progress in phase " << kill + 1 << "; " << Diagnostics(riskd);
    ASSERT_TRUE(KillBroker());
    const int64_t at_kill = workload.UsersAt(riskd, (kill + 1) * kRoundsPerPhase - 1);
    std::fprintf(stderr, "broker kill %d: %lld of %d users through the phase\n", kill + 1,
                 static_cast<long long>(at_kill), kUsers);
    EXPECT_LT(at_kill, kUsers) << "broker kill " << kill + 1 << " came after the phase's ingest";

    // The failed reads are logged, and riskd keeps serving meanwhile.
    const auto read_errors = [&] {
      size_t count = 0;
      const std::string log = riskd.EventsLog();
      for (size_t at = log.find(kReadError); at != std::string::npos;
           at = log.find(kReadError, at + 1)) {
        ++count;
      }
      return count;
    };
    EXPECT_TRUE(WaitUntil([&] { return read_errors() > errors_seen; }, seconds(60)))
        << "no read error logged after broker kill " << kill + 1 << "; " << Diagnostics(riskd);
    errors_seen = read_errors();
    EXPECT_TRUE(riskd.process().Running()) << Diagnostics(riskd);
    EXPECT_TRUE(PortAcceptsConnections(8080));

    ASSERT_TRUE(StartBroker());
  }
  const int last_round = (kKills + 1) * kRoundsPerPhase - 1;
  workload.Send(kKills * kRoundsPerPhase, last_round + 1);

  const bool all_final = workload.WaitUntilAllAt(riskd, last_round, std::chrono::minutes(5));
  EXPECT_TRUE(all_final) << workload.UsersAt(riskd, last_round) << " of " << kUsers
                         << " users final; " << Diagnostics(riskd);
  workload.ExpectEveryUserAt(riskd, last_round);
  EXPECT_TRUE(riskd.process().Running()) << Diagnostics(riskd);
  LetOffsetsBeCommitted();
}

}  // namespace
}  // namespace riskd::testing
