// Replicas (replica: true), whole process, against the test broker: every
// replica reads every partition outside the consumer group and answers
// every user; killing, stopping or adding one changes nothing for the
// others, and the group never sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/group_offsets.h"
#include "tests/support/raw_http.h"
#include "tests/support/riskd_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/topic_admin.h"
#include "tests/support/user_ingest.h"
#include "tests/support/wait_until.h"

namespace riskd::testing {
namespace {

using ::testing::HasSubstr;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kStore[] = "data/local.db";
constexpr int kFirstHttpPort = 8081;
constexpr int kFirstOpsPort = 9465;

int HttpPort(int n) { return kFirstHttpPort + n; }
int OpsPort(int n) { return kFirstOpsPort + n; }

// Replica `n` (0, 1, ...): its own HTTP and ops ports, ready only once it
// has applied everything the topic holds.
RiskdProcess::Options Replica(int n) {
  RiskdProcess::Options options;
  options.config_yaml = RiskdProcess::DefaultConfig() +
                        "replica: true\nhttp_address: \"127.0.0.1:" + std::to_string(HttpPort(n)) +
                        "\"\nops_address: \"127.0.0.1:" + std::to_string(OpsPort(n)) +
                        "\"\nready_max_lag: 0\n";
  options.http_port = HttpPort(n);
  return options;
}

void WaitUntilApplied(RiskdProcess& riskd, const UserIngest& ingest) {
  ASSERT_TRUE(WaitUntil([&] { return StorePositionsReach(riskd.Path(kStore), ingest.end()); },
                        seconds(300)))
      << "the replica's positions did not reach the end\n"
      << Diagnostics(riskd);
}

// The broker's own group tool, as an operator would run it.
std::string DescribeGroupMembers() {
  std::string output;
  RunToEnd({.argv = {std::string(RISKD_SOURCE_DIR) + "/testing/kafka/describe_group.sh",
                     kRiskdGroup, "--members"}},
           seconds(120), &output);
  return output;
}

// Lines of the group tool's member list that name riskd's client id: one
// per member.
int MemberLines(const std::string& description) {
  int members = 0;
  size_t at = 0;
  for (size_t end; (end = description.find('\n', at)) != std::string::npos; at = end + 1) {
    members += description.substr(at, end - at).find("kafka_scanner_client_1") != std::string::npos;
  }
  return members;
}

// Asks the given replicas for users in turn on kept-alive connections, from
// a thread of its own, until stopped: every answer must be a 200, and no
// answer may take longer than a second (a rebalance would hold them for
// several).
class QueryWatch {
 public:
  QueryWatch(std::vector<int> ports, const UserIngest& ingest)
      : ports_(std::move(ports)), ingest_(ingest), thread_([this] { Run(); }) {}
  ~QueryWatch() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int answered() const { return answered_; }
  int failed() const { return failed_; }
  milliseconds slowest() const { return milliseconds(slowest_ms_); }

 private:
  void Run() {
    std::vector<std::unique_ptr<RawHttpConnection>> connections;
    for (const int port : ports_) connections.push_back(std::make_unique<RawHttpConnection>(port));
    for (int i = 0; !stop_; i = (i + 1) % ingest_.users()) {
      for (auto& connection : connections) {
        const auto sent = std::chrono::steady_clock::now();
        std::optional<HttpAnswer> answer;
        if (connection->Send(GetRequest("/risk/score/" + ingest_.User(i)))) {
          answer = connection->ReadAnswer();
        }
        const auto took = std::chrono::duration_cast<milliseconds>(
            std::chrono::steady_clock::now() - sent);
        slowest_ms_ = std::max<int64_t>(slowest_ms_, took.count());
        if (answer && answer->status == 200) {
          ++answered_;
        } else {
          ++failed_;
        }
      }
      std::this_thread::sleep_for(milliseconds(2));
    }
  }

  std::vector<int> ports_;
  const UserIngest& ingest_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> failed_{0};
  std::atomic<int64_t> slowest_ms_{0};
  std::thread thread_;
};

// Three replicas and 20,000 events over 2,000 users, one replica killed
// mid-ingest and started again, a fourth started late on an empty store:
// each ends with every user's last record, and the consumer group never
// saw any of them.
TEST(Replica, EveryReplicaAnswersEveryUserWhateverHappensToTheOthers) {
  const std::optional<PartitionOffsets> committed_before = GroupOffsets(kRiskdGroup).Committed();
  ASSERT_TRUE(committed_before.has_value());
  std::vector<std::unique_ptr<RiskdProcess>> replicas;
  for (int n = 0; n < 3; ++n) {
    replicas.push_back(std::make_unique<RiskdProcess>(Replica(n)));
    ASSERT_TRUE(replicas.back()->WaitForHttp()) << Diagnostics(*replicas.back());
  }

  UserIngest ingest("replica", 2000);
  ingest.SendSteps(0, ingest.users(), 0, UserIngest::kSteps / 2);
  WaitUntilApplied(*replicas[2], ingest);
  {
    QueryWatch watch({HttpPort(0), HttpPort(1)}, ingest);
    std::thread rest([&] {
      ingest.SendSteps(0, ingest.users(), UserIngest::kSteps / 2, UserIngest::kSteps);
    });
    replicas[2]->process().Kill();  // SIGKILL while the second half comes in
    rest.join();
    for (int n = 0; n < 2; ++n) WaitUntilApplied(*replicas[n], ingest);
    watch.Stop();
    EXPECT_EQ(watch.failed(), 0) << "of " << watch.answered() + watch.failed() << " queries";
    EXPECT_GT(watch.answered(), 100);
    EXPECT_LT(watch.slowest(), seconds(1)) << "a query to a running replica was held";
  }
  replicas[2]->Start();
  ASSERT_TRUE(replicas[2]->WaitForHttp()) << Diagnostics(*replicas[2]);
  WaitUntilApplied(*replicas[2], ingest);
  for (int n = 0; n < 3; ++n) ingest.ExpectAnswered(HttpPort(n));

  // Started late, on an empty store: not ready until it answers everyone.
  replicas.push_back(std::make_unique<RiskdProcess>(Replica(3)));
  ASSERT_TRUE(replicas[3]->WaitForHttp()) << Diagnostics(*replicas[3]);
  int not_ready = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::optional<HttpAnswer> ready = GetOnce(OpsPort(3), "/readyz");
        if (ready && ready->status == 200) return true;
        ++not_ready;
        return false;
      },
      seconds(300)))
      << Diagnostics(*replicas[3]);
  ingest.ExpectAnswered(HttpPort(3));
  EXPECT_GT(not_ready, 0) << "ready before it had read anything";

  const std::string members = DescribeGroupMembers();
  EXPECT_EQ(MemberLines(members), 0) << members;
  EXPECT_EQ(GroupOffsets(kRiskdGroup).Committed(), committed_before)
      << "a replica committed under the group";
  for (auto& replica : replicas) {
    replica->process().Signal(SIGTERM);
    EXPECT_EQ(replica->process().Wait(seconds(60)), 0) << Diagnostics(*replica);
  }
}

// A group member beside a replica: each reads as before, the group holds
// the member alone, and partitions added to the topic are read by both.
TEST(Replica, AGroupMemberBesideAReplicaWorksAsBeforeAndBothReadNewPartitions) {
  RiskdProcess replica(Replica(0));
  RiskdProcess member;  // group mode, port 8080
  TopicRestorer restorer([&] {
    replica.process().Kill();
    member.process().Kill();
  });
  ASSERT_TRUE(replica.WaitForHttp()) << Diagnostics(replica);
  ASSERT_TRUE(member.WaitForHttp()) << Diagnostics(member);

  UserIngest before("beside", 200);
  before.Send(0, before.users());
  WaitUntilApplied(replica, before);
  WaitUntilApplied(member, before);
  GroupOffsets group(kRiskdGroup);
  EXPECT_TRUE(WaitUntil([&] { return group.CommittedReach(before.end()); }, seconds(60)));
  const std::string members = DescribeGroupMembers();
  EXPECT_EQ(MemberLines(members), 1) << members;

  TopicAdmin admin;
  ASSERT_EQ(admin.GrowTo(8), "");
  UserIngest grown("grown", 200);  // its producer learns of the 8 partitions
  grown.Send(0, grown.users());
  ASSERT_EQ(grown.end().size(), 8u);
  WaitUntilApplied(replica, grown);
  WaitUntilApplied(member, grown);
  for (const int port : {HttpPort(0), 8080}) {
    before.ExpectAnswered(port);
    grown.ExpectAnswered(port);
  }
}

// Settings a replica cannot run with stop start-up with status 1 and say
// why in the last record.
TEST(Replica, SettingsThatCannotMakeAReplicaStopStartUp) {
  struct Case {
    std::string lines;
    std::string record;
  };
  const Case cases[] = {
      {"replica: true\ndatabase_url: \"postgresql://riskd@127.0.0.1:1/riskd\"\n",
       "replica: true cannot be used with database_url"},
      {"replica: maybe\n", "replica maybe: not true or false"},
      {"replica: [true]\n", "replica: expected a single value, found a list"},
  };
  for (const Case& c : cases) {
    RiskdProcess::Options options;
    options.config_yaml = RiskdProcess::DefaultConfig() + c.lines;
    RiskdProcess riskd(options);
    EXPECT_EQ(riskd.process().Wait(seconds(30)), 1) << c.lines << Diagnostics(riskd);
    EXPECT_THAT(riskd.EventsLog(), HasSubstr(c.record)) << c.lines;
  }
}

}  // namespace
}  // namespace riskd::testing
