// riskd with a shared PostgreSQL store (database_url), whole process: what
// start-up makes of the key. A URI libpq refuses ends start-up; a server
// that cannot be reached does not: riskd serves, and answers 503 rather
// than "never seen". In neither case is ./data/local.db made, and the
// password shows nowhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/files.h"
#include "tests/support/raw_http.h"
#include "tests/support/riskd_process.h"
#include "tests/support/wait_until.h"

namespace riskd::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kPort = 8080;
constexpr char kPassword[] = "s3cret-never-shown";

RiskdProcess::Options WithDatabaseUrl(const std::string& url) {
  RiskdProcess::Options options;
  options.config_yaml = RiskdProcess::DefaultConfig() + "database_url: \"" + url + "\"\n";
  return options;
}

TEST(SharedStoreStart, UriLibpqRefusesIsFatalAndShowsNoPassword) {
  RiskdProcess riskd(WithDatabaseUrl("postgresql://riskd:s3cret%ZZ@127.0.0.1:19432/risk"));
  EXPECT_EQ(riskd.process().Wait(std::chrono::seconds(30)), 2);
  const std::string stderr_text = riskd.process().Stderr();
  EXPECT_THAT(stderr_text, HasSubstr("database_url postgresql://riskd:***@127.0.0.1:19432/risk: "))
      << stderr_text;
  EXPECT_THAT(stderr_text, HasSubstr("percent-encoded")) << stderr_text;
  EXPECT_THAT(stderr_text + riskd.EventsLog(), Not(HasSubstr("s3cret")));
  EXPECT_FALSE(PathExists(riskd.Path("data/local.db")));
}

// libpq reads this as host "riskd", port "s3cret": refused before any
// connection, and no piece of the password shows.
TEST(SharedStoreStart, PasswordWithUnencodedSlashIsFatalAndShowsNoPassword) {
  RiskdProcess riskd(WithDatabaseUrl("postgresql://riskd:s3cret/Xq9-hidden@127.0.0.1:19432/risk"));
  EXPECT_EQ(riskd.process().Wait(std::chrono::seconds(30)), 2);
  const std::string stderr_text = riskd.process().Stderr();
  EXPECT_THAT(stderr_text, HasSubstr("database_url postgresql://***@127.0.0.1:19432/risk: the "
                                     "port is not a number"))
      << stderr_text;
  const std::string shown = stderr_text + riskd.process().Stdout() + riskd.EventsLog();
  EXPECT_THAT(shown, Not(HasSubstr("s3cret")));
  EXPECT_THAT(shown, Not(HasSubstr("Xq9-hidden")));
  EXPECT_FALSE(PathExists(riskd.Path("data/local.db")));
}

// Blanks are no address: the store is the local file, as without the key.
TEST(SharedStoreStart, BlankDatabaseUrlIsTheLocalFile) {
  RiskdProcess riskd(WithDatabaseUrl("   "));
  ASSERT_TRUE(riskd.WaitForHttp()) << riskd.process().Stderr();
  RawHttpConnection connection(kPort);
  ASSERT_TRUE(connection.Send(GetRequest("/risk/score/u1")));
  const std::optional<HttpAnswer> answer = connection.ReadAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200) << answer->body << riskd.EventsLog();
  EXPECT_EQ(answer->body, DefaultRecord("u1"));
  EXPECT_TRUE(PathExists(riskd.Path("data/local.db")));
  EXPECT_THAT(riskd.EventsLog(), Not(HasSubstr("PostgreSQL")));
}

TEST(SharedStoreStart, UnreachableServerServes503AndNeverMakesTheLocalFile) {
  // Port 1: nothing listens, the connection is refused at once.
  RiskdProcess riskd(
      WithDatabaseUrl(std::string("postgresql://riskd:") + kPassword + "@127.0.0.1:1/risk"));
  ASSERT_TRUE(riskd.WaitForHttp()) << riskd.process().Stderr();
  RawHttpConnection connection(kPort);
  ASSERT_TRUE(connection.Send(GetRequest("/risk/score/u1")));
  const std::optional<HttpAnswer> answer = connection.ReadAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->Header("Retry-After"), "1");
  EXPECT_EQ(answer->body, R"({"error":"risk store unavailable"})");

  EXPECT_TRUE(riskd.WaitForLog("The store is the PostgreSQL database "
                               "postgresql://riskd:***@127.0.0.1:1/risk."))
      << riskd.EventsLog();
  EXPECT_TRUE(riskd.WaitForLog("There was an issue creating the users table.")) << riskd.EventsLog();
  EXPECT_TRUE(riskd.process().Running());
  EXPECT_FALSE(PathExists(riskd.Path("data/local.db")));
  EXPECT_THAT(riskd.EventsLog() + riskd.process().Stdout() + riskd.process().Stderr(),
              Not(HasSubstr(kPassword)));
}

}  // namespace
}  // namespace riskd::testing
