// How store connections are opened and set up, the statement wrapper's
// binding, and the error texts SQLite failures become.
#include "internal/database/sqlite/connection.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/database/sqlite/open_store_connection.h"
#include "internal/database/sqlite/statement.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace riskd::database {
namespace {

TEST(OpenStoreConnection, SetsTheBusyTimeoutAndTwoPragmasOnly) {
  testing::TempDir dir;
  Result<Connection> connection = OpenStoreConnection(dir / "local.db");
  ASSERT_TRUE(connection.ok()) << connection.status().text();
  Connection& c = connection.value();
  EXPECT_EQ(Scalar(c, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(Scalar(c, "PRAGMA locking_mode"), "normal");
  EXPECT_EQ(Scalar(c, "PRAGMA synchronous"), "1");  // NORMAL
  // SQLite's default for a file database: the set-up leaves the journal mode alone.
  EXPECT_EQ(Scalar(c, "PRAGMA journal_mode"), "delete");
}

TEST(OpenStoreConnection, MissingDirectoryNamesTheSystemError) {
  testing::TempDir dir;
  // SQLite creates a missing file but never a missing directory, so the open fails with ENOENT,
  // whose text the status adds.
  Result<Connection> connection = OpenStoreConnection(dir / "missing/local.db");
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.status().text(), "unable to open database file: no such file or directory");
}

TEST(OpenStoreConnection, DirectoryInPlaceOfTheFileIsAnError) {
  testing::TempDir dir;
  Result<Connection> connection = OpenStoreConnection(dir.path());
  ASSERT_FALSE(connection.ok());
  // rfind from position 0 is a prefix test; what follows the prefix is left open.
  EXPECT_EQ(connection.status().text().rfind("unable to open database file", 0), 0u)
      << connection.status().text();
}

// Gives each test its own empty in-memory database, which vanishes when the fixture's connection
// closes.
class StatementOnMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Connection> opened =
        Connection::Open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened.ok());
    // The move leaves a null handle in `opened`, so the database is closed once, by connection_.
    connection_.emplace(std::move(opened.value()));
  }
  std::optional<Connection> connection_;
};

TEST_F(StatementOnMemory, BindsTextsAndIntegersInOrderAndEmptyTextIsNotNull) {
  Result<Statement> statement =
      Statement::Prepare(connection_->get(), "SELECT typeof(?), ?, typeof(?), ?");
  ASSERT_TRUE(statement.ok());
  Statement& s = statement.value();
  // A default string_view has a null data pointer, which sqlite3_bind_text would store as NULL, so
  // the wrapper has to bind it as empty text. 9007199254740993 is 2^53 + 1, which no double holds:
  // a detour through one would read back as 9007199254740992.
  const Param params[] = {std::string_view(), std::string_view("it's"), int64_t{-7},
                          int64_t{9007199254740993}};
  ASSERT_TRUE(s.Bind(params).ok());
  ASSERT_TRUE(s.Step().value());
  EXPECT_EQ(s.ColumnText(0), "text");
  EXPECT_EQ(s.ColumnText(1), "it's");
  EXPECT_EQ(s.ColumnText(2), "integer");
  EXPECT_EQ(s.ColumnInt64(3), 9007199254740993);
  // The SELECT yields a single row, so the second step reports the end, not an error.
  EXPECT_FALSE(s.Step().value());

  // A reset statement runs again, with nothing left bound.
  s.Reset();
  ASSERT_TRUE(s.Step().value());
  // sqlite3_reset alone keeps the bindings; "null" here shows that Reset clears them too.
  EXPECT_EQ(s.ColumnText(0), "null");
}

TEST_F(StatementOnMemory, FailuresCarrySqlitesMessageAlone) {
  Result<Statement> missing = Statement::Prepare(connection_->get(), "SELECT * FROM nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().text(), "no such table: nope");

  ASSERT_TRUE(connection_->Exec("CREATE TABLE t (x INT NOT NULL)").ok());
  Result<Statement> insert = Statement::Prepare(connection_->get(), "INSERT INTO t VALUES (NULL)");
  // Preparing succeeds because SQLite checks the constraint only when the insert runs, so the
  // error must come from Run.
  ASSERT_TRUE(insert.ok());
  EXPECT_EQ(insert.value().Run().text(), "NOT NULL constraint failed: t.x");
}

}  // namespace
}  // namespace riskd::database
