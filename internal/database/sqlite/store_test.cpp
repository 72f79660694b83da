// The store seen from its callers: events applied alone, reads, what is
// stored and logged, and the failures of a missing directory or a lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/sqlite/queries.h"
#include "tests/support/store_fixture.h"

namespace riskd::database {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Store : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    OpenStore();
    TakeRecords();
  }
};

TEST_F(Store, SchemaIsCreatedWithTheIndexAndTheExactStatement) {
  Result<Statement> s = Statement::Prepare(
      Side().get(), "SELECT type, name, sql FROM sqlite_master ORDER BY type DESC, name");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.value().Step().value());
  EXPECT_EQ(s.value().ColumnText(1), "positions");
  EXPECT_EQ(s.value().ColumnText(2),
            "CREATE TABLE positions (kafka_partition INTEGER PRIMARY KEY, next_offset INTEGER NOT "
            "NULL)");
  ASSERT_TRUE(s.value().Step().value());
  EXPECT_EQ(s.value().ColumnText(0), "table");
  // SQLite keeps the statement's text without "IF NOT EXISTS" and the tail.
  EXPECT_EQ(s.value().ColumnText(2),
            "CREATE TABLE users (\n\t\t    user_id TEXT NOT NULL, \n\t\t    first_added DATETIME "
            "NOT NULL, \n\t\t    last_update DATETIME NOT NULL, \n\t\t    risk_level INT NOT "
            "NULL\n\t\t)");
  ASSERT_TRUE(s.value().Step().value());
  EXPECT_EQ(s.value().ColumnText(0), "index");
  EXPECT_EQ(s.value().ColumnText(1), "users_user_id");
  EXPECT_FALSE(s.value().Step().value());
}

// The writer's connection never spills dirty pages before COMMIT, also once
// it was opened again after a failure; other connections keep SQLite's
// default (a spill threshold, not 0).
TEST_F(Store, OnlyTheWritersConnectionKeepsDirtyPagesAlsoAfterReconnecting) {
  const auto spill = [](Connection& connection) {
    Result<Statement> pragma = Statement::Prepare(connection.get(), "PRAGMA cache_spill");
    EXPECT_TRUE(pragma.ok() && pragma.value().Step().value());
    return pragma.value().ColumnInt64(0);
  };
  Apply({Event("u", 1, "2020-03-01")});
  EXPECT_EQ(spill(*writer_->connection().Get().value()), 0);
  writer_->engine().PrepareRetry(Status::Error("database is locked", FailureScope::kShared));
  EXPECT_EQ(writer_->connection().IfOpen(), nullptr);
  EXPECT_EQ(spill(*writer_->connection().Get().value()), 0);
  EXPECT_NE(spill(Side()), 0);
}

// Each step applies one event for "u1" and shows what it leaves behind.
TEST_F(Store, FirstEventInsertsLaterEventsUpdateWhateverTheirTimestamp) {
  struct Step {
    int64_t level;
    const char* timestamp;
    std::string record;
    const char* first_added;
    const char* last_update;
  };
  const Step steps[] = {
      {5, "2020-03-01T12:00:00Z", Inserting("u1"), "2020-03-01T12:00:00Z", "2020-03-01T12:00:00Z"},
      {7, "2020-03-02 08:30", Updating("u1"), "2020-03-01T12:00:00Z", "2020-03-02T08:30:00Z"},
      // Older than what is stored: still replaces.
      {3, "2019-01-01", Updating("u1"), "2020-03-01T12:00:00Z", "2019-01-01T00:00:00Z"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.timestamp);
    Apply({Event("u1", step.level, step.timestamp)});
    EXPECT_THAT(TakeRecords(), ElementsAre(Info(step.record)));
    EXPECT_THAT(taken_funcs_, ElementsAre("riskd/internal/database.InsertRiskLevel"));
    EXPECT_TRUE(reads_->CheckIfUserExists("u1"));
    Result<structs::User> user = reads_->GetUser("u1");
    ASSERT_TRUE(user.ok()) << user.status().text();
    EXPECT_EQ(user.value().UserID, "u1");
    EXPECT_EQ(user.value().FirstAdded, step.first_added);
    EXPECT_EQ(user.value().LastUpdate, step.last_update);
    EXPECT_EQ(user.value().RiskLevel, step.level);
    EXPECT_EQ(Rows("u1").size(), 1u);
  }
  EXPECT_EQ(Rows("u1")[0].first_added, "2020-03-01T12:00:00Z");  // stored as it came
}

TEST_F(Store, IdsAreMatchedByteForByteAndNeverEnterTheStatementText) {
  const std::vector<std::string> ids = {"o'brien",    "a;b",    "x'); DROP TABLE users; --",
                                        "say \"hi\"", "alice",  "Alice",
                                        " alice",     "alice ", "",
                                        "%",          "_"};
  for (size_t i = 0; i < ids.size(); ++i) {
    Apply({Event(ids[i], static_cast<int64_t>(i), "2020-03-01")});
  }
  EXPECT_EQ(RowCount(), static_cast<int64_t>(ids.size()));
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE("id: [" + ids[i] + "]");
    EXPECT_TRUE(reads_->CheckIfUserExists(ids[i]));
    Result<structs::User> user = reads_->GetUser(ids[i]);
    ASSERT_TRUE(user.ok()) << user.status().text();
    EXPECT_EQ(user.value().UserID, ids[i]);
    EXPECT_EQ(user.value().RiskLevel, static_cast<int64_t>(i));
  }
  EXPECT_FALSE(reads_->CheckIfUserExists("ALICE"));
  EXPECT_FALSE(reads_->CheckIfUserExists("o''brien"));
}

TEST_F(Store, EmptyIdAndTimestampAreStoredAsEmptyTexts) {
  Apply({Event("", 1, "")});
  const std::vector<StoredRow> rows = Rows("");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first_added_type, "text");
  EXPECT_EQ(rows[0].first_added, "");
  Result<structs::User> user = reads_->GetUser("");
  ASSERT_TRUE(user.ok()) << user.status().text();
  EXPECT_EQ(user.value().FirstAdded, "0001-01-01T00:00:00Z");
  EXPECT_EQ(user.value().LastUpdate, "0001-01-01T00:00:00Z");
}

// A timestamp text goes in unparsed; SQLite's NUMERIC affinity decides how it
// is stored, and the read-back rule how it comes out.
TEST_F(Store, TimestampsAreStoredByAffinityAndReadBackByTheRule) {
  struct Case {
    const char* timestamp;
    const char* stored_as;
    const char* returned;
  };
  const Case cases[] = {
      {"1583064000", "integer", "2020-03-01T12:00:00Z"},
      {"1583064000000", "integer", "2020-03-01T12:00:00Z"},
      {"1000000000000", "integer", "33658-09-27T01:46:40Z"},
      {"1000000000001", "integer", "2001-09-09T01:46:40.001Z"},
      {"1583064000.5", "real", "1.5830640005e+09"},
      {"2020-03-01T12:00:00.000Z", "text", "2020-03-01T12:00:00Z"},
      {"2020-03-01 14:30:15.250+02:00", "text", "2020-03-01T14:30:15.25+02:00"},
      {"2020-03-01T12:00:00z", "text", "0001-01-01T00:00:00Z"},
      {"01/03/2020", "text", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timestamp);
    Apply({Event(c.timestamp, 1, c.timestamp)});
    const std::vector<StoredRow> rows = Rows(c.timestamp);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first_added_type, c.stored_as);
    EXPECT_EQ(rows[0].last_update_type, c.stored_as);
    Result<structs::User> user = reads_->GetUser(c.timestamp);
    ASSERT_TRUE(user.ok()) << user.status().text();
    EXPECT_EQ(user.value().FirstAdded, c.returned);
    EXPECT_EQ(user.value().LastUpdate, c.returned);
  }
}

TEST_F(Store, UnknownUserIsNoRowsAndLogged) {
  EXPECT_FALSE(reads_->CheckIfUserExists("nobody"));
  Result<structs::User> user = reads_->GetUser("nobody");
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.status().text(), "sql: no rows in result set");
  EXPECT_THAT(TakeRecords(),
              ElementsAre(Error("There was an error while parsing the returned user result: "
                                "sql: no rows in result set")));
}

TEST_F(Store, ValuesThatCannotBeReadFailTheReadWithTheColumnNamed) {
  SideExec("INSERT INTO users VALUES ('lvl', '2020-03-01', '2020-03-01', 'high')");
  Result<structs::User> user = reads_->GetUser("lvl");
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.status().text(),
            "sql: Scan error on column index 3, name \"risk_level\": converting \"high\" to "
            "int64: invalid syntax");
  EXPECT_THAT(TakeRecords(),
              ElementsAre(Error("There was an error while parsing the returned user result: " +
                                user.status().text())));
}

// A file written before ids were applied in order can hold several rows for
// one user. They are all kept, all updated, and the earliest is the one read.
class FileWithSeveralRowsForOneUser : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    SideExec(kCreateUsersTable);
    SideExec(
        "INSERT INTO users VALUES ('other', 'x', 'x', 0);"
        "INSERT INTO users VALUES ('dup', '2020-01-01', '2020-01-01', 1);"
        "INSERT INTO users VALUES ('zzz', 'x', 'x', 0);"
        "INSERT INTO users VALUES ('dup', '2019-06-01', '2020-02-01', 2);"
        "INSERT INTO users VALUES ('dup', '2021-01-01', '2021-01-01', 3);");
    OpenStore();  // indexes the rows already there
    TakeRecords();
  }
};

TEST_F(FileWithSeveralRowsForOneUser, ExistsReadsTheEarliestAndUpdatesAll) {
  EXPECT_TRUE(reads_->CheckIfUserExists("dup"));
  Result<structs::User> user = reads_->GetUser("dup");
  ASSERT_TRUE(user.ok()) << user.status().text();
  EXPECT_EQ(user.value().FirstAdded, "2020-01-01T00:00:00Z");
  EXPECT_EQ(user.value().RiskLevel, 1);

  Apply({Event("dup", 9, "2022-05-05")});
  EXPECT_THAT(TakeRecords(), ElementsAre(Info(Updating("dup"))));
  const std::vector<StoredRow> rows = Rows("dup");
  ASSERT_EQ(rows.size(), 3u);
  const char* first_added[] = {"2020-01-01", "2019-06-01", "2021-01-01"};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].first_added, first_added[i]);
    EXPECT_EQ(rows[i].last_update, "2022-05-05");
    EXPECT_EQ(rows[i].risk_level, 9);
  }
  EXPECT_EQ(reads_->GetUser("dup").value().FirstAdded, "2020-01-01T00:00:00Z");
  EXPECT_EQ(RowCount(), 5);
}

// In a group the UPDATE itself tells whether the user has rows: it still
// updates every row of the user and says so once, and a user without rows
// is inserted once, then updated by its next event of the group.
TEST_F(FileWithSeveralRowsForOneUser, GroupUpdatesAllRowsAndInsertsOnlyTheNewUser) {
  Apply({Event("dup", 9, "2022-05-05", 1), Event("new", 4, "2022-05-05", 2),
         Event("dup", 7, "2022-06-06", 3), Event("new", 5, "2022-06-06", 4)});
  EXPECT_THAT(TakeRecords(), ElementsAre(Info(Updating("dup")), Info(Inserting("new")),
                                         Info(Updating("dup")), Info(Updating("new"))));
  EXPECT_THAT(outcomes_, ElementsAre(1, 2, 3, 4));
  const std::vector<StoredRow> rows = Rows("dup");
  ASSERT_EQ(rows.size(), 3u);
  const char* first_added[] = {"2020-01-01", "2019-06-01", "2021-01-01"};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].first_added, first_added[i]);
    EXPECT_EQ(rows[i].last_update, "2022-06-06");
    EXPECT_EQ(rows[i].risk_level, 7);
  }
  const std::vector<StoredRow> added = Rows("new");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].first_added, "2022-05-05");
  EXPECT_EQ(added[0].last_update, "2022-06-06");
  EXPECT_EQ(added[0].risk_level, 5);
  EXPECT_EQ(RowCount(), 6);
}

// An existing table is used as it is, whatever its columns; without a
// user_id column the index cannot be made, which is only a warning.
TEST_F(StoreFixture, ExistingTableOfAnotherShapeIsKeptAndOnlyTheIndexWarns) {
  SideExec("CREATE TABLE users (name TEXT)");
  OpenStore();
  const std::vector<LogRecord> records = TakeRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "warning");
  EXPECT_EQ(records[0].msg,
            "There was an issue creating the index on users (user_id). The error was: no such "
            "column: user_id");
}

class WithoutDataDir : public StoreFixture {
 protected:
  void SetUp() override {
    make_data_dir_ = false;
    StoreFixture::SetUp();
  }
};

// Reads fail while the file cannot be opened; the writer holds its event,
// and once the directory exists makes the table it could not make at
// start-up and applies the event, without a restart.
TEST_F(WithoutDataDir, OperationsFailToOpenUntilTheDirectoryExistsThenTheTableIsMade) {
  constexpr char kCannotOpen[] = "unable to open database file: no such file or directory";
  OpenStore();
  EXPECT_THAT(TakeRecords(), ElementsAre(Error("There was an issue creating the users table.")));

  std::thread writer([this] { Apply({Event("u", 1, "2020-03-01", 7)}); });
  ASSERT_TRUE(WaitForHeldWarnings());
  Result<structs::User> user = reads_->GetUser("u");
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.status().text(), kCannotOpen);
  const Result<bool> exists = reads_->UserExists("u");
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.status().text(), kCannotOpen);
  struct stat ignored;
  EXPECT_NE(::stat("data", &ignored), 0);  // nothing was created
  {
    std::lock_guard lock(outcomes_mutex_);
    EXPECT_THAT(outcomes_, IsEmpty());
  }

  MakeDataDir();
  writer.join();
  std::vector<LogRecord> records = TakeRecords();
  ASSERT_GE(records.size(), 6u);
  // The writer's warnings come between the reads' records: look at each
  // kind on its own.
  std::vector<LogRecord> reads;
  std::vector<LogRecord> writes;
  for (const LogRecord& record : records) {
    (record.level == "warning" || record.level == "info" ? writes : reads).push_back(record);
  }
  EXPECT_THAT(reads,
              ElementsAre(Error(std::string("There was an issue while preparing the database "
                                            "query: ") +
                                kSelectUser + ". The error was: " + kCannotOpen),
                          Error(std::string("There was an error while retrieving user u from the "
                                            "database. The error was: ") +
                                kCannotOpen),
                          Error(std::string("There was an issue preparing the query for counting "
                                            "rows. The error was: ") +
                                kCannotOpen)));
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes.back(), Info(Inserting("u")));
  EXPECT_THAT(writes[writes.size() - 2], HeldWarning(1, "no such table: users"));
  for (size_t i = 0; i + 2 < writes.size(); ++i) {
    EXPECT_THAT(writes[i], HeldWarning(1, kCannotOpen));
  }
  EXPECT_THAT(outcomes_, ElementsAre(7));
  ASSERT_EQ(Rows("u").size(), 1u);
  EXPECT_EQ(reads_->GetUser("u").value().RiskLevel, 1);
}

// A lock held past the busy timeout fails the write; the event is held,
// not dropped, and applied once the lock ends, with only the records it
// would have had without the lock (the failed attempt's are dropped).
TEST_F(Store, EventMetByALockIsHeldAndAppliedOnceTheLockEnds) {
  Apply({Event("u", 1, "2020-03-01")});
  TakeRecords();
  SideExec("BEGIN IMMEDIATE; INSERT INTO users VALUES ('other', 'x', 'x', 0)");

  std::thread writer([this] { Apply({Event("u", 2, "2020-03-02", 5)}); });
  ASSERT_TRUE(WaitForHeldWarnings());
  {
    std::lock_guard lock(outcomes_mutex_);
    EXPECT_THAT(outcomes_, ::testing::ElementsAre(-1));  // the first event's only
  }
  SideExec("ROLLBACK");
  writer.join();

  const std::vector<LogRecord> records = TakeRecords();
  ASSERT_GE(records.size(), 2u);
  for (size_t i = 0; i + 1 < records.size(); ++i) {
    EXPECT_THAT(records[i], HeldWarning(1, "database is locked"));
  }
  EXPECT_EQ(records.back(), Info(Updating("u")));
  EXPECT_EQ(taken_funcs_.front(), "riskd/internal/database.Apply");
  EXPECT_EQ(taken_funcs_.back(), "riskd/internal/database.InsertRiskLevel");
  EXPECT_THAT(outcomes_, ElementsAre(-1, 5));
  const std::vector<StoredRow> rows = Rows("u");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].risk_level, 2);
  EXPECT_EQ(rows[0].last_update, "2020-03-02");
  EXPECT_THAT(Rows("other"), IsEmpty());
}

// A group's COMMIT that finds a reader on the file waits for it in short
// steps: once the reader leaves, the group is in, with no failure logged,
// and the writer waits for locks again as before (the next group meets a
// lock that keeps it from reading and waits it out instead of failing).
TEST_F(Store, GroupCommitWaitsForAReaderAndThenWaitsAsBefore) {
  Apply({Event("u", 1, "2020-03-01"), Event("v", 1, "2020-03-01")});
  TakeRecords();
  SideExec("BEGIN; SELECT count(*) FROM users");  // holds the read lock

  std::thread writer([this] { Apply({Event("u", 2, "2020-03-02"), Event("v", 2, "2020-03-02")}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SideExec("COMMIT");
  writer.join();
  EXPECT_THAT(TakeRecords(), ElementsAre(Info(Updating("u")), Info(Updating("v"))));

  SideExec("BEGIN EXCLUSIVE");
  std::thread next([this] { Apply({Event("u", 3, "2020-03-03"), Event("v", 3, "2020-03-03")}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SideExec("COMMIT");
  next.join();
  EXPECT_THAT(TakeRecords(), ElementsAre(Info(Updating("u")), Info(Updating("v"))));
  EXPECT_EQ(Rows("u").at(0).risk_level, 3);
  EXPECT_EQ(Rows("v").at(0).risk_level, 3);
}

// A reader that stays past the busy timeout fails the COMMIT as it always
// did: the group is held, with the same warning, and applied once the
// reader has gone.
TEST_F(Store, GroupCommitKeptOutPastTheBusyTimeoutIsHeldAndAppliedLater) {
  Apply({Event("u", 1, "2020-03-01"), Event("v", 1, "2020-03-01")});
  TakeRecords();
  SideExec("BEGIN; SELECT count(*) FROM users");

  std::thread writer([this] { Apply({Event("u", 2, "2020-03-02"), Event("v", 2, "2020-03-02")}); });
  ASSERT_TRUE(WaitForHeldWarnings());
  SideExec("COMMIT");
  writer.join();

  const std::vector<LogRecord> records = TakeRecords();
  ASSERT_GE(records.size(), 3u);
  EXPECT_THAT(records.front(), HeldWarning(2, "database is locked"));
  EXPECT_THAT(std::vector<LogRecord>(records.end() - 2, records.end()),
              ElementsAre(Info(Updating("u")), Info(Updating("v"))));
  EXPECT_EQ(Rows("u").at(0).risk_level, 2);
  EXPECT_EQ(Rows("v").at(0).risk_level, 2);
}

// A lock that keeps readers out makes the existence test fail. Taking that
// as "no row" would insert a second row for the user once the lock ends,
// and reads answer the earliest row: the event would be applied where no
// read ever finds it. So the event is held with the write, and once the
// count answers it updates the one row.
TEST_F(Store, EventWhoseExistenceTestFailsIsHeldNotASecondRow) {
  Apply({Event("u", 1, "2020-03-01")});
  EXPECT_TRUE(reads_->CheckIfUserExists("u"));  // the reader's connection is open
  TakeRecords();
  SideExec("BEGIN EXCLUSIVE");
  std::thread writer([this] { Apply({Event("u", 2, "2020-03-02")}); });
  ASSERT_TRUE(WaitForHeldWarnings());
  // A reader meets the same lock: the failure reaches it, not a "false".
  const Result<bool> exists = reads_->UserExists("u");
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.status().text(), "database is locked");
  SideExec("COMMIT");
  writer.join();

  const std::vector<LogRecord> records = TakeRecords();
  ASSERT_GE(records.size(), 3u);
  EXPECT_THAT(records,
              ::testing::Contains(Error("There was an issue executing the query for counting "
                                        "rows. The error was: database is locked"))
                  .Times(1));  // the reader's; the writer's was dropped
  EXPECT_THAT(records, ::testing::Contains(HeldWarning(1, "database is locked")));
  EXPECT_EQ(records.back(), Info(Updating("u")));
  const std::vector<StoredRow> rows = Rows("u");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].risk_level, 2);
}

// A read transaction that holds the file's read lock: its reads see one
// state, the side's write cannot commit until it ends, and ending it leaves
// nothing held (a transaction left open would stop the writer for good).
TEST_F(Store, LockedReadTransactionHoldsOneStateUntilItEnds) {
  Apply({Event("u", 1, "2020-03-01")});
  ASSERT_TRUE(reads_->BeginLockedReadTransaction());
  // Joins the open one rather than starting another.
  EXPECT_FALSE(reads_->BeginReadTransaction());
  const Status blocked = Side().Exec("UPDATE users SET risk_level = 2 WHERE user_id = 'u'");
  EXPECT_EQ(blocked.text(), "database is locked");
  EXPECT_EQ(reads_->GetUser("u").value().RiskLevel, 1);
  reads_->EndReadTransaction();

  SideExec("UPDATE users SET risk_level = 2 WHERE user_id = 'u'");
  EXPECT_EQ(reads_->GetUser("u").value().RiskLevel, 2);
  EXPECT_THAT(TakeRecords(), ElementsAre(Info(Inserting("u"))));
}

// While another connection keeps readers out, the locked transaction is
// refused at once, logs nothing and leaves none open; the connection's
// ordinary reads still wait out a lock as before.
TEST_F(Store, LockedReadTransactionIsRefusedAtOnceWhileTheFileIsLocked) {
  Apply({Event("u", 1, "2020-03-01")});
  TakeRecords();
  SideExec("BEGIN EXCLUSIVE");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(reads_->BeginLockedReadTransaction());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500))
      << "waited for the lock";
  EXPECT_THAT(TakeRecords(), IsEmpty());

  std::thread release([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SideExec("COMMIT");
  });
  EXPECT_TRUE(reads_->CheckIfUserExists("u")) << "the read did not wait for the lock";
  release.join();
  SideExec("UPDATE users SET risk_level = 2 WHERE user_id = 'u'");
  EXPECT_THAT(TakeRecords(), IsEmpty());
}

// FindUsersWithoutWaiting of one id.
Result<std::optional<structs::User>> QuickRead(ReadSide& reads, const std::string& user_id) {
  Result<ReadEngine::Found> found = reads.FindUsersWithoutWaiting(std::span(&user_id, 1));
  if (!found.ok()) return found.status();
  return found.value().front();
}

// The one-statement lookup answers what the existence test and the read
// answer together, logs nothing, and never waits for a lock: a caller
// falls back to those two, which wait and log as ever.
TEST_F(Store, QuickReadAnswersAsTheTwoReadsAndNeverWaits) {
  Apply({Event("u", 1, "2020-03-01")});
  SideExec("INSERT INTO users VALUES ('lvl', '2020-03-01', '2020-03-01', 'high')");
  TakeRecords();

  Result<std::optional<structs::User>> known = QuickRead(*reads_, "u");
  ASSERT_TRUE(known.ok()) << known.status().text();
  ASSERT_TRUE(known.value().has_value());
  EXPECT_EQ(known.value()->RiskLevel, 1);
  EXPECT_EQ(known.value()->LastUpdate, reads_->GetUser("u").value().LastUpdate);
  Result<std::optional<structs::User>> unknown = QuickRead(*reads_, "nobody");
  ASSERT_TRUE(unknown.ok()) << unknown.status().text();
  EXPECT_FALSE(unknown.value().has_value());
  Result<std::optional<structs::User>> garbled = QuickRead(*reads_, "lvl");
  ASSERT_FALSE(garbled.ok());
  EXPECT_EQ(garbled.status().text(), reads_->GetUser("lvl").status().text());
  TakeRecords();  // GetUser's own

  SideExec("BEGIN EXCLUSIVE");
  const auto started = std::chrono::steady_clock::now();
  Result<std::optional<structs::User>> locked = QuickRead(*reads_, "u");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500))
      << "waited for the lock";
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.status().text(), "database is locked");
  EXPECT_THAT(TakeRecords(), IsEmpty());
  std::thread release([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SideExec("COMMIT");
  });
  EXPECT_TRUE(reads_->CheckIfUserExists("u")) << "the usual read did not wait for the lock";
  release.join();
}

// A batch answers each id as a read of it alone would, in the order asked;
// while the file is locked it waits for the lock as one read does, and a
// row that cannot be read fails the whole batch.
TEST_F(Store, FindUsersAnswersEachIdInOrderAndWaitsForTheLockAsOneRead) {
  Apply({Event("u", 1, "2020-03-01"), Event("v", 2, "2020-03-02")});
  TakeRecords();
  const std::vector<std::string> ids = {"v", "nobody", "u", "v"};
  Result<ReadEngine::Found> found = reads_->FindUsers(ids);
  ASSERT_TRUE(found.ok()) << found.status().text();
  ASSERT_EQ(found.value().size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const Result<std::optional<structs::User>> alone = reads_->FindUser(ids[i]);
    ASSERT_TRUE(alone.ok());
    ASSERT_EQ(found.value()[i].has_value(), alone.value().has_value()) << ids[i];
    if (!alone.value()) continue;
    EXPECT_EQ(found.value()[i]->UserID, ids[i]);
    EXPECT_EQ(found.value()[i]->RiskLevel, alone.value()->RiskLevel);
    EXPECT_EQ(found.value()[i]->LastUpdate, alone.value()->LastUpdate);
  }

  SideExec("BEGIN EXCLUSIVE");
  std::thread release([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SideExec("COMMIT");
  });
  const Result<ReadEngine::Found> waited = reads_->FindUsers(ids);
  release.join();
  ASSERT_TRUE(waited.ok()) << waited.status().text();
  EXPECT_EQ(waited.value().size(), ids.size());
  EXPECT_THAT(TakeRecords(), IsEmpty());

  SideExec("INSERT INTO users VALUES ('lvl', '2020-03-01', '2020-03-01', 'high')");
  const std::vector<std::string> with_garbled = {"u", "lvl"};
  EXPECT_FALSE(reads_->FindUsers(with_garbled).ok());
}

TEST_F(FileWithSeveralRowsForOneUser, QuickReadReadsTheEarliestRow) {
  Result<std::optional<structs::User>> found = QuickRead(*reads_, "dup");
  ASSERT_TRUE(found.ok()) << found.status().text();
  ASSERT_TRUE(found.value().has_value());
  EXPECT_EQ(found.value()->RiskLevel, reads_->GetUser("dup").value().RiskLevel);
  EXPECT_EQ(found.value()->FirstAdded, reads_->GetUser("dup").value().FirstAdded);
}

}  // namespace
}  // namespace riskd::database
