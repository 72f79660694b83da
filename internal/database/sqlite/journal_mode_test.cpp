// The store's journal mode: what sqlite_journal_mode accepts, the switch
// into and out of WAL, and what a store in WAL sets and does differently
// (synchronous FULL; reads that never wait for the writer's COMMIT).
#include "internal/database/sqlite/journal_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/database/sqlite/open_store_connection.h"
#include "internal/database/sqlite/statement.h"
#include "tests/support/store_fixture.h"
#include "internal/database/sqlite/wal_checkpoint.h"
#include "tests/support/files.h"

namespace riskd::database {
namespace {

using ::testing::ElementsAre;

TEST(ParseJournalMode, AcceptsNoValueDeleteAndWalAndNamesTheKeyOtherwise) {
  struct Case {
    const char* text;
    std::optional<JournalMode> mode;  // nullopt: refused
  };
  const Case cases[] = {
      {"", JournalMode::kRollback},
      {"delete", JournalMode::kRollback},
      {"DELETE", JournalMode::kRollback},
      {"wal", JournalMode::kWal},
      {"WAL", JournalMode::kWal},
      {"Wal", JournalMode::kWal},
      // SQLite's other modes are not ours to offer: truncate and persist
      // leave a journal file behind, memory and off give up durability.
      {"truncate", std::nullopt},
      {"persist", std::nullopt},
      {"memory", std::nullopt},
      {"off", std::nullopt},
      {"wal2", std::nullopt},
      {" wal", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<JournalMode> mode = ParseJournalMode(c.text);
    if (c.mode) {
      ASSERT_TRUE(mode.ok()) << c.text << ": " << mode.status().text();
      EXPECT_EQ(mode.value(), *c.mode) << c.text;
    } else {
      ASSERT_FALSE(mode.ok()) << c.text;
      EXPECT_EQ(mode.status().text(), "sqlite_journal_mode " + std::string(c.text) +
                                          ": not a journal mode riskd uses (delete, the default, "
                                          "or wal)");
    }
  }
}

class JournalSwitch : public ::testing::Test {
 protected:
  Connection Open() {
    Result<Connection> opened = OpenStoreConnection(path_);
    EXPECT_TRUE(opened.ok()) << opened.status().text();
    return std::move(opened.value());
  }

  testing::TempDir dir_;
  const std::string path_ = dir_ / "local.db";
};

// Into WAL and back on one connection each time, as start-up does: the
// rows stay, the file says which mode it is in to every connection opened
// later, and going back leaves one file.
TEST_F(JournalSwitch, IntoWalAndBackKeepsTheRowsAndLeavesOneFile) {
  {
    Connection c = Open();
    ASSERT_TRUE(c.Exec("CREATE TABLE users (user_id TEXT); INSERT INTO users VALUES ('u1')").ok());
    EXPECT_EQ(SwitchJournalMode(c, JournalMode::kWal).value(), true);
    EXPECT_EQ(SwitchJournalMode(c, JournalMode::kWal).value(), false);
    ASSERT_TRUE(c.Exec("INSERT INTO users VALUES ('u2')").ok());
  }
  {
    Connection c = Open();
    EXPECT_EQ(ReadJournalMode(c).value(), "wal");
    ASSERT_TRUE(c.Exec("INSERT INTO users VALUES ('u3')").ok());
    EXPECT_TRUE(testing::PathExists(path_ + "-wal"));
    EXPECT_EQ(SwitchJournalMode(c, JournalMode::kRollback).value(), true);
    EXPECT_EQ(SwitchJournalMode(c, JournalMode::kRollback).value(), false);
  }
  EXPECT_FALSE(testing::PathExists(path_ + "-wal"));
  EXPECT_FALSE(testing::PathExists(path_ + "-shm"));
  Connection c = Open();
  EXPECT_EQ(ReadJournalMode(c).value(), "delete");
  EXPECT_EQ(Scalar(c, "SELECT group_concat(user_id) FROM users"), "u1,u2,u3");
}

// A durable COMMIT in WAL needs the log synced at each commit, which
// NORMAL does not do there; with the rollback journal NORMAL does it.
TEST_F(JournalSwitch, ConnectionsOfAFileInWalSyncEveryCommit) {
  {
    Connection c = Open();
    EXPECT_EQ(Scalar(c, "PRAGMA synchronous"), "1");  // NORMAL
    ASSERT_TRUE(SwitchJournalMode(c, JournalMode::kWal).ok());
  }
  Connection c = Open();
  EXPECT_EQ(Scalar(c, "PRAGMA synchronous"), "2");  // FULL
  EXPECT_EQ(Scalar(c, "PRAGMA locking_mode"), "normal");
}

// Going back needs the file to itself; refused, the file stays in WAL and
// whole, and the switch succeeds once the other connection is gone.
TEST_F(JournalSwitch, LeavingWalWhileAnotherConnectionHasTheFileOpenIsRefused) {
  {
    Connection c = Open();
    ASSERT_TRUE(c.Exec("CREATE TABLE users (user_id TEXT); INSERT INTO users VALUES ('u1')").ok());
    ASSERT_TRUE(SwitchJournalMode(c, JournalMode::kWal).ok());
  }
  std::optional<Connection> other = Open();
  EXPECT_EQ(Scalar(*other, "SELECT count(*) FROM users"), "1");
  Connection c = Open();
  ASSERT_TRUE(c.SetBusyTimeout(0).ok());
  const Result<bool> refused = SwitchJournalMode(c, JournalMode::kRollback);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().text(), "database is locked");
  EXPECT_EQ(ReadJournalMode(c).value(), "wal");

  other.reset();
  EXPECT_EQ(SwitchJournalMode(c, JournalMode::kRollback).value(), true);
  EXPECT_EQ(Scalar(c, "SELECT count(*) FROM users"), "1");
}

// The writer's checkpoints in WAL (wal_checkpoint.h), in place of SQLite's:
// the log still starts over from its beginning once no reader needs it.
// That they wait a moment for a reader of an older snapshot, where SQLite's
// would not, shows only under load (bench/store/commit_lock_bench "random
// wal"): a test of it would hang on the scheduler's timing.
class WalLog : public JournalSwitch {
 protected:
  void SetUp() override {
    Connection c = Open();
    ASSERT_TRUE(SwitchJournalMode(c, JournalMode::kWal).ok());
    ASSERT_TRUE(c.Exec("CREATE TABLE t (b BLOB)").ok());
  }

  // Pages in the log: its size in frames, which only a COMMIT after a
  // checkpoint that copied the whole log brings back to its start.
  static int PagesInLog(Connection& c) {
    int pages = -1;
    int copied = -1;
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(c.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &pages,
                                        &copied),
              SQLITE_OK);
    return pages;
  }

  // One COMMIT of about `pages` pages.
  static void Commit(Connection& writer, int pages) {
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(pages) + ") INSERT INTO t SELECT randomblob(3500) FROM n";
    ASSERT_TRUE(writer.Exec(sql.c_str()).ok());
  }

  static void BeginSnapshot(Connection& reader) {
    ASSERT_TRUE(reader.Exec("BEGIN").ok());
    ASSERT_TRUE(reader.Exec("SELECT count(*) FROM t").ok());
  }
};

TEST_F(WalLog, PastTheRestartMarkTheLogStartsOverOnceNoReaderNeedsIt) {
  Connection writer = Open();
  Connection reader = Open();
  BeginSnapshot(reader);
  Commit(writer, kWalRestartPages + 500);
  // The reader's snapshot needs the log: the writer waited for it a moment,
  // then went on.
  ASSERT_GE(PagesInLog(writer), kWalRestartPages);
  ASSERT_TRUE(reader.Exec("COMMIT").ok());
  Commit(writer, 1);
  Commit(writer, 1);
  EXPECT_LT(PagesInLog(writer), 10);
}

// SQLite answers a switch it cannot make with the mode it kept, not with an
// error; an in-memory database is one it always refuses.
TEST(JournalSwitchRefused, ModeSqliteKeptIsAnErrorNotASilentFallback) {
  Result<Connection> memory = OpenStoreConnection("file:journal_switch?mode=memory");
  ASSERT_TRUE(memory.ok()) << memory.status().text();
  const Result<bool> switched = SwitchJournalMode(memory.value(), JournalMode::kWal);
  ASSERT_FALSE(switched.ok());
  EXPECT_EQ(switched.status().text(), "SQLite kept journal mode memory when asked for wal");
}

// The store as riskd runs it on a file in WAL: events go in and read back
// as with the rollback journal, and the writer's connection syncs every
// commit.
class StoreInWal : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    Result<Connection> start_up = OpenStoreConnection(kDatabasePath);
    ASSERT_TRUE(start_up.ok()) << start_up.status().text();
    ASSERT_EQ(SwitchJournalMode(start_up.value(), JournalMode::kWal).value(), true);
    OpenStore();
    TakeRecords();
  }
};

TEST_F(StoreInWal, WritersConnectionSyncsEveryCommit) {
  Apply({Event("u", 1, "2020-03-01"), Event("v", 2, "2020-03-01")});
  Connection& writer = *writer_->connection().Get().value();
  EXPECT_EQ(Scalar(writer, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Scalar(writer, "PRAGMA synchronous"), "2");  // FULL
  EXPECT_EQ(reads_->GetUser("v").value().RiskLevel, 2);
  EXPECT_TRUE(testing::PathExists("data/local.db-wal"));
}

// In WAL the locked read transaction of an I/O thread's turn pins a
// snapshot instead of keeping the writer out: a COMMIT goes through while
// it is open, the turn's reads still see the state it began with, and the
// next one sees the commit.
TEST_F(StoreInWal, LockedReadTransactionPinsItsStateWithoutStoppingTheWriter) {
  Apply({Event("u", 1, "2020-03-01")});
  ASSERT_TRUE(reads_->BeginLockedReadTransaction());
  SideExec("UPDATE users SET risk_level = 2 WHERE user_id = 'u'");
  EXPECT_EQ(reads_->GetUser("u").value().RiskLevel, 1);
  reads_->EndReadTransaction();
  EXPECT_EQ(reads_->GetUser("u").value().RiskLevel, 2);

  // The writer's own COMMIT too, and a second turn's lock is granted while
  // the writer's transaction is open.
  ASSERT_TRUE(reads_->BeginLockedReadTransaction());
  Apply({Event("u", 3, "2020-03-02"), Event("w", 4, "2020-03-02")});
  EXPECT_FALSE(reads_->CheckIfUserExists("w"));
  reads_->EndReadTransaction();
  EXPECT_EQ(reads_->GetUser("w").value().RiskLevel, 4);
  SideExec("BEGIN IMMEDIATE");
  EXPECT_TRUE(reads_->BeginLockedReadTransaction()) << "a writer's open transaction kept it out";
  reads_->EndReadTransaction();
  SideExec("COMMIT");
  EXPECT_THAT(TakeRecords(), ElementsAre(Info(Inserting("u")), Info(Updating("u")),
                                         Info(Inserting("w"))));
}

}  // namespace
}  // namespace riskd::database
