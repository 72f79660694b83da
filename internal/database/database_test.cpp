// The store's entry points as start-up and the other packages use them: one
// process-wide store, so one test.
#include "internal/database/database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <optional>
#include <span>
#include <thread>

#include "internal/logs/logger.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace riskd::database {
namespace {

TEST(Database, StartUpThenEventsThroughTheWriterThenReads) {
  testing::TempDir dir;
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ASSERT_EQ(::mkdir("data", 0755), 0);
  logs::ServiceLogger().SetDestinationsForTest({}, logs::LogLevel::kInfo);

  ConnectDatabase();
  std::atomic<int> done{0};
  StartWriter({.done = [&](std::span<const structs::Message> events) {
    done.fetch_add(static_cast<int>(events.size()));
  }});
  InsertRiskLevel(structs::Message{.UserID = "u", .RiskLevel = 5, .Timestamp = "1583064000"});
  InsertRiskLevel(structs::Message{.UserID = "u", .RiskLevel = 6, .Timestamp = "2020-03-02"});
  ASSERT_TRUE(testing::WaitUntil([&] { return done.load() == 2; }, std::chrono::seconds(30)));

  EXPECT_TRUE(CheckIfUserExists("u"));
  EXPECT_FALSE(CheckIfUserExists("v"));
  Result<structs::User> user = GetUser("u");
  ASSERT_TRUE(user.ok()) << user.status().text();
  EXPECT_EQ(user.value().FirstAdded, "2020-03-01T12:00:00Z");
  EXPECT_EQ(user.value().LastUpdate, "2020-03-02T00:00:00Z");
  EXPECT_EQ(user.value().RiskLevel, 6);
  EXPECT_EQ(GetUser("v").status().text(), "sql: no rows in result set");

  // Reads that must not wait: refused while another connection keeps
  // readers out, and had as soon as it lets go.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open("data/local.db", &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(ReadTogether::LockedNow().has_value());
  EXPECT_FALSE(ReadTogether::LockedWithin(std::chrono::milliseconds(20)).has_value());
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  {
    std::optional<ReadTogether> held = ReadTogether::LockedWithin(std::chrono::seconds(30));
    EXPECT_TRUE(held.has_value());
    EXPECT_TRUE(CheckIfUserExists("u"));
  }
  release.join();
  // Nothing left held: the other connection writes at once.
  EXPECT_EQ(sqlite3_exec(other, "UPDATE users SET risk_level = 7", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  ASSERT_EQ(::chdir(cwd), 0);
}

}  // namespace
}  // namespace riskd::database
