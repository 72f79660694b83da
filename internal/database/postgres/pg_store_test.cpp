// The PostgreSQL store against the SQLite store, on the test PostgreSQL
// server: the same events give the same records, the same User records and
// the same JSON bodies; and its failures are told apart as SQLite's are
// (the server gone: held and applied once it is back; an event refused by
// a constraint: dropped alone). Over TLS it works the same with the server
// checked, and a server that fails the check is a store-wide failure. An
// id of any length is stored; an earlier release's table is migrated with
// its rows; a partition another instance claimed fences the old owner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/user_json.h"
#include "internal/database/sqlite/open_store_connection.h"
#include "internal/database/postgres/pg_connection.h"
#include "internal/database/postgres/pg_error.h"
#include "internal/database/postgres/pg_positions.h"
#include "internal/database/postgres/pg_interrupt.h"
#include "internal/database/postgres/pg_schema.h"
#include "internal/database/postgres/pg_read_side.h"
#include "internal/database/postgres/pg_write_engine.h"
#include "tests/support/store_fixture.h"
#include "tests/support/files.h"
#include "tests/support/postgres_control.h"
#include "tests/support/wait_until.h"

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
    PgSql("DROP TABLE IF EXISTS users, partition_claims");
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

  // users as an earlier release made it (keyed by user_id), holding `ids`,
  // each at level 1, added 2020-03-01.
  void MakeEarlierUsers(const std::vector<std::string>& ids) {
    PgSql("DROP TABLE users");
    PgSql(
        "CREATE TABLE users (user_id bytea PRIMARY KEY, first_added text NOT NULL, "
        "last_update text NOT NULL, risk_level bigint NOT NULL)");
    for (const std::string& id : ids) {
      PgParams params;
      params.AddBytes(id);
      Result<PgResult> inserted = pg_side_->ExecParams(
          "INSERT INTO users VALUES ($1, '2020-03-01T00:00:00Z', '2020-03-01T00:00:00Z', 1)",
          params, 0);
      ASSERT_TRUE(inserted.ok()) << inserted.status().text();
    }
  }

  // An event as read from Kafka `partition` under the consumer's
  // `assignment`.
  static structs::Message ReadFrom(int32_t partition, uint64_t assignment, std::string id,
                                   int64_t level) {
    structs::Message message = Event(std::move(id), level, "2020-03-01");
    message.partition = partition;
    message.assignment = assignment;
    return message;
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
          // Too long for any B-tree entry: 3 kB, 100 kB, 1 MB.
          testing::IncompressibleId(3 * 1000, 1),
          testing::IncompressibleId(100 * 1000, 2),
          testing::IncompressibleId(1000 * 1000, 3),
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
  // The same ids as one batch, in one statement, reversed and each twice:
  // every answer as the engine's read of that id alone.
  std::vector<std::string> batch(ids.rbegin(), ids.rend());
  batch.insert(batch.end(), ids.begin(), ids.end());
  const Result<ReadEngine::Found> pg_batch = pg_reads_->FindUsers(batch);
  ASSERT_TRUE(pg_batch.ok()) << pg_batch.status().text();
  const Result<ReadEngine::Found> sqlite_batch = reads_->FindUsers(batch);
  ASSERT_TRUE(sqlite_batch.ok()) << sqlite_batch.status().text();
  ASSERT_EQ(pg_batch.value().size(), batch.size());
  ASSERT_EQ(sqlite_batch.value().size(), batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE("batch id " + batch[i].substr(0, 40));
    const structs::User alone = PgUser(batch[i]).value_or(api::DefaultUser(batch[i]));
    EXPECT_EQ(api::UserJson(pg_batch.value()[i].value_or(api::DefaultUser(batch[i]))),
              api::UserJson(alone));
    EXPECT_EQ(api::UserJson(sqlite_batch.value()[i].value_or(api::DefaultUser(batch[i]))),
              api::UserJson(alone));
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

// Backends of the test server waiting for a lock.
int LockWaiters() {
  const std::optional<std::string> count = testing::PostgresScalar(
      "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'");
  return count ? std::stoi(*count) : -1;
}

// An earlier release's users with rows, while two instances start at once
// and another transaction holds the table: both wait for its lock, one
// migrates, the other finds the new layout, neither fails. Every row is
// kept under the SHA-256 of its id (any byte, computed by the server, found
// by riskd's own), and new events update it, first_added kept.
TEST_F(PgStore, EarlierLayoutIsMigratedWithItsRowsByOneOfTwoInstances) {
  const std::vector<std::string> ids = {"old-a", std::string("nul\0inside", 10),
                                        testing::IncompressibleId(2000, 4)};
  MakeEarlierUsers(ids);
  PgSql("BEGIN");
  PgSql("LOCK TABLE users IN ACCESS EXCLUSIVE MODE");
  PgWriteEngine first(Uri());
  PgWriteEngine second(Uri());
  std::thread first_start([&first] { first.CreateSchema(); });
  std::thread second_start([&second] { second.CreateSchema(); });
  const bool both_waited =
      testing::WaitUntil([] { return LockWaiters() == 2; }, std::chrono::seconds(30));
  PgSql("COMMIT");
  first_start.join();
  second_start.join();
  EXPECT_TRUE(both_waited);
  // One of the two migrated it, and said so; the other found it done.
  const std::vector<LogRecord> records = TakeRecords();
  ASSERT_EQ(records.size(), 2u) << "no schema failure";
  EXPECT_THAT(records[0].msg, HasSubstr("migrating it in one transaction"));
  EXPECT_THAT(records[1].msg, ::testing::StartsWith("The table users was migrated in "));
  EXPECT_EQ(testing::PostgresScalar(
                "SELECT string_agg(a.attname, ',') FROM pg_index i JOIN pg_attribute a "
                "ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) "
                "WHERE i.indrelid = 'users'::regclass AND i.indisprimary"),
            "user_key");
  EXPECT_EQ(testing::PostgresScalar("SELECT count(*) FROM users WHERE user_key = sha256(user_id)"),
            "3");

  std::vector<structs::Message> events;
  for (const std::string& id : ids) events.push_back(Event(id, 5, "2020-03-02"));
  ApplyPg(events);
  std::vector<LogRecord> updated;
  for (const std::string& id : ids) updated.push_back(Info(Updating(id)));
  EXPECT_EQ(TakeRecords(), updated);
  for (const std::string& id : ids) {
    const std::optional<structs::User> user = PgUser(id);
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->RiskLevel, 5);
    EXPECT_EQ(user->FirstAdded, "2020-03-01T00:00:00Z");
    EXPECT_EQ(user->LastUpdate, "2020-03-02T00:00:00Z");
  }
  EXPECT_EQ(testing::PostgresScalar("SELECT count(*) FROM users"), "3");
}

// The migration runs without the session's statement time-out: a table
// too big to migrate within it (here a trigger makes each row slow) is
// migrated rather than cancelled and tried again for ever.
TEST_F(PgStore, EarlierLayoutTooBigForTheStatementTimeOutIsMigrated) {
  MakeEarlierUsers({"slow-a", "slow-b", "slow-c", "slow-d"});
  PgSql(
      "CREATE FUNCTION riskd_slow_row() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_sleep(0.4); RETURN NEW; END $$");
  PgSql("CREATE TRIGGER slow BEFORE UPDATE ON users FOR EACH ROW EXECUTE FUNCTION riskd_slow_row()");
  Result<PgConnection> bounded =
      PgConnection::Open(Uri(), {.statement = std::chrono::seconds(1), .lock = std::chrono::seconds(5)});
  ASSERT_TRUE(bounded.ok()) << bounded.status().text();
  const Status migrated = EnsurePgSchema(bounded.value());
  PgSql("DROP FUNCTION riskd_slow_row() CASCADE");
  ASSERT_TRUE(migrated.ok()) << migrated.text();
  EXPECT_EQ(testing::PostgresScalar("SELECT count(*) FROM users WHERE user_key = sha256(user_id)"),
            "4");
}

// The shutdown's interrupt while the migration runs (a trigger makes each
// row slow): the running statement is cancelled at once, the transaction
// rolled back, the table left in its earlier layout with every row; and a
// migration tried after it sends nothing.
TEST_F(PgStore, EarlierLayoutMigrationInterruptedIsRolledBackAndNotStartedAgain) {
  MakeEarlierUsers({"slow-a", "slow-b", "slow-c", "slow-d"});
  PgSql(
      "CREATE FUNCTION riskd_slow_row() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_sleep(30); RETURN NEW; END $$");
  PgSql("CREATE TRIGGER slow BEFORE UPDATE ON users FOR EACH ROW EXECUTE FUNCTION riskd_slow_row()");
  Result<PgConnection> migrating = PgConnection::Open(Uri());
  ASSERT_TRUE(migrating.ok()) << migrating.status().text();
  Status migrated;
  std::thread migration([&] { migrated = EnsurePgSchema(migrating.value()); });
  const bool filling = testing::WaitUntil(
      [] {
        return testing::PostgresScalar("SELECT count(*) FROM pg_stat_activity WHERE state = "
                                       "'active' AND query LIKE 'UPDATE users SET user_key%'") ==
               "1";
      },
      std::chrono::seconds(30));
  const auto interrupted = std::chrono::steady_clock::now();
  InterruptPgStatements();
  migration.join();
  const auto took = std::chrono::steady_clock::now() - interrupted;
  PgSql("DROP FUNCTION riskd_slow_row() CASCADE");
  ASSERT_TRUE(filling);
  EXPECT_LT(took, std::chrono::seconds(10));
  ASSERT_FALSE(migrated.ok());
  EXPECT_EQ(migrated.scope(), FailureScope::kShared);
  EXPECT_THAT(migrated.text(), HasSubstr("cancelled by the shutdown and rolled back"));
  EXPECT_THAT(migrated.text(), HasSubstr("canceling statement due to user request"));
  EXPECT_EQ(testing::PostgresScalar("SELECT count(*) FROM pg_attribute WHERE attrelid = "
                                    "'users'::regclass AND attname = 'user_key'"),
            "0");
  EXPECT_EQ(testing::PostgresScalar("SELECT count(*) FROM users"), "4");

  const Status again = EnsurePgSchema(migrating.value());
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.text(), HasSubstr("interrupted by the shutdown"));
  EXPECT_EQ(testing::PostgresScalar("SELECT count(*) FROM pg_attribute WHERE attrelid = "
                                    "'users'::regclass AND attname = 'user_key'"),
            "0");
}

// A role with only the privileges to use the tables meets an earlier
// release's users: a store-wide failure (held, never dropped) that says
// what to do; once the table's owner has run, the same engine applies the
// events it held.
TEST_F(PgStore, EarlierLayoutTheRoleMayNotChangeIsHeldUntilTheOwnerMigratesIt) {
  MakeEarlierUsers({"old-a"});
  ASSERT_TRUE(testing::GrantLeastPrivileges());
  PgWriteEngine least(testing::PostgresLeastUri());
  const std::vector<structs::Message> events = {Event("old-a", 2, "2020-03-02"),
                                                Event("new-b", 3, "2020-03-02")};
  RecordSink refused_records(RecordSink::kHold);
  const Status refused = least.ApplyGroup(events, refused_records);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.scope(), FailureScope::kShared);
  EXPECT_THAT(refused.text(), HasSubstr("must be owner of table users"));
  EXPECT_THAT(refused.text(), HasSubstr("Run riskd once with a role that owns users"));
  EXPECT_EQ(testing::PostgresScalar("SELECT count(*) FROM users"), "1");

  PgWriteEngine owner(Uri());
  owner.CreateSchema();
  least.PrepareRetry(refused);
  RecordSink held(RecordSink::kHold);
  const Status applied = least.ApplyGroup(events, held);
  ASSERT_TRUE(applied.ok()) << applied.text();
  EXPECT_EQ(PgUser("old-a")->RiskLevel, 2);
  EXPECT_EQ(PgUser("old-a")->FirstAdded, "2020-03-01T00:00:00Z");
  EXPECT_EQ(PgUser("new-b")->RiskLevel, 3);
}

int64_t LevelOf(PgReadSide& reads, const std::string& id) {
  const Result<std::optional<structs::User>> found = reads.FindUser(id);
  return found.ok() && found.value() ? found.value()->RiskLevel : -1;
}

// Instance A applies partition 0's events; instance B claims the partition
// and applies a later level. A's next write of it, in a group or alone,
// applies nothing and says the partition moved; A holds those events no
// more, and its events of another partition go on. When A is given the
// partition again (a later assignment), it claims it again, and B is the
// one fenced.
TEST_F(PgStore, PartitionClaimedByAnotherInstanceFencesTheOldOwner) {
  const struct {
    const char* name;
    bool group;
    int32_t moved;
    int32_t kept;
  } cases[] = {{"group", true, 0, 1}, {"alone", false, 2, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = std::string("fenced-") + c.name;
    const std::string bystander = std::string("kept-") + c.name;
    PgWriteEngine a(Uri());
    PgWriteEngine b(Uri());
    RecordSink records(RecordSink::kHold);
    ASSERT_TRUE(a.ApplyGroup(std::vector{ReadFrom(c.moved, 1, user, 1),
                                         ReadFrom(c.kept, 1, bystander, 1)},
                             records)
                    .ok());
    ASSERT_TRUE(b.ApplyAlone(ReadFrom(c.moved, 1, user, 3), records).ok());

    const structs::Message stale = ReadFrom(c.moved, 1, user, 2);
    const structs::Message other = ReadFrom(c.kept, 1, bystander, 2);
    const Status fenced =
        c.group ? a.ApplyGroup(std::vector{other, stale}, records) : a.ApplyAlone(stale, records);
    ASSERT_FALSE(fenced.ok());
    EXPECT_EQ(fenced.scope(), FailureScope::kMoved) << fenced.text();
    EXPECT_FALSE(a.Holds(stale));
    EXPECT_TRUE(a.Holds(other));
    EXPECT_EQ(LevelOf(*pg_reads_, user), 3);
    EXPECT_EQ(LevelOf(*pg_reads_, bystander), 1) << "nothing of the fenced group applied";
    EXPECT_TRUE(a.ApplyAlone(other, records).ok());
    EXPECT_EQ(LevelOf(*pg_reads_, bystander), 2);

    ASSERT_TRUE(a.ApplyAlone(ReadFrom(c.moved, 2, user, 4), records).ok());
    const structs::Message b_stale = ReadFrom(c.moved, 1, user, 5);
    EXPECT_EQ(b.ApplyAlone(b_stale, records).scope(), FailureScope::kMoved);
    EXPECT_FALSE(b.Holds(b_stale));
    EXPECT_EQ(LevelOf(*pg_reads_, user), 4);
  }
}

// Positions sit beside the claims and move in the transaction of the
// events; a store of an earlier release (claims without positions, or no
// claims at all) takes the group's offsets once, and a second instance
// that comes later keeps what the first wrote since.
TEST_F(PgStore, PositionsMoveWithTheEventsAndAnEarlierStoreTakesTheGroupsOnce) {
  using ::testing::Pair;
  using ::testing::IsEmpty;
  PgPositions positions(Uri());
  const auto read = [&positions]() -> std::optional<structs::StoredPositions> {
    Result<structs::StoredPositions> stored = positions.Read();
    EXPECT_TRUE(stored.ok()) << stored.status().text();
    return stored.ok() ? std::optional(stored.value()) : std::nullopt;
  };
  ASSERT_FALSE(read()->predates_positions);
  EXPECT_THAT(read()->next, IsEmpty());

  const auto at = [](int32_t partition, int64_t offset, std::string id) {
    structs::Message message = ReadFrom(partition, 1, std::move(id), 1);
    message.offset = offset;
    return message;
  };
  ApplyPg({at(0, 10, "p-a"), at(1, 4, "p-b"), at(0, 11, "p-c")});
  ApplyPg({at(1, 5, "p-d")});
  EXPECT_THAT(read()->next, ElementsAre(Pair(0, 12), Pair(1, 6)));

  const struct {
    const char* name;
    const char* earlier;
  } layouts[] = {{"claims without positions", "ALTER TABLE partition_claims DROP COLUMN next_offset"},
                 {"no claims", "DROP TABLE partition_claims"}};
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    PgSql(layout.earlier);
    // The schema step of an instance of this release meets it first.
    PgWriteEngine(Uri()).CreateSchema();
    ASSERT_TRUE(read()->predates_positions);
    Result<structs::StoredPositions> adopted = positions.Adopt({{0, 50}, {3, 9}});
    ASSERT_TRUE(adopted.ok()) << adopted.status().text();
    EXPECT_FALSE(adopted.value().predates_positions);
    EXPECT_THAT(adopted.value().next, ElementsAre(Pair(0, 50), Pair(3, 9)));
    Result<structs::StoredPositions> again = positions.Adopt({{0, 1}});
    ASSERT_TRUE(again.ok());
    EXPECT_THAT(again.value().next, ElementsAre(Pair(0, 50), Pair(3, 9)));
  }

  PgSql("UPDATE partition_claims SET next_offset = -5 WHERE kafka_partition = 3");
  TakeRecords();
  EXPECT_THAT(read()->next, ElementsAre(Pair(0, 50)));
  EXPECT_THAT(TakeRecords(), ElementsAre(Warning("The store's position of partition 3 is not an "
                                                 "offset (-5): the partition is read as if it "
                                                 "had none.")));
}

// A's write of partition 0 is under way (past its check of the claims, held
// by a row lock) when B claims the partition: B's claim waits for A's
// transaction to end, so B's writes land after A's, never before.
TEST_F(PgStore, ClaimWaitsForTheOldOwnersTransactionInFlight) {
  PgWriteEngine a(Uri());
  PgWriteEngine b(Uri());
  RecordSink records(RecordSink::kHold);
  ASSERT_TRUE(a.ApplyAlone(ReadFrom(0, 1, "in-flight", 1), records).ok());

  PgSql("BEGIN");
  PgSql("SELECT 1 FROM users WHERE user_id = 'in-flight'::bytea FOR UPDATE");
  Status a_status;
  Status b_status;
  std::thread a_write([&] {
    RecordSink sink(RecordSink::kHold);
    a_status = a.ApplyAlone(ReadFrom(0, 1, "in-flight", 2), sink);
  });
  const bool a_waits =
      testing::WaitUntil([] { return LockWaiters() == 1; }, std::chrono::seconds(30));
  std::thread b_write([&] {
    RecordSink sink(RecordSink::kHold);
    b_status = b.ApplyAlone(ReadFrom(0, 1, "claimed-meanwhile", 3), sink);
  });
  const bool b_waits =
      testing::WaitUntil([] { return LockWaiters() == 2; }, std::chrono::seconds(30));
  const int64_t b_level_while_a_in_flight = LevelOf(*pg_reads_, "claimed-meanwhile");
  PgSql("COMMIT");
  a_write.join();
  b_write.join();
  EXPECT_TRUE(a_waits);
  EXPECT_TRUE(b_waits) << "B's claim did not wait for A's transaction";
  EXPECT_EQ(b_level_while_a_in_flight, -1);
  EXPECT_TRUE(a_status.ok()) << a_status.text();
  EXPECT_TRUE(b_status.ok()) << b_status.text();
  EXPECT_EQ(LevelOf(*pg_reads_, "in-flight"), 2);
  EXPECT_EQ(LevelOf(*pg_reads_, "claimed-meanwhile"), 3);
  EXPECT_EQ(a.ApplyAlone(ReadFrom(0, 1, "in-flight", 5), records).scope(), FailureScope::kMoved);
  EXPECT_EQ(LevelOf(*pg_reads_, "in-flight"), 2);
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
  for (const char* item :
       {"22001", "22021", "22P02", "23514", "23502", "23505", "54000", "54001", "54023"}) {
    EXPECT_EQ(PgFailureScope(item), FailureScope::kItem) << item;
  }
  for (const char* shared : {"08006", "08001", "53100", "53300", "57P01", "58030", "40001", "40P01",
                             "55006", "25006", "42P01", "42703", "XX000", ""}) {
    EXPECT_EQ(PgFailureScope(shared), FailureScope::kShared) << shared;
  }
}

}  // namespace
}  // namespace riskd::database
