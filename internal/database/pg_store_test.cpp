// The PostgreSQL store against the SQLite store, on the test PostgreSQL
// server: the same events give the same records, the same User records and
// the same JSON bodies; and its failures are told apart as SQLite's are
// (the server gone: held and applied once it is back; an event refused by
// a constraint: dropped alone). Over TLS it works the same with the server
// checked, and a server that fails the check is a store-wide failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/user_json.h"
#include "internal/database/open_store_connection.h"
#include "internal/database/pg_connection.h"
#include "internal/database/pg_error.h"
#include "internal/database/pg_read_side.h"
#include "internal/database/pg_write_engine.h"
#include "internal/database/store_fixture.h"
#include "tests/support/files.h"
#include "tests/support/postgres_control.h"

namespace riskd::database {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Uri(const std::string& password = testing::kPostgresPassword) {
  return testing::PostgresUri(password);
}

// The server checked against the test CA, host name included; the
// connections named `application_name` for pg_stat_activity.
std::string VerifiedTlsUri(const std::string& application_name) {
  return Uri() + "?sslmode=verify-full&sslrootcert=" + testing::kPostgresRootCert +
         "&application_name=" + application_name;
}

// Reaches the server at 127.0.0.1 but checks its certificate for `host`
// against `root_cert`.
std::string VerifiedTlsAs(const std::string& host, const std::string& root_cert) {
  return "host=" + host + " hostaddr=" + testing::kPostgresHost +
         " port=" + std::to_string(testing::kPostgresPort) + " user=" + testing::kPostgresUser +
         " password=" + testing::kPostgresPassword + " dbname=" + testing::kPostgresDatabase +
         " sslmode=verify-full sslrootcert=" + root_cert;
}

class PgStore : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    OpenStore();
    Result<PgConnection> side = PgConnection::Open(Uri());
    ASSERT_TRUE(side.ok()) << side.status().text();
    pg_side_.emplace(std::move(side.value()));
    PgSql("DROP TABLE IF EXISTS users");
    pg_writer_ = std::make_unique<Writer>(std::make_unique<PgWriteEngine>(Uri()));
    pg_writer_->engine().CreateSchema();
    pg_reads_ = std::make_unique<PgReadSide>(Uri());
    TakeRecords();
  }
  void TearDown() override {
    pg_writer_.reset();
    StoreFixture::TearDown();
  }

  void PgSql(const char* sql) {
    Result<PgResult> done = pg_side_->Exec(sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.status().text();
  }

  void ApplyPg(const std::vector<structs::Message>& events) {
    pg_writer_->Apply(events, {.done = [this](std::span<const structs::Message> done) {
      for (const structs::Message& message : done) pg_outcomes_.push_back(message.offset);
    }});
  }

  std::optional<structs::User> PgUser(const std::string& id) {
    Result<std::optional<structs::User>> found = pg_reads_->FindUser(id);
    EXPECT_TRUE(found.ok()) << found.status().text();
    return found.ok() ? found.value() : std::nullopt;
  }

  std::optional<PgConnection> pg_side_;
  std::unique_ptr<Writer> pg_writer_;
  std::unique_ptr<PgReadSide> pg_reads_;
  std::vector<int64_t> pg_outcomes_;
};

// Every form the read-back rule tells apart, as SQLite's NUMERIC affinity
// stores it (INTEGER seconds or milliseconds, REAL, REAL with no fraction,
// TEXT) or keeps it as text.
const std::vector<std::string> kTimestamps = {
    "1583064000", "1583064000000", "1000000000000", "1000000000001", "-1000000000001", "0", "-0",
    "+7", " 42 ", "1583064000.5", "1583064000.0", "1e3", "1.5e300", "0.000001",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "0x10", "inf", "NaN",
    "12abc",
    // The nine text forms, with offsets and Z.
    "2020-03-01 14:30:15.250+02:00", "2020-03-01T14:30:15.123456789-05:30", "2020-03-01 14:30:15.5",
    "2020-03-01T12:00:00.000Z", "2020-03-01 14:30:15", "2020-03-01T14:30:15", "2020-03-01 9:05",
    "2020-03-01T12:00", "2020-03-01", "2020-03-01T12:00:00+00:00", "2020-03-01T12:00:00-00:00Z",
    // Texts that fit no form: the zero time.
    "2020-03-01T12:00:00z", "01/03/2020", "", "2021-02-29", "2020-13-01", "2020-03-01T24:00",
    "2020-03-01T12:00:00.1234567891", std::string("2020-03-01\0", 11), "\xEF\xBF\xBD"};

std::vector<std::string> OddIds() {
  return {"",
          std::string(100 * 1024, 'x'),
          "\xEF\xBF\xBD",
          std::string("nul\0inside", 10),
          "it's \"quoted\"",
          "a'; DROP TABLE users; --",
          "Case",
          "case",
          " case "};
}

TEST_F(PgStore, SameEventsGiveSameRecordsUsersAndBodies) {
  // First a group: each timestamp user's first event, and every odd id three
  // times (the later events older), so the group holds users several
  // times. Then each timestamp user's second event alone, with the next
  // form.
  std::vector<structs::Message> group;
  std::vector<structs::Message> alone;
  int64_t offset = 0;
  std::vector<std::string> ids;
  for (size_t i = 0; i < kTimestamps.size(); ++i) {
    const std::string id = "t" + std::to_string(i);
    ids.push_back(id);
    group.push_back(Event(id, static_cast<int64_t>(i), kTimestamps[i], offset++));
    alone.push_back(Event(id, static_cast<int64_t>(i) + 100,
                          kTimestamps[(i + 1) % kTimestamps.size()], offset++));
  }
  for (const std::string& id : OddIds()) {
    ids.push_back(id);
    group.push_back(Event(id, 1, "2020-03-02T00:00:00Z", offset++));
    group.push_back(Event(id, 2, "2020-03-01T00:00:00Z", offset++));
    group.push_back(Event(id, -3, "1583064000", offset++));
  }

  Apply(group);
  const std::vector<LogRecord> sqlite_group = TakeRecords();
  const std::vector<std::string> sqlite_group_funcs = taken_funcs_;
  ApplyPg(group);
  EXPECT_EQ(TakeRecords(), sqlite_group);
  EXPECT_EQ(taken_funcs_, sqlite_group_funcs);

  for (const structs::Message& event : alone) Apply({event});
  const std::vector<LogRecord> sqlite_alone = TakeRecords();
  for (const structs::Message& event : alone) ApplyPg({event});
  EXPECT_EQ(TakeRecords(), sqlite_alone);
  EXPECT_EQ(pg_outcomes_, outcomes_);

  ids.push_back("never-seen");
  for (const std::string& id : ids) {
    SCOPED_TRACE("id " + id.substr(0, 40));
    const Result<std::optional<structs::User>> sqlite = reads_->FindUser(id);
    ASSERT_TRUE(sqlite.ok()) << sqlite.status().text();
    const std::optional<structs::User> pg = PgUser(id);
    ASSERT_EQ(pg.has_value(), sqlite.value().has_value());
    const structs::User expected = sqlite.value().value_or(api::DefaultUser(id));
    const structs::User got = pg.value_or(api::DefaultUser(id));
    EXPECT_EQ(got.UserID, expected.UserID);
    EXPECT_EQ(got.FirstAdded, expected.FirstAdded);
    EXPECT_EQ(got.LastUpdate, expected.LastUpdate);
    EXPECT_EQ(got.RiskLevel, expected.RiskLevel);
    EXPECT_EQ(api::UserJson(got), api::UserJson(expected));
  }
  Result<PgResult> count = pg_side_->Exec("SELECT count(*) FROM users");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(std::string(PQgetvalue(count.value().get(), 0, 0)), std::to_string(ids.size() - 1));
}

// The read-back rule's worked examples, as PostgreSQL answers them.
TEST_F(PgStore, AnswersTheWorkedExamples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2020-03-01 14:30:15.250+02:00", "2020-03-01T14:30:15.25+02:00"},
      {"2020-03-01T12:00:00+00:00", "2020-03-01T12:00:00Z"},
      {"2020-03-01T12:00", "2020-03-01T12:00:00Z"},
      {"2020-03-01", "2020-03-01T00:00:00Z"},
      {"2020-03-01T12:00:00z", "0001-01-01T00:00:00Z"},
      {"", "0001-01-01T00:00:00Z"},
      {"1583064000", "2020-03-01T12:00:00Z"},
      {"1583064000000", "2020-03-01T12:00:00Z"},
      {"1000000000000", "33658-09-27T01:46:40Z"},  // exactly 10^12: seconds
      {"1000000000001", "2001-09-09T01:46:40.001Z"},
      {"1583064000.5", "1.5830640005e+09"},
  };
  std::vector<structs::Message> events;
  for (size_t i = 0; i < cases.size(); ++i) {
    events.push_back(Event("w" + std::to_string(i), 1, cases[i].first));
  }
  ApplyPg(events);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    const std::optional<structs::User> user = PgUser("w" + std::to_string(i));
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->FirstAdded, cases[i].second);
    EXPECT_EQ(user->LastUpdate, cases[i].second);
  }
}

// A CHECK the operator added refuses one event: it alone is logged and
// dropped, the events around it in its group are applied as if alone.
TEST_F(PgStore, EventRefusedByConstraintIsDroppedAloneAndTheRestCommit) {
  PgSql("ALTER TABLE users ADD CONSTRAINT refuse_bad CHECK (user_id <> 'bad'::bytea)");
  ApplyPg({Event("a", 1, "2020-03-01", 10), Event("bad", 2, "2020-03-01", 11),
           Event("b", 3, "2020-03-01", 12), Event("a", 4, "2020-03-02", 13)});
  const std::vector<LogRecord> records = TakeRecords();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], Info(Inserting("a")));
  EXPECT_EQ(records[1].level, "warning");
  EXPECT_THAT(records[1].msg, HasSubstr("refuse_bad"));
  EXPECT_EQ(records[2], Info(Inserting("b")));
  EXPECT_EQ(records[3], Info(Updating("a")));
  EXPECT_THAT(pg_outcomes_, ElementsAre(10, 11, 12, 13));
  EXPECT_EQ(PgUser("a")->RiskLevel, 4);
  EXPECT_EQ(PgUser("a")->FirstAdded, "2020-03-01T00:00:00Z");
  EXPECT_EQ(PgUser("b")->RiskLevel, 3);
  EXPECT_FALSE(PgUser("bad").has_value());

  PgSql("ALTER TABLE users DROP CONSTRAINT refuse_bad");
  ApplyPg({Event("bad", 5, "2020-03-03", 14)});
  EXPECT_THAT(TakeRecords(), ElementsAre(Info(Inserting("bad"))));
  ASSERT_TRUE(PgUser("bad").has_value());
  EXPECT_EQ(PgUser("bad")->RiskLevel, 5);
}

// The table dropped under the writer: a store-wide failure; the next
// attempt's new connection makes the table again and nothing is lost.
TEST_F(PgStore, TableDroppedIsMadeAgainAndHeldEventsApplied) {
  ApplyPg({Event("a", 1, "2020-03-01", 1)});
  PgSql("DROP TABLE users");
  TakeRecords();
  ApplyPg({Event("a", 2, "2020-03-02", 2), Event("b", 3, "2020-03-02", 3)});
  const std::vector<LogRecord> records = TakeRecords();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_THAT(records[0], HeldWarning(2, "relation \"users\" does not exist"));
  EXPECT_EQ(records[1], Info(Inserting("a")));
  EXPECT_EQ(records[2], Info(Inserting("b")));
  EXPECT_THAT(pg_outcomes_, ElementsAre(1, 2, 3));
  EXPECT_EQ(PgUser("a")->RiskLevel, 2);
  EXPECT_EQ(PgUser("b")->RiskLevel, 3);
}

// The server stopped: the writer holds the events, reports none of them,
// warns once per attempt, and applies them all once the server is back;
// reads fail meanwhile and work again after.
TEST_F(PgStore, ServerStoppedHoldsEventsUntilItIsBack) {
  ApplyPg({Event("a", 1, "2020-03-01", 1)});
  ASSERT_TRUE(PgUser("a").has_value());
  pg_side_.reset();
  testing::PostgresRestorer restart_at_the_end;
  ASSERT_TRUE(testing::StopPostgres());

  EXPECT_FALSE(pg_reads_->FindUser("a").ok());
  std::thread writer([this] {
    ApplyPg({Event("a", 2, "2020-03-02", 2), Event("b", 3, "2020-03-02", 3),
             Event("a", 4, "2020-03-03", 4)});
  });
  const bool held = WaitForHeldWarnings(2);
  const std::vector<int64_t> outcomes_while_down = pg_outcomes_;  // before the writer can go on
  EXPECT_TRUE(testing::StartPostgres());
  writer.join();
  ASSERT_TRUE(held);
  EXPECT_THAT(outcomes_while_down, ElementsAre(1));

  EXPECT_THAT(pg_outcomes_, ElementsAre(1, 2, 3, 4));
  std::vector<LogRecord> applied;
  for (const LogRecord& record : TakeRecords()) {
    if (record.level == "info") applied.push_back(record);
  }
  EXPECT_THAT(applied, ElementsAre(Info(Inserting("a")), Info(Updating("a")), Info(Inserting("b")),
                                   Info(Updating("a"))));
  ASSERT_TRUE(PgUser("a").has_value());
  EXPECT_EQ(PgUser("a")->RiskLevel, 4);
  EXPECT_EQ(PgUser("a")->FirstAdded, "2020-03-01T00:00:00Z");
  EXPECT_EQ(PgUser("a")->LastUpdate, "2020-03-03T00:00:00Z");
  EXPECT_EQ(PgUser("b")->RiskLevel, 3);
}

// The writer and the reads with the server's certificate checked: the same
// records and answers, and both really over TLS (pg_stat_ssl, seen from the
// fixture's own plain connection).
TEST_F(PgStore, WritesAndReadsOverVerifiedTls) {
  Writer writer(std::make_unique<PgWriteEngine>(VerifiedTlsUri("riskd-tls")));
  PgReadSide reads(VerifiedTlsUri("riskd-tls"));
  auto apply = [&writer](const std::vector<structs::Message>& events) {
    writer.Apply(events, {});
  };
  apply({Event("a", 1, "2020-03-01", 1), Event("b", 2, "2020-03-01", 2)});
  apply({Event("a", 3, "2020-03-02", 3)});
  EXPECT_THAT(TakeRecords(),
              ElementsAre(Info(Inserting("a")), Info(Inserting("b")), Info(Updating("a"))));
  Result<std::optional<structs::User>> a = reads.FindUser("a");
  ASSERT_TRUE(a.ok()) << a.status().text();
  ASSERT_TRUE(a.value().has_value());
  EXPECT_EQ(a.value()->RiskLevel, 3);
  EXPECT_EQ(a.value()->FirstAdded, "2020-03-01T00:00:00Z");
  EXPECT_EQ(a.value()->LastUpdate, "2020-03-02T00:00:00Z");
  Result<std::optional<structs::User>> none = reads.FindUser("never-seen");
  ASSERT_TRUE(none.ok()) << none.status().text();
  EXPECT_FALSE(none.value().has_value());

  Result<PgResult> tls = pg_side_->Exec(
      "SELECT count(*), count(*) FILTER (WHERE s.ssl) FROM pg_stat_activity a"
      " JOIN pg_stat_ssl s USING (pid) WHERE a.application_name = 'riskd-tls'");
  ASSERT_TRUE(tls.ok()) << tls.status().text();
  EXPECT_EQ(std::string(PQgetvalue(tls.value().get(), 0, 0)), "2") << "connections: writer, read";
  EXPECT_EQ(std::string(PQgetvalue(tls.value().get(), 0, 1)), "2") << "of them over TLS";
}

// A server whose certificate fails the check is the store's failure, not
// an event's (kShared: the writer holds its events rather than drop them),
// for the writer and the reads alike, and the error names what is wrong
// with the certificate.
TEST_F(PgStore, ServerFailingTheCertificateCheckIsAStoreWideFailure) {
  const struct {
    std::string conninfo;
    std::string error;
  } cases[] = {
      {VerifiedTlsAs("wrong.example", testing::kPostgresRootCert),
       "does not match host name \"wrong.example\""},
      // Trusting a certificate that did not sign the server's: the client
      // certificate installed beside the CA (signed by it, no CA itself).
      {VerifiedTlsAs("localhost", "/certs/client.cer"), "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conninfo);
    PgWriteEngine engine(c.conninfo);
    RecordSink held(RecordSink::kHold);
    const Status written = engine.ApplyGroup(std::vector{Event("a", 1, "2020-03-01")}, held);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.scope(), FailureScope::kShared);
    EXPECT_THAT(written.text(), HasSubstr(c.error));
    EXPECT_THAT(written.text(), Not(HasSubstr(testing::kPostgresPassword)));

    PgReadSide reads(c.conninfo);
    const Result<std::optional<structs::User>> read = reads.FindUser("a");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.status().scope(), FailureScope::kShared);
    EXPECT_THAT(read.status().text(), HasSubstr(c.error));
  }
  EXPECT_FALSE(PgUser("a").has_value());
}

TEST(PgError, PasswordNeverInErrorText) {
  // A URI libpq refuses, whose error quotes the part with the password.
  const std::string bad = "postgresql://riskd:sec%ZZret@127.0.0.1:1/risk";
  Result<PgConnection> refused = PgConnection::Open(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().text(), Not(HasSubstr("sec%ZZret")));
  // A wrong password against the real server.
  Result<PgConnection> wrong = PgConnection::Open(Uri("wrong-password-1234"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.status().text(), Not(HasSubstr("wrong-password-1234")));
  EXPECT_EQ(wrong.status().scope(), FailureScope::kShared);
}

TEST(PgError, ScopeBySqlstate) {
  for (const char* item : {"22001", "22021", "22P02", "23514", "23502", "23505"}) {
    EXPECT_EQ(PgFailureScope(item), FailureScope::kItem) << item;
  }
  for (const char* shared : {"08006", "08001", "53100", "53300", "57P01", "58030", "40001", "40P01",
                             "55006", "25006", "42P01", "42703", "XX000", ""}) {
    EXPECT_EQ(PgFailureScope(shared), FailureScope::kShared) << shared;
  }
}

}  // namespace
}  // namespace riskd::database
