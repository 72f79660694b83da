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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Result<PgConnection> opened = PgConnection::Open(testing::PostgresUri() + c.query, c.limits);
    ASSERT_TRUE(opened.ok()) << opened.status().text();
    EXPECT_EQ(Show(opened.value(), "statement_timeout"), c.statement_timeout);
    EXPECT_EQ(Show(opened.value(), "lock_timeout"), c.lock_timeout);
    EXPECT_EQ(Show(opened.value(), "application_name"), c.application_name);
    if (c.query.find("work_mem") != std::string::npos) {
      EXPECT_EQ(Show(opened.value(), "work_mem"), "8MB");
    }
  }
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
