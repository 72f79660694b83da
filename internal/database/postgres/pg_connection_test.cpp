// PgConnection on the test PostgreSQL server: the session settings a
// connection gets (ours as defaults, the URI's winning), and a statement
// given up at its deadline when the backend cannot answer.
#include "internal/database/postgres/pg_connection.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "tests/support/postgres_control.h"

namespace riskd::database {
namespace {

using std::chrono::milliseconds;

std::string Show(PgConnection& connection, const std::string& setting) {
  Result<PgResult> shown = connection.Exec(("SHOW " + setting).c_str());
  if (!shown.ok()) return "(failed: " + shown.status().text() + ")";
  return PQgetvalue(shown.value().get(), 0, 0);
}

TEST(PgConnectionSession, LimitsAndNameAreDefaultsTheUriOverrides) {
  const PgStatementLimits limits{.statement = milliseconds(2000), .lock = milliseconds(1000)};
  const struct {
    std::string query;  // appended to the test URI
    PgStatementLimits limits;
    const char* statement_timeout;
    const char* lock_timeout;
    const char* application_name;
  } cases[] = {
      {"", limits, "2s", "1s", "riskd"},
      {"", PgStatementLimits{}, "0", "0", "riskd"},
      // The URI's own options are kept, and its -c beats ours.
      {"?options=-c%20statement_timeout%3D7s%20-c%20work_mem%3D8MB", limits, "7s", "1s", "riskd"},
      {"?application_name=mine", limits, "2s", "1s", "mine"},
      // The long form, with dashes for underscores, names the same setting.
      {"?options=--lock-timeout%3D3s", limits, "2s", "3s", "riskd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string uri = testing::PostgresUri() + c.query;
    // Both ways of opening send the same settings.
    for (const bool by_deadline : {false, true}) {
      SCOPED_TRACE(by_deadline ? "OpenBy" : "Open");
      Result<PgConnection> opened =
          by_deadline ? PgConnection::OpenBy(uri, c.limits,
                                             PgConnection::Clock::now() + std::chrono::seconds(10))
                      : PgConnection::Open(uri, c.limits);
      ASSERT_TRUE(opened.ok()) << opened.status().text();
      EXPECT_EQ(Show(opened.value(), "statement_timeout"), c.statement_timeout);
      EXPECT_EQ(Show(opened.value(), "lock_timeout"), c.lock_timeout);
      EXPECT_EQ(Show(opened.value(), "application_name"), c.application_name);
      if (c.query.find("work_mem") != std::string::npos) {
        EXPECT_EQ(Show(opened.value(), "work_mem"), "8MB");
      }
    }
  }
}

// Whatever the limits, the server ends a transaction left idle and a
// session whose client vanished; the URI's own values still win.
TEST(PgConnectionSession, ServerEndsWhatAStoppedClientLeaves) {
  const struct {
    std::string query;
    const char* idle_in_transaction;
    const char* keepalives_idle;
  } cases[] = {
      {"", "10s", "10"},
      {"?options=-c%20idle_in_transaction_session_timeout%3D60s", "1min", "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    for (const PgStatementLimits limits :
         {PgStatementLimits{}, PgStatementLimits{.lock = milliseconds(1000)}}) {
      Result<PgConnection> opened = PgConnection::Open(testing::PostgresUri() + c.query, limits);
      ASSERT_TRUE(opened.ok()) << opened.status().text();
      EXPECT_EQ(Show(opened.value(), "idle_in_transaction_session_timeout"), c.idle_in_transaction);
      EXPECT_EQ(Show(opened.value(), "tcp_keepalives_idle"), c.keepalives_idle);
      EXPECT_EQ(Show(opened.value(), "tcp_keepalives_interval"), "3");
      EXPECT_EQ(Show(opened.value(), "tcp_keepalives_count"), "3");
      EXPECT_EQ(Show(opened.value(), "tcp_user_timeout"), "20000");
    }
  }
}

// A transaction left open past the limit is ended by the server, and the
// row lock it held is free for another session at once.
TEST(PgConnectionSession, IdleTransactionIsEndedAndItsLockReleased) {
  Result<PgConnection> idle = PgConnection::Open(
      testing::PostgresUri() + "?options=-c%20idle_in_transaction_session_timeout%3D500");
  ASSERT_TRUE(idle.ok()) << idle.status().text();
  ASSERT_TRUE(
      idle.value().Exec("CREATE TABLE IF NOT EXISTS idle_lock_test (k int PRIMARY KEY)").ok());
  ASSERT_TRUE(
      idle.value().Exec("INSERT INTO idle_lock_test VALUES (1) ON CONFLICT DO NOTHING").ok());
  ASSERT_TRUE(idle.value().Exec("BEGIN; SELECT k FROM idle_lock_test WHERE k = 1 FOR SHARE").ok());

  Result<PgConnection> other = PgConnection::Open(testing::PostgresUri(),
                                                  PgStatementLimits{.lock = milliseconds(5000)});
  ASSERT_TRUE(other.ok()) << other.status().text();
  const auto started = PgConnection::Clock::now();
  Result<PgResult> updated = other.value().Exec("UPDATE idle_lock_test SET k = 1 WHERE k = 1");
  EXPECT_TRUE(updated.ok()) << updated.status().text();
  EXPECT_LT(PgConnection::Clock::now() - started, milliseconds(4000));

  EXPECT_FALSE(idle.value().Exec("COMMIT").ok());
  EXPECT_TRUE(idle.value().Broken());
  (void)other.value().Exec("DROP TABLE idle_lock_test");
}

// A stopped backend cannot cancel its own statement: only the deadline
// ends the wait, and the connection is never used again.
TEST(PgConnectionDeadline, StoppedBackendIsGivenUpAtTheDeadline) {
  using Clock = PgConnection::Clock;
  Result<PgConnection> opened =
      PgConnection::OpenBy(testing::PostgresUri(), PgStatementLimits{.statement = milliseconds(500)},
                           Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(opened.ok()) << opened.status().text();
  PgConnection& connection = opened.value();
  ASSERT_TRUE(connection.PrepareBy("pid", "SELECT pg_backend_pid()", PgParams(),
                                   Clock::now() + std::chrono::seconds(10))
                  .ok());
  Result<PgResult> pid = connection.ExecPreparedBy("pid", PgParams(), 0,
                                                   Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(pid.ok()) << pid.status().text();
  const int backend = std::stoi(PQgetvalue(pid.value().get(), 0, 0));

  ASSERT_EQ(::kill(backend, SIGSTOP), 0);
  const Clock::time_point sent = Clock::now();
  Result<PgResult> stalled =
      connection.ExecPreparedBy("pid", PgParams(), 0, sent + milliseconds(1000));
  const auto waited = Clock::now() - sent;
  ::kill(backend, SIGCONT);

  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.status().scope(), FailureScope::kShared);
  EXPECT_GE(waited, milliseconds(1000));
  EXPECT_LT(waited, milliseconds(2500));
  EXPECT_TRUE(connection.Broken());
}

}  // namespace
}  // namespace riskd::database
