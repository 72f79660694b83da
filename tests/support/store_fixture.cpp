/*
 * Gives each store test its own working directory, captures the service logger's output in a file
 * there, and offers three ways into one database: a read handle, a writer and a plain side
 * connection. SetUp changes the whole process's current directory, so relative paths resolve
 * inside the temporary directory until TearDown changes back. Apply gathers outcomes through
 * callbacks guarded by a mutex. TakeRecords and WaitForLog both read the log from disk, but only
 * TakeRecords moves the position up to which it counts as taken.
 */
#include "tests/support/store_fixture.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ostream>

#include "internal/database/sqlite/open_store_connection.h"
#include "internal/database/sqlite/statement.h"
#include "internal/logs/logger.h"
#include "tests/support/files.h"
#include "tests/support/wait_until.h"

namespace riskd::database {

std::ostream& operator<<(std::ostream& out, const LogRecord& record) {
  return out << record.level << ": " << record.msg;
}

std::string Scalar(Connection& connection, const char* sql) {
  // EXPECT does not leave the function, so the early return below is what keeps value() from being
  // called on a failed prepare.
  Result<Statement> statement = Statement::Prepare(connection.get(), sql);
  EXPECT_TRUE(statement.ok()) << sql << ": " << statement.status().text();
  if (!statement.ok()) return "";
  Result<bool> row = statement.value().Step();
  EXPECT_TRUE(row.ok() && row.value()) << sql;
  return std::string(statement.value().ColumnText(0));
}

LogRecord Info(std::string msg) { return {"info", std::move(msg)}; }
LogRecord Warning(std::string msg) { return {"warning", std::move(msg)}; }
LogRecord Error(std::string msg) { return {"error", std::move(msg)}; }

void StoreFixture::SetUp() {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  old_cwd_ = cwd;
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  // The name is relative, so this must follow the chdir. O_APPEND puts each write at the end of
  // the file, which lets log_taken_ serve as a plain byte position.
  log_fd_ = ::open("log.jsonl", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(log_fd_, 0);
  const int fds[] = {log_fd_};
  logs::ServiceLogger().SetDestinationsForTest(fds, logs::LogLevel::kDebug);
  if (make_data_dir_) MakeDataDir();
}

void StoreFixture::TearDown() {
  writer_.reset();  // stops a started writer before the directory goes
  reads_.reset();
  side_.reset();
  // Detach the logger before closing the descriptor, or a later record would go to a closed
  // number, or to whatever file has reused it.
  logs::ServiceLogger().SetDestinationsForTest({}, logs::LogLevel::kDebug);
  ::close(log_fd_);
  // dir_ is deleted only when the fixture is destroyed, after this. Staying inside it would leave
  // the process in a removed directory, where the next SetUp's getcwd fails.
  ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
}

void StoreFixture::MakeDataDir() { ASSERT_EQ(::mkdir("data", 0755), 0); }

void StoreFixture::OpenStore() {
  reads_ = std::make_unique<ReadSide>(kDatabasePath);
  writer_ = std::make_unique<Writer>(kDatabasePath);
  writer_->engine().CreateSchema();
}

void StoreFixture::Apply(const std::vector<structs::Message>& events,
                         std::function<bool(const structs::Message&)> still_assigned) {
  // Builds a callback that appends to one of the two lists. It refers to the fixture's members,
  // not to locals of Apply, and holds the lock for a whole report, so the offsets of one report
  // stay together.
  const auto remember = [this](std::vector<int64_t>& offsets) {
    return [this, &offsets](std::span<const structs::Message> reported) {
      std::lock_guard lock(outcomes_mutex_);
      for (const structs::Message& message : reported) offsets.push_back(message.offset);
    };
  };
  writer_->Apply(events, {.done = remember(outcomes_),
                          .given_up = remember(given_up_),
                          .still_assigned = std::move(still_assigned)});
}

// Parses only what was added since the last call: with 300 bytes taken and 420 in the file, the
// last 120 are read. taken_funcs_ is refilled in step with the result, so equal indexes belong to
// the same record.
std::vector<LogRecord> StoreFixture::TakeRecords() {
  const std::string text = testing::ReadFile("log.jsonl");
  std::vector<LogRecord> records;
  taken_funcs_.clear();
  simdjson::dom::parser parser;
  for (const std::string& line : testing::Lines(text.substr(log_taken_))) {
    if (line.empty()) continue;
    simdjson::dom::element record = parser.parse(line);
    // Copied into strings because simdjson's elements point into the parser, and the next parse
    // overwrites them.
    records.push_back(LogRecord{std::string(record["level"].get_string().value()),
                                std::string(record["msg"].get_string().value())});
    taken_funcs_.emplace_back(record["func"].get_string().value());
  }
  log_taken_ = text.size();
  return records;
}

// Each poll counts from the start of the log, not from log_taken_. Records already taken still
// count, so waiting for a second occurrence needs times = 2.
bool StoreFixture::WaitForLog(const std::string& text, size_t times) {
  return testing::WaitUntil(
      [&] { return testing::Count(testing::ReadFile("log.jsonl"), text) >= times; },
      std::chrono::seconds(60));
}

// Opened on first use and kept until TearDown, so a transaction begun in one SideExec stays open,
// with its locks, until another ends it.
Connection& StoreFixture::Side() {
  if (!side_) {
    Result<Connection> opened =
        Connection::Open(kDatabasePath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(opened.ok()) << opened.status().text();
    side_.emplace(std::move(opened.value()));
  }
  return *side_;
}

void StoreFixture::SideExec(const std::string& sql) {
  const Status status = Side().Exec(sql.c_str());
  ASSERT_TRUE(status.ok()) << sql << ": " << status.text();
}

std::vector<StoredRow> StoreFixture::Rows(const std::string& user_id) {
  // typeof goes with each timestamp because the values are read as text, where an integer 5 and a
  // text "5" would look alike.
  Result<Statement> statement = Statement::Prepare(
      Side().get(),
      "SELECT rowid, user_id, typeof(first_added), first_added, typeof(last_update), "
      "last_update, risk_level FROM users WHERE user_id = ? ORDER BY rowid");
  EXPECT_TRUE(statement.ok()) << statement.status().text();
  std::vector<StoredRow> rows;
  if (!statement.ok()) return rows;
  Statement& s = statement.value();
  const Param params[] = {user_id};
  EXPECT_TRUE(s.Bind(params).ok());
  for (Result<bool> row = s.Step(); row.ok() && row.value(); row = s.Step()) {
    rows.push_back(StoredRow{s.ColumnInt64(0), std::string(s.ColumnText(1)),
                             std::string(s.ColumnText(2)), std::string(s.ColumnText(3)),
                             std::string(s.ColumnText(4)), std::string(s.ColumnText(5)),
                             s.ColumnInt64(6)});
  }
  return rows;
}

int64_t StoreFixture::RowCount() {
  Result<Statement> statement = Statement::Prepare(Side().get(), "SELECT count(*) FROM users");
  EXPECT_TRUE(statement.ok()) << statement.status().text();
  // -1 cannot be a count, so a failed query differs from an empty table, which gives 0.
  if (!statement.ok() || !statement.value().Step().ok()) return -1;
  return statement.value().ColumnInt64(0);
}

structs::Message StoreFixture::Event(std::string id, int64_t level, std::string timestamp,
                                     int64_t offset) {
  structs::Message message;
  message.UserID = std::move(id);
  message.RiskLevel = level;
  message.Timestamp = std::move(timestamp);
  message.offset = offset;
  return message;
}

}  // namespace riskd::database
