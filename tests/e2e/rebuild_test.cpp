// The store is the truth of what was applied: a lost, restored, corrupt or
// new store rebuilds itself from the topic, whole process, against the test
// broker. Each test ends with every user at their last level (asked over
// HTTP), the store's positions at the end of the topic, and the group's
// committed offsets there too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/group_offsets.h"
#include "tests/support/postgres_control.h"
#include "tests/support/raw_http.h"
#include "tests/support/riskd_process.h"
#include "tests/support/store_rows.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_producer.h"
#include "tests/support/topic_admin.h"
#include "tests/support/user_ingest.h"
#include "tests/support/wait_until.h"

namespace riskd::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::seconds;

constexpr int kHttpPort = 8080;
constexpr int kOpsPort = 9464;
constexpr char kStore[] = "data/local.db";

// With the ops listener, and ready only with nothing left to apply: a
// ready instance must then answer every user the topic holds.
RiskdProcess::Options Sqlite() {
  RiskdProcess::Options options;
  options.config_yaml = RiskdProcess::DefaultConfig() + "ops_address: \"127.0.0.1:" +
                        std::to_string(kOpsPort) + "\"\nready_max_lag: 0\n";
  return options;
}

// A second instance beside the first: its own HTTP port, no ops listener.
RiskdProcess::Options SecondSqlite(int http_port) {
  RiskdProcess::Options options;
  options.config_yaml = RiskdProcess::DefaultConfig() + "http_address: \"127.0.0.1:" +
                        std::to_string(http_port) + "\"\n";
  options.http_port = http_port;
  return options;
}

double Sample(const std::string& series) {
  const std::optional<HttpAnswer> scrape = GetOnce(kOpsPort, "/metrics");
  if (!scrape || scrape->status != 200) return -1;
  const size_t at = scrape->body.find("\n" + series + " ");
  if (at == std::string::npos) return 0;
  return std::stod(scrape->body.substr(at + series.size() + 2));
}

void Stop(RiskdProcess& riskd) {
  riskd.process().Signal(SIGTERM);
  ASSERT_EQ(riskd.process().Wait(seconds(60)), 0) << Diagnostics(riskd);
}

void Restart(RiskdProcess& riskd) {
  riskd.Start();
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
}

// Waits until `riskd` has applied every event of `ingest` (its store's
// positions say so) and is ready.
void WaitUntilApplied(RiskdProcess& riskd, const UserIngest& ingest,
                      std::chrono::milliseconds timeout = seconds(300)) {
  const bool applied =
      WaitUntil([&] { return StorePositionsReach(riskd.Path(kStore), ingest.end()); }, timeout);
  ASSERT_TRUE(applied) << "the store's positions did not reach the end\n" << Diagnostics(riskd);
}

// The checks every test ends with.
void ExpectWholeAndCommitted(RiskdProcess& riskd, const UserIngest& ingest, int last_step) {
  const std::string db = riskd.Path(kStore);
  for (const auto& [partition, end] : ingest.end()) {
    EXPECT_EQ(QueryInteger(db, "SELECT next_offset FROM positions WHERE kafka_partition = " +
                                   std::to_string(partition)),
              end)
        << "position of partition " << partition;
  }
  ingest.ExpectAnswered(kHttpPort, last_step);
  GroupOffsets group(kRiskdGroup);
  EXPECT_TRUE(WaitUntil([&] { return group.CommittedReach(ingest.end()); }, seconds(60)))
      << "the group's committed offsets did not reach the end";
}

// After `riskd` applied everything: one row per user, none twice.
void ExpectOneRowPerUser(RiskdProcess& riskd, const UserIngest& ingest) {
  EXPECT_EQ(QueryInteger(riskd.Path(kStore), "SELECT count(*) FROM users"), ingest.users());
  EXPECT_EQ(QueryInteger(riskd.Path(kStore),
                         "SELECT count(*) FROM (SELECT user_id FROM users GROUP BY user_id "
                         "HAVING count(*) > 1)"),
            0);
}

TEST(Rebuild, ALostStoreIsRebuiltFromTheTopicAndSaysSo) {
  RiskdProcess riskd(Sqlite());
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  UserIngest ingest("lost", 200);
  ingest.Send(0, ingest.users());
  WaitUntilApplied(riskd, ingest);
  Stop(riskd);

  ASSERT_EQ(::unlink(riskd.Path(kStore).c_str()), 0);
  const size_t log_before = riskd.EventsLog().size();
  Restart(riskd);
  WaitUntilApplied(riskd, ingest);
  ASSERT_TRUE(WaitUntil(
      [] { return GetOnce(kOpsPort, "/readyz").value_or(HttpAnswer{}).status == 200; },
      seconds(60)));
  const std::string log = riskd.EventsLogFrom(log_before);
  EXPECT_THAT(log, HasSubstr("the store has no position for it")) << log;
  EXPECT_THAT(log, HasSubstr("rebuilt from the topic"));
  ExpectOneRowPerUser(riskd, ingest);
  ExpectWholeAndCommitted(riskd, ingest, UserIngest::kLastStep);
}

TEST(Rebuild, AnOlderCopyRestoredReadsAgainFromItsOwnPositions) {
  RiskdProcess riskd(Sqlite());
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  UserIngest ingest("restored", 200);
  ingest.SendSteps(0, ingest.users(), 0, 5);
  WaitUntilApplied(riskd, ingest);
  // SQLite's backup of a live store, as the operating guide says to take it.
  const std::string copy = riskd.Path("local.db.copy");
  ExecSql(riskd.Path(kStore), "VACUUM INTO '" + copy + "'");
  ingest.SendSteps(0, ingest.users(), 5, UserIngest::kSteps);
  WaitUntilApplied(riskd, ingest);
  Stop(riskd);

  ASSERT_EQ(::rename(copy.c_str(), riskd.Path(kStore).c_str()), 0);
  Restart(riskd);
  WaitUntilApplied(riskd, ingest);
  ExpectOneRowPerUser(riskd, ingest);
  ExpectWholeAndCommitted(riskd, ingest, UserIngest::kLastStep);
}

TEST(Rebuild, ACorruptStoreIsKeptAsideByteForByteAndRebuilt) {
  RiskdProcess riskd(Sqlite());
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  UserIngest ingest("corrupt", 100);
  ingest.Send(0, ingest.users());
  WaitUntilApplied(riskd, ingest);
  Stop(riskd);

  const std::string garbage(64 * 1024, '\x5a');
  WriteFile(riskd.Path(kStore), garbage);
  const size_t log_before = riskd.EventsLog().size();
  Restart(riskd);
  WaitUntilApplied(riskd, ingest);
  std::vector<std::string> aside;
  for (const std::string& name : FolderEntries(riskd.Path("data"))) {
    if (name.starts_with("local.db.corrupt-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(riskd.Path("data/" + aside[0])), garbage);
  EXPECT_THAT(riskd.EventsLogFrom(log_before),
              HasSubstr("it was renamed ./data/" + aside[0] + ", every byte kept"));
  ExpectOneRowPerUser(riskd, ingest);
  ExpectWholeAndCommitted(riskd, ingest, UserIngest::kLastStep);
}

// While a store of 100,000 events is rebuilt, /readyz says 503; once it says
// 200, no user the topic holds is answered with the default record.
TEST(Rebuild, NotReadyDuringARebuildAndNeverTheDefaultRecordOnceReady) {
  UserIngest ingest("ready", 10000);
  ingest.Send(0, ingest.users());
  RiskdProcess riskd(Sqlite());
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  int not_ready = 0;
  bool rebuilding_seen = false;
  int default_once_ready = 0;
  int checked_once_ready = 0;
  const auto deadline = std::chrono::steady_clock::now() + seconds(600);
  for (int i = 0; std::chrono::steady_clock::now() < deadline; i = (i + 997) % ingest.users()) {
    const std::optional<HttpAnswer> ready = GetOnce(kOpsPort, "/readyz");
    ASSERT_TRUE(ready.has_value()) << Diagnostics(riskd);
    if (ready->status != 200) {
      ++not_ready;
      rebuilding_seen = rebuilding_seen || Sample("riskd_store_rebuilding_partitions") > 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Ready: from here on every user must be there.
    for (int k = 0; k < 200; ++k, i = (i + 997) % ingest.users()) {
      const std::optional<HttpAnswer> answer =
          GetOnce(kHttpPort, "/risk/score/" + ingest.User(i));
      ASSERT_TRUE(answer.has_value());
      ++checked_once_ready;
      if (answer->body.find("\"risk_level\":-1") != std::string::npos) ++default_once_ready;
    }
    break;
  }
  EXPECT_GT(not_ready, 0) << "never seen not ready during the rebuild";
  EXPECT_TRUE(rebuilding_seen) << "riskd_store_rebuilding_partitions never above 0";
  EXPECT_EQ(checked_once_ready, 200) << "never ready";
  EXPECT_EQ(default_once_ready, 0);
  EXPECT_EQ(Sample("riskd_store_rebuilding_partitions"), 0);
  ExpectWholeAndCommitted(riskd, ingest, UserIngest::kLastStep);
}

// Events deleted (as retention or kafka-delete-records deletes them) before
// they were applied: one warning per partition, the offsets counted on
// /metrics, and every event still held applied.
TEST(Rebuild, EventsTheTopicNoLongerHoldsAreWarnedCountedAndTheRestApplied) {
  RiskdProcess riskd(Sqlite());
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  UserIngest before("held", 50);
  before.Send(0, before.users());
  WaitUntilApplied(riskd, before);
  Stop(riskd);

  // While riskd is stopped: 40 users' events, then the first 20 users'
  // events deleted.
  UserIngest lost("deleted", 20);
  lost.Send(0, lost.users());
  UserIngest kept("kept", 20);
  kept.Send(0, kept.users());
  TopicAdmin admin;
  ASSERT_EQ(admin.DeleteRecordsBefore(lost.end()), "");
  // Only a partition the store has a position for can miss events.
  std::map<int32_t, int64_t> deleted;
  for (const auto& [partition, end] : lost.end()) {
    if (before.end().contains(partition)) deleted[partition] = end - before.end().at(partition);
  }
  ASSERT_FALSE(deleted.empty());
  int64_t deleted_total = 0;
  for (const auto& [partition, count] : deleted) deleted_total += count;

  const size_t log_before = riskd.EventsLog().size();
  Restart(riskd);
  WaitUntilApplied(riskd, kept);
  const std::string log = riskd.EventsLogFrom(log_before);
  for (const auto& [partition, count] : deleted) {
    const int64_t end = lost.end().at(partition);
    EXPECT_THAT(log, HasSubstr("that the store has not applied: " + std::to_string(count) +
                               " offsets can never be read."));
    EXPECT_EQ(Count(log, "Partition " + std::to_string(partition) +
                             " of ENTITY_RISK_LEVEL no longer holds the events from offset " +
                             std::to_string(before.end().at(partition))),
              1u)
        << log;
    EXPECT_THAT(log, HasSubstr("Reading from offset " + std::to_string(end) +
                               ", the first it still holds."));
  }
  EXPECT_EQ(Sample("riskd_kafka_unreadable_offsets_total"), deleted_total);
  for (int i = 0; i < lost.users(); ++i) {
    EXPECT_EQ(GetOnce(kHttpPort, "/risk/score/" + lost.User(i))->body, DefaultRecord(lost.User(i)));
  }
  before.ExpectAnswered(kHttpPort);
  ExpectWholeAndCommitted(riskd, kept, UserIngest::kLastStep);
}

// Two instances on SQLite and a rebalance: each ends holding every user of
// the partitions it owns, also the events the other applied while it held
// them, read from its own positions rather than the group's.
TEST(Rebuild, AnInstanceThatGetsAPartitionBackLearnsTheUsersTheOtherApplied) {
  constexpr int kSecondPort = 18080;
  RiskdProcess first(Sqlite());
  ASSERT_TRUE(first.WaitForHttp()) << Diagnostics(first);
  UserIngest ingest("two", 300);
  ingest.SendSteps(0, ingest.users(), 0, 5);
  WaitUntilApplied(first, ingest);

  // The second joins: the partitions are shared out, and it reads the ones
  // it gets from their earliest offset (it has no position for them).
  RiskdProcess second(SecondSqlite(kSecondPort));
  ASSERT_TRUE(second.WaitForHttp()) << Diagnostics(second);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return QueryInteger(second.Path(kStore), "SELECT count(*) FROM positions").value_or(0) > 0;
      },
      seconds(120)))
      << "the second instance never applied anything\n" << Diagnostics(second);
  ingest.SendSteps(0, ingest.users(), 5, UserIngest::kSteps);
  WaitUntilConsumed(ingest, {&first, &second}, seconds(300));
  // What the second holds, it holds whole: every user of its partitions.
  const std::optional<int64_t> second_users =
      QueryInteger(second.Path(kStore), "SELECT count(*) FROM users");
  ASSERT_TRUE(second_users.has_value());
  EXPECT_GT(*second_users, 0);
  EXPECT_LT(*second_users, ingest.users()) << "the second was given every partition";
  for (const auto& [partition, end] : ingest.end()) {
    const std::optional<int64_t> at = QueryInteger(
        second.Path(kStore),
        "SELECT next_offset FROM positions WHERE kafka_partition = " + std::to_string(partition));
    if (at) EXPECT_EQ(*at, end) << "the second's partition " << partition;
  }

  // The second leaves: the first gets its partitions back and reads them
  // from where it left them, applying what the second applied meanwhile.
  Stop(second);
  WaitUntilApplied(first, ingest);
  ExpectOneRowPerUser(first, ingest);
  ExpectWholeAndCommitted(first, ingest, UserIngest::kLastStep);
}

// A store of a riskd that kept no positions (users, no positions table)
// takes the group's committed offsets once: nothing is read again.
TEST(Rebuild, AStoreOfAnEarlierReleaseTakesTheGroupsOffsetsWithoutReadingAgain) {
  RiskdProcess riskd(Sqlite());
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  UserIngest ingest("upgrade", 100);
  ingest.SendSteps(0, ingest.users(), 0, 5);
  WaitUntilApplied(riskd, ingest);
  Stop(riskd);
  GroupOffsets group(kRiskdGroup);
  ASSERT_TRUE(group.CommittedReach(ingest.end()));
  // What the earlier release left: its table and index, nothing else.
  ExecSql(riskd.Path(kStore), "DROP TABLE positions");

  const size_t log_before = riskd.EventsLog().size();
  Restart(riskd);
  ASSERT_TRUE(riskd.WaitForLog("it takes the group's committed offsets as its positions, once"))
      << Diagnostics(riskd);
  ingest.SendSteps(0, ingest.users(), 5, UserIngest::kSteps);
  WaitUntilApplied(riskd, ingest);
  const std::string log = riskd.EventsLogFrom(log_before);
  EXPECT_EQ(Count(log, "takes the group's committed offsets"), 1u);
  EXPECT_EQ(Count(log, "Message received"), ingest.users() * 5u) << "events read again";
  EXPECT_THAT(log, Not(HasSubstr("Rebuilding partition")));
  ExpectOneRowPerUser(riskd, ingest);
  ExpectWholeAndCommitted(riskd, ingest, UserIngest::kLastStep);
}

// kill -9 while events are applied: the restart reads from the first event
// not applied, and no event is applied twice (each user has one event, so
// an event applied again would update its row instead of inserting it).
TEST(Rebuild, KilledMidIngestNoEventIsAppliedTwice) {
  RiskdProcess riskd(Sqlite());
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  std::vector<std::string> users;
  for (int i = 0; i < 20000; ++i) users.push_back("once-" + std::to_string(i));
  const std::string run = FreshId("kill");
  {
    TestProducer producer;
    for (const std::string& user : users) {
      producer.Send("{\"user_id\":\"" + user + run + "\",\"risk_level\":4,\"timestamp\":\"" +
                        StepTimestamp(0) + "\"}",
                    user);
    }
    producer.Flush(180000);
  }
  ASSERT_TRUE(WaitUntil(
      [&] { return QueryInteger(riskd.Path(kStore), "SELECT count(*) FROM users").value_or(0) > 2000; },
      seconds(120)))
      << Diagnostics(riskd);
  riskd.process().Kill();
  const int64_t applied_before = QueryInteger(riskd.Path(kStore), "SELECT count(*) FROM users").value();
  ASSERT_LT(applied_before, static_cast<int64_t>(users.size())) << "killed too late to tell";

  Restart(riskd);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return QueryInteger(riskd.Path(kStore), "SELECT count(*) FROM users").value_or(0) ==
               static_cast<int64_t>(users.size());
      },
      seconds(300)))
      << Diagnostics(riskd);
  ASSERT_TRUE(riskd.WaitForQuietLog());
  EXPECT_THAT(riskd.EventsLog(), Not(HasSubstr("exists in the database. Updating.")));
  EXPECT_EQ(QueryInteger(riskd.Path(kStore),
                         "SELECT count(*) FROM (SELECT user_id FROM users GROUP BY user_id "
                         "HAVING count(*) > 1)"),
            0);
  GroupOffsets group(kRiskdGroup);
  const std::optional<PartitionOffsets> ends = group.Ends();
  ASSERT_TRUE(ends.has_value());
  for (const auto& [partition, end] : *ends) {
    EXPECT_EQ(QueryInteger(riskd.Path(kStore),
                           "SELECT next_offset FROM positions WHERE kafka_partition = " +
                               std::to_string(partition))
                  .value_or(end > 0 ? -1 : 0),
              end);
  }
  EXPECT_TRUE(WaitUntil([&] { return group.CommittedReach(*ends); }, seconds(60)));
}

// A shared store restored from pg_dump to an earlier point reads again from
// its own positions and ends with every user at their last level.
TEST(Rebuild, APostgresStoreRestoredFromADumpReadsAgainFromItsPositions) {
  ASSERT_TRUE(PostgresExec("DROP TABLE IF EXISTS users, partition_claims"));
  RiskdProcess riskd(SharedStoreOptions(kHttpPort));
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  UserIngest ingest("pgdump", 200);
  ingest.SendSteps(0, ingest.users(), 0, 5);
  WaitUntilConsumed(ingest, {&riskd}, seconds(300));
  const std::string dump = riskd.Path("store.sql");
  const std::string pg_env = std::string("PGPASSWORD=") + kPostgresPassword;
  const std::string connect = std::string(" -h ") + kPostgresHost + " -p " +
                              std::to_string(kPostgresPort) + " -U " + kPostgresUser + " " +
                              kPostgresDatabase;
  ASSERT_EQ(std::system((pg_env + " /usr/lib/postgresql/15/bin/pg_dump -t users -t "
                                  "partition_claims -f " + dump + connect)
                            .c_str()),
            0);
  ingest.SendSteps(0, ingest.users(), 5, UserIngest::kSteps);
  WaitUntilConsumed(ingest, {&riskd}, seconds(300));
  Stop(riskd);

  ASSERT_TRUE(PostgresExec("DROP TABLE users, partition_claims"));
  ASSERT_EQ(std::system((pg_env + " /usr/lib/postgresql/15/bin/psql -q -v ON_ERROR_STOP=1 -f " +
                         dump + connect + " >/dev/null")
                            .c_str()),
            0);
  ASSERT_LT(std::stoll(PostgresScalar("SELECT sum(next_offset) FROM partition_claims").value()),
            Sum(ingest.end()))
      << "the dump holds the positions of its time";
  Restart(riskd);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return PostgresScalar("SELECT sum(next_offset) FROM partition_claims WHERE "
                              "kafka_partition >= 0")
                   .value_or("0") == std::to_string(Sum(ingest.end()));
      },
      seconds(300)))
      << Diagnostics(riskd);
  ingest.ExpectStored();
  ingest.ExpectAnswered(kHttpPort);
  GroupOffsets group(kRiskdGroup);
  EXPECT_TRUE(group.CommittedReach(ingest.end()));
}

}  // namespace
}  // namespace riskd::testing
