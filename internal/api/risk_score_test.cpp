// RiskScore over a real store file: what a client is answered for a known
// user, an unknown one, and while the store cannot be read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "internal/api/api.h"
#include "internal/database/database.h"
#include "internal/database/sqlite/queries.h"
#include "internal/logs/logger.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace riskd::api {
namespace {

constexpr char kUnavailable[] = R"({"error":"risk store unavailable"})";

// The store is process-wide: one working directory for the whole suite.
class RiskScoreOverStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    ASSERT_NE(::getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(::chdir(dir_->path().c_str()), 0);
    ASSERT_EQ(::mkdir("data", 0755), 0);
    log_fd_ = ::open("log.jsonl", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int fds[] = {log_fd_};
    logs::ServiceLogger().SetDestinationsForTest(fds, logs::LogLevel::kDebug);
    database::ConnectDatabase();
    ASSERT_EQ(sqlite3_open("data/local.db", &side_), SQLITE_OK);
    Exec(
        "INSERT INTO users VALUES ('known', '2020-03-01T12:00:00.000Z', '1583064000', 5);"
        "INSERT INTO users VALUES ('garbled', '2020-03-01', '2020-03-01', 'high');");
  }
  static void TearDownTestSuite() {
    sqlite3_close(side_);
    logs::ServiceLogger().SetDestinationsForTest({}, logs::LogLevel::kDebug);
    ::close(log_fd_);
    ASSERT_EQ(::chdir(old_cwd_), 0);
    delete dir_;
  }

  static void Exec(const char* sql) {
    ASSERT_EQ(sqlite3_exec(side_, sql, nullptr, nullptr, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(side_);
  }
  static size_t LogCount(const std::string& text) {
    return testing::Count(testing::ReadFile("log.jsonl"), text);
  }

  static void ExpectUnavailable(const Reply& reply) {
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.content_type, kJsonContentType);
    EXPECT_EQ(reply.retry_after, "1");
    EXPECT_EQ(reply.body, kUnavailable);
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline char old_cwd_[PATH_MAX] = {};
  static inline int log_fd_ = -1;
  static inline sqlite3* side_ = nullptr;
};

TEST_F(RiskScoreOverStore, KnownAndUnknownUsersAreAnsweredAsEver) {
  const struct {
    const char* user_id;
    std::string body;
  } cases[] = {
      {"known", R"({"user_id":"known","first_added":"2020-03-01T12:00:00Z",)"
                R"("last_update":"2020-03-01T12:00:00Z","risk_level":5})"},
      {"nobody", R"({"user_id":"nobody","first_added":"0000-00-00T00:00:00.000Z",)"
                 R"("last_update":"0000-00-00T00:00:00.000Z","risk_level":-1})"},
  };
  for (const auto& c : cases) {
    const Reply reply = RiskScore(c.user_id);
    EXPECT_EQ(reply.status, 200) << c.user_id;
    EXPECT_EQ(reply.content_type, kJsonContentType) << c.user_id;
    EXPECT_EQ(reply.retry_after, "") << c.user_id;
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(RiskScoreOverStore, RowThatCannotBeReadIsUnavailableNotAnEmptyAnswer) {
  ExpectUnavailable(RiskScore("garbled"));
  EXPECT_EQ(LogCount("There was an error while retrieving the user: sql: Scan error on column "
                     "index 3"),
            1u);
}

// While another connection keeps readers out past the busy timeout, the
// existence test fails: a stored user with level 5 must not be answered as
// "never seen". Once the lock ends, the same request gets the row.
TEST_F(RiskScoreOverStore, ExistenceTestThatFailsIsUnavailableNotAnUnknownUser) {
  EXPECT_EQ(RiskScore("known").status, 200);  // this thread's connection is open
  Exec("BEGIN EXCLUSIVE");
  const Reply locked = RiskScore("known");
  Exec("COMMIT");
  ExpectUnavailable(locked);
  EXPECT_EQ(LogCount("There was an issue executing the query for counting rows. The error was: "
                     "database is locked"),
            1u);

  const Reply after = RiskScore("known");
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.body.find(R"("risk_level":5)"), std::string::npos) << after.body;
}


// Each record of a batch is byte for byte the single route's body for its
// id, in the order asked, repeats included.
TEST_F(RiskScoreOverStore, BatchAnswersEachIdAsTheSingleRouteInOrder) {
  const Reply batch =
      RiskScores("application/json", R"({"user_ids":["nobody","known","known","a\"b"]})");
  EXPECT_EQ(batch.status, 200);
  EXPECT_EQ(batch.content_type, kJsonContentType);
  EXPECT_EQ(batch.body, "{\"users\":[" + RiskScore("nobody").body + "," + RiskScore("known").body +
                            "," + RiskScore("known").body + "," + RiskScore("a\"b").body + "]}");
  EXPECT_EQ(RiskScores("application/json", R"({"user_ids":[]})").body, R"({"users":[]})");
}

TEST_F(RiskScoreOverStore, BatchWithARowThatCannotBeReadIsUnavailableWhole) {
  ExpectUnavailable(RiskScores("application/json", R"({"user_ids":["known","garbled"]})"));
}

TEST_F(RiskScoreOverStore, BatchWhileTheStoreIsLockedIsUnavailableThenAnswered) {
  const std::string body = R"({"user_ids":["known","nobody"]})";
  EXPECT_EQ(RiskScores("application/json", body).status, 200);
  Exec("BEGIN EXCLUSIVE");
  const Reply locked = RiskScores("application/json", body);
  Exec("COMMIT");
  ExpectUnavailable(locked);
  const Reply after = RiskScores("application/json", body);
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.body.find(R"("risk_level":5)"), std::string::npos) << after.body;
}

}  // namespace
}  // namespace riskd::api
