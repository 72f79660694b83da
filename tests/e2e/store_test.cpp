// The store inside the real riskd: the schema made at start-up, a missing
// ./data directory and a file held locked by another process's connection
// (both hold events until the store works again), and a file that already
// holds several rows for one user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "internal/database/sqlite/connection.h"
#include "internal/database/sqlite/queries.h"
#include "internal/database/sqlite/statement.h"
#include "internal/json/json_string.h"
#include "tests/support/files.h"
#include "tests/support/riskd_process.h"
#include "tests/support/test_producer.h"

namespace riskd::testing {
namespace {

using database::Connection;
using database::Param;
using database::Statement;
using std::chrono::seconds;

std::string Quoted(const std::string& text) {
  std::string out;
  json::AppendString(out, text);
  return out;
}

void SendEvent(const std::string& user_id, int64_t level, const std::string& timestamp) {
  TestProducer producer;
  producer.Send("{\"user_id\":" + Quoted(user_id) + ",\"risk_level\":" + std::to_string(level) +
                    ",\"timestamp\":" + Quoted(timestamp) + "}",
                user_id);
  producer.Flush();
}

Result<Connection> OpenFile(const std::string& path, int flags = SQLITE_OPEN_READWRITE) {
  Result<Connection> opened = Connection::Open(path, flags);
  if (opened.ok()) sqlite3_busy_timeout(opened.value().get(), 5000);
  return opened;
}

// Rows of `sql` (first column as text) with one text parameter; none while
// the file does not exist (it is never created here).
std::vector<std::string> Column(const std::string& path, const char* sql,
                                const std::string& param = "") {
  Result<Connection> connection = OpenFile(path);
  if (!connection.ok()) return {};
  // None either while the file lacks the table (riskd may not have made it
  // yet): callers compare what they get with what they wait for.
  Result<Statement> statement = Statement::Prepare(connection.value().get(), sql);
  std::vector<std::string> values;
  if (!statement.ok()) return values;
  const Param params[] = {param};
  if (std::string_view(sql).find('?') != std::string_view::npos) {
    EXPECT_TRUE(statement.value().Bind(params).ok());
  }
  for (Result<bool> row = statement.value().Step(); row.ok() && row.value();
       row = statement.value().Step()) {
    values.emplace_back(statement.value().ColumnText(0));
  }
  return values;
}

// Risk levels of the user's rows, oldest first.
std::vector<std::string> Levels(const RiskdProcess& riskd, const std::string& user_id) {
  return Column(riskd.Path("data/local.db"),
                "SELECT risk_level FROM users WHERE user_id = ? ORDER BY rowid", user_id);
}

bool WaitForLevels(const RiskdProcess& riskd, const std::string& user_id,
                   const std::vector<std::string>& levels) {
  return WaitUntil([&] { return Levels(riskd, user_id) == levels; }, seconds(90));
}

TEST(StoreE2E, StartUpCreatesTheTableAndItsIndex) {
  RiskdProcess riskd;
  const std::vector<std::string> schema = {"table positions", "table users",
                                           "index users_user_id"};
  const auto made = [&] {
    return Column(riskd.Path("data/local.db"),
                  "SELECT type || ' ' || name FROM sqlite_master ORDER BY type DESC, name");
  };
  EXPECT_TRUE(WaitUntil([&] { return made() == schema; }, seconds(30))) << Diagnostics(riskd);
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  EXPECT_EQ(riskd.EventsLog().find("\"level\":\"error\""), std::string::npos) << riskd.EventsLog();
}

// The store cannot be opened until ./data exists, then it lacks the table
// the start-up step could not make: both hold the events, and the writer
// makes the table itself once the file opens, so nothing is lost and no
// restart is needed.
TEST(StoreE2E, MissingDataDirHoldsEventsUntilItExistsThenMakesTheTable) {
  RiskdProcess::Options options;
  options.make_data_dir = false;
  RiskdProcess riskd(options);
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  EXPECT_TRUE(
      riskd.WaitForLog(R"("level":"error","msg":"There was an issue creating the users table.")"))
      << riskd.EventsLog();

  const std::string user = FreshId("nodir");
  SendEvent(user, 1, "2020-03-01");
  SendEvent(user, 2, "2020-03-02");
  EXPECT_TRUE(riskd.WaitForLog("Error was: unable to open database file: no such file or directory",
                               seconds(90)))
      << Diagnostics(riskd);
  EXPECT_TRUE(riskd.WaitForLog("\"msg\":\"Unable to write to the store. Events held: "))
      << Diagnostics(riskd);

  ASSERT_EQ(::mkdir(riskd.Path("data").c_str(), 0755), 0);
  EXPECT_TRUE(WaitForLevels(riskd, user, {"2"})) << Diagnostics(riskd);
  // A group's records are written once it has committed: a moment after
  // its rows show.
  EXPECT_TRUE(riskd.WaitForLog("User " + user + " exists in the database. Updating."));
  const std::string log = riskd.EventsLog();
  EXPECT_EQ(Count(log, "User " + user + " does not exist in the database. Inserting."), 1u) << log;
  EXPECT_EQ(Count(log, "User " + user + " exists in the database. Updating."), 1u) << log;
  EXPECT_EQ(log.find("Unable to insert user risk level."), std::string::npos) << log;
}

// A write that meets the lock past the busy timeout is held, not dropped:
// it is applied once the lock is gone, before the event sent after it.
TEST(StoreE2E, LockedFileHoldsTheEventPastTheBusyTimeoutAndAppliesItInOrder) {
  RiskdProcess riskd;
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  const std::string user = FreshId("locked");
  SendEvent(user, 1, "2020-03-01");
  ASSERT_TRUE(WaitForLevels(riskd, user, {"1"})) << Diagnostics(riskd);
  ASSERT_TRUE(riskd.WaitForQuietLog());

  {
    Result<Connection> holder = OpenFile(riskd.Path("data/local.db"));
    ASSERT_TRUE(holder.ok()) << holder.status().text();
    ASSERT_TRUE(holder.value().Exec("BEGIN IMMEDIATE").ok());
    SendEvent(user, 2, "2020-03-02");
    EXPECT_TRUE(
        riskd.WaitForLog("\"msg\":\"Unable to write to the store. Events held: 1. "
                         "Trying again in ",
                         seconds(90)))
        << Diagnostics(riskd);
    EXPECT_TRUE(riskd.WaitForLog("Error was: database is locked")) << Diagnostics(riskd);
    EXPECT_TRUE(holder.value().Exec("ROLLBACK").ok());
  }
  SendEvent(user, 3, "2020-03-03");
  EXPECT_TRUE(WaitForLevels(riskd, user, {"3"})) << Diagnostics(riskd);
  ASSERT_TRUE(riskd.WaitForQuietLog());
  const std::string log = riskd.EventsLog();
  EXPECT_EQ(Count(log, "User " + user + " exists in the database. Updating."), 2u) << log;
  EXPECT_EQ(log.find("Unable to update user risk level."), std::string::npos) << log;
  EXPECT_NE(log.find("Message received: {" + user + " 2 2020-03-02}"), std::string::npos) << log;
}

TEST(StoreE2E, FileWithSeveralRowsForOneUserKeepsThemAndUpdatesThemAll) {
  RiskdProcess::Options options;
  options.start = false;
  RiskdProcess riskd(options);
  const std::string user = FreshId("dup");
  {
    Result<Connection> file =
        OpenFile(riskd.Path("data/local.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(file.ok()) << file.status().text();
    ASSERT_TRUE(file.value().Exec(database::kCreateUsersTable).ok());
    Result<Statement> insert = Statement::Prepare(file.value().get(), database::kInsertUser);
    ASSERT_TRUE(insert.ok());
    for (int64_t level : {1, 2, 3}) {
      const std::string added = "2020-01-0" + std::to_string(level);
      const Param params[] = {user, added, added, level};
      ASSERT_TRUE(insert.value().Bind(params).ok());
      ASSERT_TRUE(insert.value().Run().ok());
      insert.value().Reset();
    }
  }
  riskd.Start();
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  SendEvent(user, 9, "2020-03-01");
  EXPECT_TRUE(WaitForLevels(riskd, user, {"9", "9", "9"})) << Diagnostics(riskd);
  EXPECT_EQ(Column(riskd.Path("data/local.db"),
                   "SELECT first_added FROM users WHERE user_id = ? ORDER BY rowid", user),
            (std::vector<std::string>{"2020-01-01", "2020-01-02", "2020-01-03"}));
  EXPECT_TRUE(riskd.WaitForLog("User " + user + " exists in the database. Updating."));
}

}  // namespace
}  // namespace riskd::testing
