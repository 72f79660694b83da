// riskd's shared store through Debian's PgBouncer, whole process, the
// pooler started here in front of the test PostgreSQL server. In
// transaction pooling riskd refuses to start, naming the cause and the
// fix, and the event sent meanwhile waits in the topic; in session pooling
// it connects (no startup `options`, which PgBouncer refuses), its session
// limits hold, and it applies that event and the next.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "internal/database/postgres/pg_connection.h"
#include "tests/support/files.h"
#include "tests/support/raw_http.h"
#include "tests/support/riskd_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_postgres.h"
#include "tests/support/test_producer.h"
#include "tests/support/wait_until.h"

namespace riskd::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::seconds;

constexpr int kPort = 8080;
constexpr int kPoolerPort = kPostgresPort + 1;

// PgBouncer in `pool_mode`, for the test role and database, until destroyed.
class Pooler {
 public:
  explicit Pooler(const std::string& pool_mode) {
    WriteFile(dir_ / "userlist.txt", std::string("\"") + kPostgresUser + "\" \"" +
                                         kPostgresPassword + "\"\n");
    WriteFile(dir_ / "pgbouncer.ini",
              std::string("[databases]\n") + kPostgresDatabase + " = host=" + kPostgresHost +
                  " port=" + std::to_string(kPostgresPort) + " dbname=" + kPostgresDatabase +
                  "\n[pgbouncer]\nlisten_addr = " + kPostgresHost +
                  "\nlisten_port = " + std::to_string(kPoolerPort) +
                  "\nunix_socket_dir =\nauth_type = scram-sha-256\nauth_file = " +
                  (dir_ / "userlist.txt") + "\npool_mode = " + pool_mode + "\n");
    // PgBouncer will not run as root; it reads its files as the user it
    // becomes.
    ProcessOptions options;
    options.argv = {"/usr/sbin/pgbouncer"};
    if (::geteuid() == 0) {
      ::chmod(dir_.path().c_str(), 0755);
      options.argv.insert(options.argv.end(), {"-u", "postgres"});
    }
    options.argv.push_back(dir_ / "pgbouncer.ini");
    process_.emplace(options);
  }

  // Up once a connection through it answers.
  bool WaitUntilUp() {
    return WaitUntil(
        [&] {
          ProcessOptions psql;
          psql.argv = {"/usr/lib/postgresql/15/bin/psql", "-X", "-tAc", "SELECT 1", Uri()};
          return RunToEnd(psql, seconds(10)) == 0;
        },
        seconds(30));
  }

  std::string Uri() const {
    return std::string("postgresql://") + kPostgresUser + ":" + kPostgresPassword + "@" +
           kPostgresHost + ":" + std::to_string(kPoolerPort) + "/" + kPostgresDatabase +
           "?sslmode=disable";
  }

  std::string Log() { return process_->Stderr() + process_->Stdout(); }

 private:
  TempDir dir_;
  std::optional<Subprocess> process_;
};

RiskdProcess::Options Through(const Pooler& pooler) {
  RiskdProcess::Options options;
  options.config_yaml =
      RiskdProcess::DefaultConfig() + "database_url: \"" + pooler.Uri() + "\"\n";
  return options;
}

std::string Event(const std::string& user, int level) {
  return R"({"user_id":")" + user + R"(","risk_level":)" + std::to_string(level) +
         R"(,"timestamp":"2026-01-01T00:00:00Z"})";
}

bool Answers(const std::string& user, int level) {
  return WaitUntil(
      [&] {
        RawHttpConnection connection(kPort);
        if (!connection.Send(GetRequest("/risk/score/" + user))) return false;
        const std::optional<HttpAnswer> answer = connection.ReadAnswer();
        return answer && answer->status == 200 &&
               answer->body.ends_with("\"risk_level\":" + std::to_string(level) + "}");
      },
      seconds(90));
}

TEST(SharedStorePooler, TransactionPoolingIsRefusedSessionPoolingWorks) {
  ASSERT_TRUE(PathExists("/usr/sbin/pgbouncer")) << "pgbouncer is not installed (./dev installs it)";
  const std::string held = FreshId("pooled"), next = FreshId("pooled");
  TestProducer producer;
  producer.Send(Event(held, 4), held);
  producer.Flush();

  {
    Pooler pooler("transaction");
    ASSERT_TRUE(pooler.WaitUntilUp()) << pooler.Log();
    RiskdProcess riskd(Through(pooler));
    EXPECT_EQ(riskd.process().Wait(seconds(60)), 1) << riskd.EventsLog();
    EXPECT_THAT(riskd.EventsLog(),
                HasSubstr(R"("level":"fatal","msg":"database_url: riskd's connections to the )"
                          R"(store share PostgreSQL server sessions)"));
    EXPECT_THAT(riskd.EventsLog(), HasSubstr("Set pool_mode = session"));
  }

  Pooler pooler("session");
  ASSERT_TRUE(pooler.WaitUntilUp()) << pooler.Log();
  // A connection as riskd's writer opens it keeps its limits through the
  // pooler.
  {
    const database::PgStatementLimits limits{.statement = seconds(30), .lock = seconds(5)};
    Result<database::PgConnection> opened = database::PgConnection::Open(pooler.Uri(), limits);
    ASSERT_TRUE(opened.ok()) << opened.status().text();
    for (const auto& [setting, value] :
         {std::pair{"statement_timeout", "30s"}, std::pair{"lock_timeout", "5s"},
          std::pair{"idle_in_transaction_session_timeout", "10s"}}) {
      Result<database::PgResult> shown =
          opened.value().Exec((std::string("SHOW ") + setting).c_str());
      ASSERT_TRUE(shown.ok()) << shown.status().text();
      EXPECT_EQ(std::string(PQgetvalue(shown.value().get(), 0, 0)), value) << setting;
    }
  }
  RiskdProcess riskd(Through(pooler));
  ASSERT_TRUE(riskd.WaitForHttp()) << riskd.EventsLog();
  producer.Send(Event(next, 6), next);
  producer.Flush();
  // The event of the refused start was never lost: it is applied now.
  EXPECT_TRUE(Answers(held, 4)) << riskd.EventsLog() << pooler.Log();
  EXPECT_TRUE(Answers(next, 6)) << riskd.EventsLog();
  EXPECT_THAT(riskd.EventsLog(), Not(HasSubstr("unsupported startup parameter")));
  EXPECT_TRUE(riskd.process().Running());
}

}  // namespace
}  // namespace riskd::testing
