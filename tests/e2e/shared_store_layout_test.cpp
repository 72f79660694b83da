// riskd on a shared PostgreSQL store, whole process: what its tables take
// and what the role needs. Ids far longer than any B-tree entry (3 kB,
// 100 kB, 1 MB) are stored and answered byte for byte as in SQLite mode,
// and the events behind them are applied; a role with only the least
// privileges, on tables made beforehand, applies events; a big table of
// the earlier layout, whose migration a SIGTERM cancels, is left as it was
// and migrated by the next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/database/postgres/pg_queries.h"
#include "internal/database/postgres/pg_read_side.h"
#include "internal/service/shutdown.h"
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
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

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


// users as an earlier release made it (keyed by user_id), with `rows`
// users "old-<n>" at level n % 7, made on the server in one statement.
bool MakeEarlierUsers(int64_t rows) {
  return PostgresExec("DROP TABLE IF EXISTS users") &&
         PostgresExec(
             "CREATE TABLE users (user_id bytea PRIMARY KEY, first_added text NOT NULL, "
             "last_update text NOT NULL, risk_level bigint NOT NULL)") &&
         PostgresExec(
             "INSERT INTO users SELECT convert_to('old-' || n, 'UTF8'), '2020-03-01T00:00:00Z', "
             "'2020-03-01T00:00:00Z', n % 7 FROM generate_series(1, " +
             std::to_string(rows) + ") AS n") &&
         PostgresExec(database::kPgCreateClaimsTable) &&
         PostgresExec("DELETE FROM partition_claims");
}

// What says every row is still there as it was: their number, the sum of
// their levels and of their ids' lengths.
std::optional<std::string> UsersDigest() {
  return PostgresScalar(
      "SELECT count(*) || '/' || sum(risk_level) || '/' || sum(length(user_id)) FROM users");
}

std::optional<std::string> PrimaryKeyColumns() {
  return PostgresScalar(
      "SELECT string_agg(a.attname, ',') FROM pg_index i JOIN pg_attribute a "
      "ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) "
      "WHERE i.indrelid = 'users'::regclass AND i.indisprimary");
}

// One GET on a connection of its own: the answer and how long it took.
std::pair<std::optional<HttpAnswer>, milliseconds> TimedGet(const std::string& path) {
  const auto began = Clock::now();
  RawHttpConnection connection(kPort, seconds(30));
  std::optional<HttpAnswer> answer;
  if (connection.connected() && connection.Send(GetRequest(path))) {
    answer = connection.ReadAnswer();
  }
  return {answer, std::chrono::duration_cast<milliseconds>(Clock::now() - began)};
}

// A table big enough that its migration takes several seconds (a 2 CPU
// machine: about 10 s) meets a SIGTERM once the migration has begun. The
// shutdown cancels it: riskd exits within its bound as with a store it
// cannot use, no statement of it runs on in the server, and the table
// keeps its earlier layout and every row. Meanwhile each GET answered the
// store-unavailable 503 within the read bound, and /readyz named the store.
// The next start migrates it, keeps every row and applies the event sent
// in between.
TEST(SharedStoreLayout, SigtermDuringTheMigrationLeavesTheTableAndTheNextStartMigrates) {
  constexpr int64_t kRows = 2'000'000;
  constexpr int kOpsPort = 9464;
  ASSERT_TRUE(MakeEarlierUsers(kRows));
  const std::optional<std::string> before = UsersDigest();
  ASSERT_TRUE(before.has_value());
  const std::string config = DatabaseUrl(PostgresUri()) + "ops_address: \"127.0.0.1:" +
                             std::to_string(kOpsPort) + "\"\n";
  {
    RiskdProcess riskd(WithConfig(config));
    ASSERT_TRUE(riskd.WaitForLog("migrating it in one transaction", seconds(60)))
        << Diagnostics(riskd);
    const milliseconds read_bound = database::PgReadSide::kReadLimit + seconds(1);
    for (int i = 0; i < 3; ++i) {
      const auto [answer, took] = TimedGet("/risk/score/old-" + std::to_string(i + 1));
      ASSERT_TRUE(answer.has_value()) << Diagnostics(riskd);
      EXPECT_EQ(answer->status, 503);
      EXPECT_THAT(answer->body, HasSubstr("risk store unavailable"));
      EXPECT_LE(took, read_bound);
    }
    // The monitor reads the store every 5 s.
    std::string readyz;
    EXPECT_TRUE(WaitUntil(
        [&] {
          RawHttpConnection ops(kOpsPort);
          std::optional<HttpAnswer> answer;
          if (ops.connected() && ops.Send(GetRequest("/readyz"))) answer = ops.ReadAnswer();
          readyz = answer ? answer->body : "";
          return readyz.find("\"store\"") != std::string::npos;
        },
        seconds(8)))
        << readyz;
    ASSERT_THAT(riskd.EventsLog(), Not(HasSubstr("The table users was migrated in")))
        << "the migration ended before the SIGTERM: make the table bigger";

    const auto signalled = Clock::now();
    riskd.process().Signal(SIGTERM);
    const std::optional<int> status = riskd.process().Wait(service::kShutdownLimit + seconds(5));
    ASSERT_TRUE(status.has_value()) << Diagnostics(riskd);
    EXPECT_LE(Clock::now() - signalled, service::kShutdownLimit) << Diagnostics(riskd);
    EXPECT_EQ(*status, 0) << Diagnostics(riskd);
    const std::string log = riskd.EventsLog();
    EXPECT_THAT(log, HasSubstr("cancelled by the shutdown and rolled back"));
    EXPECT_THAT(log, HasSubstr("Shutdown complete"));
    EXPECT_THAT(log, Not(HasSubstr("The table users was migrated in")));
  }
  EXPECT_EQ(PostgresScalar("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                           "query LIKE 'UPDATE users SET user_key%'"),
            "0");
  EXPECT_EQ(PrimaryKeyColumns(), "user_id");
  EXPECT_EQ(UsersDigest(), before);

  // old-7 was at level 0.
  const std::vector<std::string> users = {"old-7"};
  {
    TestProducer producer;
    producer.Send(std::string(R"({"user_id":"old-7","risk_level":42,"timestamp":")") + kLastTime +
                      "\"}",
                  "layout-old-7");
    producer.Flush(60000);
  }
  RiskdProcess riskd(WithConfig(config));
  ASSERT_TRUE(riskd.WaitForLog("The table users was migrated in", seconds(180)))
      << Diagnostics(riskd);
  ASSERT_TRUE(AllCommitted()) << Diagnostics(riskd);
  const std::optional<HttpAnswer> answer = TimedGet("/risk/score/old-7").first;
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, R"({"user_id":"old-7","first_added":"2020-03-01T00:00:00Z","last_update":")" +
                              std::string(kLastTime) + R"(","risk_level":42})");
  EXPECT_EQ(PrimaryKeyColumns(), "user_key");
  EXPECT_EQ(PostgresScalar("SELECT count(*) FROM users WHERE user_key = sha256(user_id)"),
            std::to_string(kRows));
  EXPECT_EQ(PostgresScalar("SELECT sum(risk_level) FROM users"),
            std::to_string(std::stoll(before->substr(before->find('/') + 1)) + 42));
}

}  // namespace
}  // namespace riskd::testing
