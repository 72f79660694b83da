// riskd with its store in SQLite's write-ahead log (sqlite_journal_mode:
// wal), whole process against the real broker: it ingests a burst while
// answering for those users over HTTP, a restart finds every row, and a
// restart without the key brings the file back to the rollback journal, one
// file, every row intact. Values it cannot use end it at start-up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <csignal>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "internal/database/sqlite/connection.h"
#include "internal/database/sqlite/statement.h"
#include "tests/support/files.h"
#include "tests/support/raw_http.h"
#include "tests/support/riskd_process.h"
#include "tests/support/store_rows.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_producer.h"
#include "tests/support/wait_until.h"

namespace riskd::testing {
namespace {

using std::chrono::seconds;

constexpr seconds kExitWait{25};
constexpr char kWalSetting[] = "sqlite_journal_mode: wal\n";
constexpr char kNowWal[] =
    "The store ./data/local.db now uses SQLite's write-ahead log (sqlite_journal_mode: wal).";
constexpr char kBackToOneFile[] =
    "The store ./data/local.db was left in SQLite's write-ahead log by an earlier run; it is back "
    "in the rollback journal, one file.";

// Events "<prefix>-0" .. "<prefix>-<n-1>" at level i % 10, each keyed by
// its id.
void SendEvents(const std::string& prefix, int count) {
  TestProducer producer;
  for (int i = 0; i < count; ++i) {
    const std::string id = prefix + "-" + std::to_string(i);
    producer.Send(R"({"user_id":")" + id + R"(","risk_level":)" + std::to_string(i % 10) + "}",
                  id);
  }
  producer.Flush(120000);
}

// What PRAGMA journal_mode says of the file, read as riskd's own
// connections would see it.
std::string JournalModeOf(const std::string& db_path) {
  Result<database::Connection> connection =
      database::Connection::Open(db_path, SQLITE_OPEN_READONLY);
  if (!connection.ok()) return connection.status().text();
  Result<database::Statement> pragma =
      database::Statement::Prepare(connection.value().get(), "PRAGMA journal_mode");
  if (!pragma.ok()) return pragma.status().text();
  Result<bool> row = pragma.value().Step();
  if (!row.ok()) return row.status().text();
  return std::string(pragma.value().ColumnText(0));
}

// Users of `prefix` with one row each at the level their event carried.
std::optional<int64_t> StoredAsSent(const RiskdProcess& riskd, const std::string& prefix) {
  return QueryInteger(riskd.Path("data/local.db"),
                      "SELECT count(*) FROM (SELECT user_id, count(*) AS n, min(risk_level) AS l "
                      "FROM users WHERE substr(user_id, 1, length(?1)) = ?1 GROUP BY user_id) "
                      "WHERE n = 1 AND l = CAST(substr(user_id, length(?1) + 1) AS INTEGER) % 10",
                      prefix + "-");
}

void StopInOrder(RiskdProcess& riskd) {
  riskd.process().Signal(SIGTERM);
  EXPECT_EQ(riskd.process().Wait(kExitWait), 0) << Diagnostics(riskd);
}

// Answers for random users of the burst on one keep-alive connection until
// `done`: each must be the stored record or, before its event is in, the
// default one. Returns how many found a stored record.
int QueryUntil(const std::string& prefix, int users, const std::atomic<bool>& done,
               int& answers) {
  RawHttpConnection connection;
  EXPECT_TRUE(connection.connected());
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pick(0, users - 1);
  int stored = 0;
  while (!done.load() && !::testing::Test::HasFailure()) {
    const int i = pick(random);
    const std::string id = prefix + "-" + std::to_string(i);
    if (!connection.Send(GetRequest("/risk/score/" + id))) {
      ADD_FAILURE() << "request refused";
      break;
    }
    const std::optional<HttpAnswer> answer = connection.ReadAnswer();
    if (!answer || answer->status != 200) {
      ADD_FAILURE() << "no answer or not 200 for " << id
                    << (answer ? ": " + answer->head + answer->body : std::string());
      break;
    }
    ++answers;
    if (answer->body == DefaultRecord(id)) continue;
    EXPECT_NE(answer->body.find("\"risk_level\":" + std::to_string(i % 10) + "}"),
              std::string::npos)
        << answer->body;
    ++stored;
  }
  return stored;
}

TEST(WalE2E, IngestsWhileAnsweringRestartsAndGoesBackToOneFileWithEveryRow) {
  constexpr int kEvents = 40000;
  RiskdProcess::Options options;
  options.config_yaml = RiskdProcess::DefaultConfig() + kWalSetting;
  RiskdProcess riskd(options);
  const std::string db = riskd.Path("data/local.db");
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  EXPECT_TRUE(riskd.WaitForLog(kNowWal)) << Diagnostics(riskd);
  EXPECT_EQ(JournalModeOf(db), "wal");
  const std::string prefix = FreshId("wal");

  // Queries run from the first event on until every row is in.
  std::atomic<bool> all_stored{false};
  int answers = 0;
  int found = 0;
  std::thread querying([&] { found = QueryUntil(prefix, kEvents, all_stored, answers); });
  SendEvents(prefix, kEvents);
  const bool stored =
      WaitUntil([&] { return StoredAsSent(riskd, prefix) == kEvents; }, seconds(240));
  all_stored = true;
  querying.join();
  ASSERT_TRUE(stored) << StoredAsSent(riskd, prefix).value_or(-1) << " of " << kEvents
                      << Diagnostics(riskd);
  std::fprintf(stderr, "answers during the ingest: %d, %d of them a stored record\n", answers,
               found);
  EXPECT_GT(found, 0) << "no answer saw a stored record while the ingest ran";
  EXPECT_TRUE(PathExists(db + "-wal"));
  StopInOrder(riskd);

  // Again with the key: the file is in WAL already, so nothing is said.
  riskd.Start();
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  EXPECT_EQ(JournalModeOf(db), "wal");
  EXPECT_EQ(StoredAsSent(riskd, prefix), kEvents);
  RawHttpConnection connection;
  const std::string last = prefix + "-" + std::to_string(kEvents - 1);
  ASSERT_TRUE(connection.Send(GetRequest("/risk/score/" + last)));
  const std::optional<HttpAnswer> answer = connection.ReadAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->body.find("\"risk_level\":" + std::to_string((kEvents - 1) % 10) + "}"),
            std::string::npos)
      << answer->body;
  StopInOrder(riskd);
  EXPECT_EQ(Count(riskd.EventsLog(), kNowWal), 1u);

  // Without the key: back to one file.
  WriteFile(riskd.Path("config/config.yaml"), RiskdProcess::DefaultConfig());
  riskd.Start();
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  EXPECT_TRUE(riskd.WaitForLog(kBackToOneFile)) << Diagnostics(riskd);
  EXPECT_EQ(JournalModeOf(db), "delete");
  EXPECT_FALSE(PathExists(db + "-wal"));
  EXPECT_FALSE(PathExists(db + "-shm"));
  EXPECT_EQ(StoredAsSent(riskd, prefix), kEvents);
  EXPECT_EQ(IntegrityCheck(db), "ok");
  StopInOrder(riskd);
  EXPECT_EQ(Count(riskd.EventsLog(), kBackToOneFile), 1u);
  EXPECT_FALSE(PathExists(db + "-wal"));
}

// Going back needs the file to itself. While another process has it open
// riskd runs the whole time in WAL, says so, and stores events as ever;
// once that process is gone a restart goes back, every row intact.
TEST(WalE2E, FileAnotherProcessHoldsOpenStaysInWalForTheRunWithAWarning) {
  RiskdProcess::Options options;
  options.start = false;
  RiskdProcess riskd(options);
  const std::string db = riskd.Path("data/local.db");
  ExecSql(db, "PRAGMA journal_mode = WAL");
  ProcessOptions hold;
  hold.argv = {"sqlite3", db};
  hold.stdin_text = "SELECT count(*) FROM sqlite_master;\n.shell sleep 15\n";
  Subprocess holder(hold);
  ASSERT_TRUE(WaitUntil([&] { return PathExists(db + "-shm"); }, seconds(5))) << holder.Stderr();

  riskd.Start();
  EXPECT_TRUE(riskd.WaitForLog(
      "\"level\":\"warning\",\"msg\":\"The store ./data/local.db stays in SQLite's write-ahead "
      "log (-wal and -shm files beside it) for this run: it could not go back to the rollback "
      "journal: database is locked. Another process may have it open.\""))
      << Diagnostics(riskd);
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  const std::string prefix = FreshId("held");
  SendEvents(prefix, 3);
  EXPECT_TRUE(WaitUntil([&] { return StoredAsSent(riskd, prefix) == 3; }, seconds(90)))
      << Diagnostics(riskd);
  EXPECT_EQ(JournalModeOf(db), "wal");
  StopInOrder(riskd);
  holder.Kill();

  riskd.Start();
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  EXPECT_TRUE(riskd.WaitForLog(kBackToOneFile)) << Diagnostics(riskd);
  EXPECT_EQ(JournalModeOf(db), "delete");
  EXPECT_FALSE(PathExists(db + "-wal"));
  EXPECT_EQ(StoredAsSent(riskd, prefix), 3);
  StopInOrder(riskd);
}

// Like a bad http_address: status 1 and a fatal record saying what is wrong.
TEST(WalE2E, JournalModeRiskdCannotUseEndsItAtStartUp) {
  struct Case {
    const char* setting;
    bool make_data_dir;
    const char* fatal;
  };
  const Case cases[] = {
      {"sqlite_journal_mode: truncate\n", true,
       "sqlite_journal_mode truncate: not a journal mode riskd uses (delete, the default, or wal)"},
      // With ./data missing riskd would otherwise start in the rollback
      // journal once the directory appears, unawares.
      {kWalSetting, false,
       "sqlite_journal_mode wal: ./data/local.db cannot be opened: unable to open database file: "
       "no such file or directory"},
  };
  for (const Case& c : cases) {
    RiskdProcess::Options options;
    options.config_yaml = RiskdProcess::DefaultConfig() + c.setting;
    options.make_data_dir = c.make_data_dir;
    RiskdProcess riskd(options);
    EXPECT_EQ(riskd.process().Wait(seconds(30)), 1) << c.setting << Diagnostics(riskd);
    const std::string log = riskd.EventsLog();
    EXPECT_NE(log.find("\"level\":\"fatal\",\"msg\":\"" + std::string(c.fatal) + "\""),
              std::string::npos)
        << c.setting << log;
    EXPECT_FALSE(PathExists(riskd.Path("data/local.db")));
  }
}

// A shared store never opens ./data, so the key is not even read: one
// configuration may serve both kinds of instance.
TEST(WalE2E, WithASharedStoreTheKeyIsNotRead) {
  RiskdProcess::Options options;
  options.config_yaml = RiskdProcess::DefaultConfig() +
                        "database_url: \"postgresql://riskd@127.0.0.1:1/risk\"\n" +
                        "sqlite_journal_mode: truncate\n";
  RiskdProcess riskd(options);
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  EXPECT_EQ(riskd.EventsLog().find("sqlite_journal_mode"), std::string::npos) << riskd.EventsLog();
  EXPECT_FALSE(PathExists(riskd.Path("data/local.db")));
  StopInOrder(riskd);
}

}  // namespace
}  // namespace riskd::testing
