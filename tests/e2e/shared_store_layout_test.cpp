// riskd on a shared PostgreSQL store, whole process: what its tables take
// and what the role needs. Ids far longer than any B-tree entry (3 kB,
// 100 kB, 1 MB) are stored and answered byte for byte as in SQLite mode,
// and the events behind them are applied; a role with only the least
// privileges, on tables made beforehand, applies events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/database/postgres/pg_queries.h"
#include "tests/support/group_offsets.h"
#include "tests/support/postgres_control.h"
#include "tests/support/raw_http.h"
#include "tests/support/riskd_process.h"
#include "tests/support/test_producer.h"
#include "tests/support/wait_until.h"

namespace riskd::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::seconds;

constexpr int kPort = 8080;
// Times both stores answer as sent.
constexpr char kFirstTime[] = "2026-01-01T00:00:00Z";
constexpr char kLastTime[] = "2026-01-02T00:00:00Z";

RiskdProcess::Options WithConfig(const std::string& extra) {
  RiskdProcess::Options options;
  options.config_yaml = RiskdProcess::DefaultConfig() + extra;
  return options;
}

std::string DatabaseUrl(const std::string& uri) { return "database_url: \"" + uri + "\"\n"; }

// Each user's level: its own, so an answer for the wrong user shows.
int64_t LastLevel(size_t i) { return 10 + static_cast<int64_t>(i); }

// Each of `users` gets two events, level 1 and then its last level, in
// order and under a short key of its own (an id may be larger than the key
// a record can carry beside it).
void SendTwoEventsEach(const std::vector<std::string>& users) {
  TestProducer producer;
  for (size_t i = 0; i < users.size(); ++i) {
    const std::string key = "layout-" + std::to_string(i);
    producer.Send(R"({"user_id":")" + users[i] + R"(","risk_level":1,"timestamp":")" +
                      kFirstTime + "\"}",
                  key);
    producer.Send(R"({"user_id":")" + users[i] + R"(","risk_level":)" +
                      std::to_string(LastLevel(i)) + R"(,"timestamp":")" + kLastTime + "\"}",
                  key);
  }
  producer.Flush(60000);
}

// Every event on the topic applied: riskd commits an event's offset only
// once its outcome is final.
bool AllCommitted() {
  GroupOffsets group("kafka_scanner_clients");
  const int64_t end = Sum(group.Ends());
  return end > 0 && WaitUntil([&] { return Sum(group.Committed()) >= end; }, seconds(120));
}

// Each user answered at its last event, as the record riskd gives it.
void ExpectAnsweredAtLastLevel(const std::vector<std::string>& users) {
  RawHttpConnection connection(kPort, seconds(30));
  ASSERT_TRUE(connection.connected());
  for (size_t i = 0; i < users.size(); ++i) {
    SCOPED_TRACE("user " + std::to_string(i) + " of " + std::to_string(users[i].size()) + " bytes");
    ASSERT_TRUE(connection.Send(GetRequest("/risk/score/" + users[i])));
    const std::optional<HttpAnswer> answer = connection.ReadAnswer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    const std::string expected = R"({"user_id":")" + users[i] + R"(","first_added":")" +
                                 kFirstTime + R"(","last_update":")" + kLastTime +
                                 R"(","risk_level":)" + std::to_string(LastLevel(i)) + "}";
    EXPECT_TRUE(answer->body == expected)
        << answer->body.substr(0, 200) << "\n  expected " << expected.substr(0, 200);
  }
}

// The same events with the same long ids in both stores: the shared store
// once held every event behind the first id longer than a B-tree entry
// for ever. Here every event is applied and each id answered as SQLite
// mode answers it. 1 MB is the largest id a request path can carry within
// the 1 MiB header limit.
TEST(SharedStoreLayout, LongIdsAreStoredAndAnsweredAsInSqliteMode) {
  const struct {
    const char* store;
    std::string config;
  } modes[] = {{"sqlite", ""}, {"postgres", DatabaseUrl(PostgresUri())}};
  uint32_t seed = 20;
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.store);
    RiskdProcess riskd(WithConfig(mode.config));
    ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
    ASSERT_TRUE(riskd.WaitForQuietLog()) << Diagnostics(riskd);

    std::vector<std::string> users;
    for (const size_t size : {3 * 1000, 100 * 1000, 1000 * 1000}) {
      users.push_back(FreshId("long") + "-" + IncompressibleId(size, seed++));
    }
    for (int behind = 0; behind < 5; ++behind) users.push_back(FreshId("behind-long"));
    SendTwoEventsEach(users);
    ASSERT_TRUE(AllCommitted()) << Diagnostics(riskd);
    ExpectAnsweredAtLastLevel(users);
    EXPECT_THAT(riskd.EventsLog(), Not(HasSubstr("Unable to write to the store")));
  }
}

// With users and partition_claims made beforehand, a role holding only
// CONNECT, USAGE on the schema and SELECT, INSERT, UPDATE on the two
// tables (nothing through PUBLIC) applies every event and answers it.
TEST(SharedStoreLayout, LeastPrivilegesOnTablesMadeBeforehandApplyEvents) {
  ASSERT_TRUE(PostgresExec("DROP TABLE IF EXISTS users, partition_claims"));
  ASSERT_TRUE(PostgresExec(database::kPgCreateUsersTable));
  ASSERT_TRUE(PostgresExec(database::kPgCreateClaimsTable));
  ASSERT_TRUE(GrantLeastPrivileges());
  RiskdProcess riskd(WithConfig(DatabaseUrl(PostgresLeastUri())));
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  ASSERT_TRUE(riskd.WaitForQuietLog()) << Diagnostics(riskd);

  std::vector<std::string> users;
  for (int i = 0; i < 20; ++i) users.push_back(FreshId("least"));
  SendTwoEventsEach(users);
  ASSERT_TRUE(AllCommitted()) << Diagnostics(riskd);
  ExpectAnsweredAtLastLevel(users);
  EXPECT_EQ(PostgresScalar("SELECT count(*) FROM users WHERE convert_from(user_id, 'UTF8') LIKE "
                           "'least-%' AND risk_level >= 10"),
            std::to_string(users.size()));
  const std::string log = riskd.EventsLog();
  EXPECT_THAT(log, Not(HasSubstr("Unable to write to the store"))) << Diagnostics(riskd);
  EXPECT_THAT(log, Not(HasSubstr("There was an issue creating the users table")));
}

}  // namespace
}  // namespace riskd::testing
