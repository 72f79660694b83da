#include "internal/database/sqlite/positions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/database/sqlite/queries.h"
#include "internal/logs/logger.h"

namespace riskd::database {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/database";
using logs::LogLevel;

Status Run(CachedConnection& connection, std::string_view sql, std::span<const Param> params) {
  Result<Statement*> prepared = connection.Prepared(sql);
  if (!prepared.ok()) return prepared.status();
  Statement& statement = *prepared.value();
  ResetOnExit reset(statement);
  if (Status bound = statement.Bind(params); !bound.ok()) return bound;
  return statement.Run();
}

// Rolls back unless committed; its own failure changes nothing.
class Transaction {
 public:
  explicit Transaction(CachedConnection& connection) : connection_(connection) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (Connection* open = connection_.IfOpen(); open != nullptr && open->InTransaction()) {
      (void)open->Exec("ROLLBACK");
    }
  }
  Status Commit() { return Run(connection_, "COMMIT", {}); }

 private:
  CachedConnection& connection_;
};

}  // namespace

Result<bool> TableExists(CachedConnection& connection, std::string_view table) {
  Result<Statement*> prepared = connection.Prepared(kTableExists);
  if (!prepared.ok()) return prepared.status();
  Statement& statement = *prepared.value();
  ResetOnExit reset(statement);
  const Param name[] = {table};
  if (Status bound = statement.Bind(name); !bound.ok()) return bound;
  return statement.Step();
}

Status WritePositions(CachedConnection& connection, std::span<const structs::Message> events) {
  // Events of a partition come in offset order; the last one seen wins.
  std::map<int32_t, int64_t> next;
  for (const structs::Message& event : events) {
    if (event.partition >= 0) next[event.partition] = event.offset + 1;
  }
  for (const auto& [partition, offset] : next) {
    const Param values[] = {int64_t{partition}, offset};
    if (Status written = Run(connection, kSetPosition, values); !written.ok()) return written;
  }
  return Status();
}

Result<structs::StoredPositions> SqlitePositions::Read() {
  // No file (or no ./data) is a store that holds nothing yet: every
  // partition is read from its start, and the writer holds the events
  // until the file can be made, as it always has. Looked at without
  // opening it: an open would make the file.
  struct stat file {};
  if (::stat(path_.c_str(), &file) != 0 && errno == ENOENT) return structs::StoredPositions{};
  CachedConnection connection(path_);
  return ReadOn(connection);
}

Result<structs::StoredPositions> SqlitePositions::ReadOn(CachedConnection& connection) {
  structs::StoredPositions stored;
  const Result<bool> kept = TableExists(connection, "positions");
  if (!kept.ok()) return kept.status();
  if (!kept.value()) {
    const Result<bool> users = TableExists(connection, "users");
    if (!users.ok()) return users.status();
    stored.predates_positions = users.value();
    return stored;
  }
  Result<Statement*> prepared = connection.Prepared(kSelectPositions);
  if (!prepared.ok()) return prepared.status();
  Statement& statement = *prepared.value();
  ResetOnExit reset(statement);
  for (;;) {
    const Result<bool> row = statement.Step();
    if (!row.ok()) return row.status();
    if (!row.value()) break;
    const int64_t partition = statement.ColumnInt64(0);
    if (statement.ColumnType(1) != SQLITE_INTEGER || statement.ColumnInt64(1) < 0) {
      LOG_MESSAGE(LogLevel::kWarning, "The store's position of partition ", partition, " is not ",
                  "an offset (", statement.ColumnText(1), "): the partition is read as if it had ",
                  "none.");
      continue;
    }
    stored.next[static_cast<int32_t>(partition)] = statement.ColumnInt64(1);
  }
  return stored;
}

Result<structs::StoredPositions> SqlitePositions::Adopt(
    const std::map<int32_t, int64_t>& committed) {
  CachedConnection connection(path_);
  // IMMEDIATE: the write lock first, so a look at the schema and the writes
  // after it see one state of the file.
  if (Status begun = Run(connection, "BEGIN IMMEDIATE", {}); !begun.ok()) return begun;
  Transaction transaction(connection);
  const Result<bool> kept = TableExists(connection, "positions");
  if (!kept.ok()) return kept.status();
  if (!kept.value()) {
    if (Status made = Run(connection, kCreatePositionsTable, {}); !made.ok()) return made;
    for (const auto& [partition, offset] : committed) {
      if (offset < 0) continue;
      const Param values[] = {int64_t{partition}, offset};
      if (Status written = Run(connection, kSetPosition, values); !written.ok()) return written;
    }
  }
  Result<structs::StoredPositions> stored = ReadOn(connection);
  if (!stored.ok()) return stored;
  if (Status committed_now = transaction.Commit(); !committed_now.ok()) return committed_now;
  return stored;
}

}  // namespace riskd::database
