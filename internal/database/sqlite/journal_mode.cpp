#include "internal/database/sqlite/journal_mode.h"

#include "internal/config/ascii_lower.h"
#include "internal/database/sqlite/statement.h"

namespace riskd::database {
namespace {

// SQLite's own names: what PRAGMA journal_mode answers.
constexpr std::string_view kWalName = "wal";
constexpr std::string_view kRollbackName = "delete";

Result<std::string> RunJournalPragma(Connection& connection, const char* sql) {
  Result<Statement> statement = Statement::Prepare(connection.get(), sql);
  if (!statement.ok()) return statement.status();
  Result<bool> row = statement.value().Step();
  if (!row.ok()) return row.status();
  if (!row.value()) return Status::Error(std::string(sql) + ": no answer");
  // Copied, since SQLite's column text does not outlive the statement, which ends with this
  // function.
  return std::string(statement.value().ColumnText(0));
}

}  // namespace

Result<JournalMode> ParseJournalMode(std::string_view text) {
  // Lowered only for comparing: the error quotes the text as given. Nothing is trimmed, so " wal"
  // is refused.
  const std::string mode = config::AsciiLower(text);
  if (mode.empty() || mode == kRollbackName) return JournalMode::kRollback;
  if (mode == kWalName) return JournalMode::kWal;
  return Status::Error("sqlite_journal_mode " + std::string(text) +
                       ": not a journal mode riskd uses (delete, the default, or wal)");
}

Result<std::string> ReadJournalMode(Connection& connection) {
  return RunJournalPragma(connection, "PRAGMA journal_mode");
}

Result<bool> SwitchJournalMode(Connection& connection, JournalMode wanted) {
  const Result<std::string> current = ReadJournalMode(connection);
  if (!current.ok()) return current.status();
  // A file in "truncate" counts as not WAL: asked for kRollback it stays as it is, asked for kWal
  // it is switched.
  const bool want_wal = wanted == JournalMode::kWal;
  // Only a file in WAL leaves it: the other rollback modes (truncate,
  // persist, ...) are someone's deliberate choice, and one file as well.
  if (want_wal == (current.value() == kWalName)) return false;
  // In the lower case SQLite answers with, as the check below compares exactly.
  const std::string_view target = want_wal ? kWalName : kRollbackName;
  const Result<std::string> answer = RunJournalPragma(
      connection, want_wal ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE");
  if (!answer.ok()) return answer.status();
  if (answer.value() != target) {
    return Status::Error("SQLite kept journal mode " + answer.value() + " when asked for " +
                         std::string(target));
  }
  return true;
}

}  // namespace riskd::database
