// Which SQLite failures reach the whole store and which only the event at
// hand, and the texts they carry.
#include "internal/database/sqlite/sqlite_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "internal/database/sqlite/open_store_connection.h"
#include "internal/database/sqlite/statement.h"
#include "tests/support/store_fixture.h"
#include "tests/support/tmpfs_mount.h"

namespace riskd::database {
namespace {

struct CodeCase {
  const char* name;
  int code;
  FailureScope scope;
};

constexpr FailureScope kShared = FailureScope::kShared;
constexpr FailureScope kItem = FailureScope::kItem;

const CodeCase kCodes[] = {
    // The store, the file system or the process is the problem.
    {"BUSY", SQLITE_BUSY, kShared},
    {"BUSY_SNAPSHOT", SQLITE_BUSY_SNAPSHOT, kShared},
    {"LOCKED", SQLITE_LOCKED, kShared},
    {"LOCKED_SHAREDCACHE", SQLITE_LOCKED_SHAREDCACHE, kShared},
    {"IOERR", SQLITE_IOERR, kShared},
    {"IOERR_WRITE", SQLITE_IOERR_WRITE, kShared},
    {"IOERR_FSYNC", SQLITE_IOERR_FSYNC, kShared},
    {"IOERR_NOMEM", SQLITE_IOERR_NOMEM, kShared},
    {"IOERR_LOCK", SQLITE_IOERR_LOCK, kShared},
    {"FULL", SQLITE_FULL, kShared},
    {"CANTOPEN", SQLITE_CANTOPEN, kShared},
    {"CANTOPEN_ISDIR", SQLITE_CANTOPEN_ISDIR, kShared},
    {"READONLY", SQLITE_READONLY, kShared},
    {"READONLY_DIRECTORY", SQLITE_READONLY_DIRECTORY, kShared},
    {"NOTADB", SQLITE_NOTADB, kShared},
    {"CORRUPT", SQLITE_CORRUPT, kShared},
    {"NOMEM", SQLITE_NOMEM, kShared},
    {"PERM", SQLITE_PERM, kShared},
    {"PROTOCOL", SQLITE_PROTOCOL, kShared},
    // "no such table", "no such column", "has no column named".
    {"ERROR", SQLITE_ERROR, kShared},
    {"SCHEMA", SQLITE_SCHEMA, kShared},
    {"INTERRUPT", SQLITE_INTERRUPT, kShared},
    {"ABORT", SQLITE_ABORT, kShared},
    {"INTERNAL", SQLITE_INTERNAL, kShared},
    {"MISUSE", SQLITE_MISUSE, kShared},
    {"unknown 250", 250, kShared},
    {"unknown extended of IOERR", (99 << 8) | SQLITE_IOERR, kShared},
    // This event's values are refused.
    {"CONSTRAINT", SQLITE_CONSTRAINT, kItem},
    {"CONSTRAINT_CHECK", SQLITE_CONSTRAINT_CHECK, kItem},
    {"CONSTRAINT_NOTNULL", SQLITE_CONSTRAINT_NOTNULL, kItem},
    {"CONSTRAINT_TRIGGER", SQLITE_CONSTRAINT_TRIGGER, kItem},
    {"CONSTRAINT_UNIQUE", SQLITE_CONSTRAINT_UNIQUE, kItem},
    {"CONSTRAINT_COMMITHOOK", SQLITE_CONSTRAINT_COMMITHOOK, kItem},
    {"TOOBIG", SQLITE_TOOBIG, kItem},
    {"MISMATCH", SQLITE_MISMATCH, kItem},
    {"RANGE", SQLITE_RANGE, kItem},
    // An extended code refines its primary one.
    {"unknown extended of CONSTRAINT", (99 << 8) | SQLITE_CONSTRAINT, kItem},
};

TEST(SqliteFailureScope, OfEachResultCode) {
  for (const CodeCase& c : kCodes) {
    EXPECT_EQ(SqliteFailureScope(c.code), c.scope) << c.name << " (" << c.code << ")";
  }
}

class SqliteErrors : public StoreFixture {};

// The scope travels with the error value from where SQLite failed.
TEST_F(SqliteErrors, CarryTheScopeOfTheRealFailure) {
  SideExec("CREATE TABLE t (v INT CHECK (v > 0))");
  const Status refused = Side().Exec("INSERT INTO t VALUES (0)");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.text(), "CHECK constraint failed: v > 0");
  EXPECT_EQ(refused.scope(), kItem);

  const Result<Statement> missing = Statement::Prepare(Side().get(), "SELECT * FROM users");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().text(), "no such table: users");
  EXPECT_EQ(missing.status().scope(), kShared);

  // A statement of ours that cannot be prepared is never the event's fault,
  // whatever code SQLite gives.
  const int old_limit = sqlite3_limit(Side().get(), SQLITE_LIMIT_SQL_LENGTH, 10);
  const Result<Statement> too_long = Statement::Prepare(Side().get(), "SELECT v FROM t");
  sqlite3_limit(Side().get(), SQLITE_LIMIT_SQL_LENGTH, old_limit);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.status().text(), "statement too long");
  EXPECT_EQ(too_long.status().scope(), kShared);
}

// SQLite records the errno of its last system call, which for a file it
// could not create in a read-only directory is the ENOENT of a read-only
// retry. The text names the directory's real fault instead; a missing
// directory still gives "no such file or directory".
TEST_F(SqliteErrors, CannotOpenOnAReadOnlyFileSystemSaysSo) {
  testing::TmpfsMount data(dir_ / "data", 1 << 20);
  if (!data.mounted()) GTEST_SKIP() << data.error();
  ASSERT_EQ(::mount(nullptr, (dir_ / "data").c_str(), nullptr,
                    MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr),
            0)
      << std::strerror(errno);
  constexpr char kReadOnly[] = "unable to open database file: read-only file system";
  Result<Connection> opened = OpenStoreConnection(kDatabasePath);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.status().text(), kReadOnly);
  EXPECT_EQ(opened.status().scope(), kShared);

  // The writer holds its event until the directory is writable, then makes
  // the table start-up could not make, and applies it.
  OpenStore();
  std::thread writer([this] { Apply({Event("u", 4, "2020-03-01", 3)}); });
  ASSERT_TRUE(WaitForHeldWarnings());
  ASSERT_EQ(::mount(nullptr, (dir_ / "data").c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV,
                    nullptr),
            0)
      << std::strerror(errno);
  writer.join();
  std::vector<LogRecord> records = TakeRecords();
  ASSERT_GE(records.size(), 4u);
  EXPECT_EQ(records.front(), Error("There was an issue creating the users table."));
  for (size_t i = 1; i + 2 < records.size(); ++i) {
    EXPECT_THAT(records[i], HeldWarning(1, kReadOnly));
  }
  EXPECT_THAT(records[records.size() - 2], HeldWarning(1, "no such table: users"));
  EXPECT_EQ(records.back(), Info(Inserting("u")));
  EXPECT_THAT(outcomes_, ::testing::ElementsAre(3));
  ASSERT_EQ(Rows("u").size(), 1u);
  EXPECT_EQ(Rows("u")[0].risk_level, 4);
}

}  // namespace
}  // namespace riskd::database
