#include "internal/database/sqlite/corrupt_store.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>

#include "internal/database/sqlite/connection.h"
#include "internal/database/sqlite/statement.h"
#include "internal/logs/logger.h"

namespace riskd::database {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/database";
using logs::LogLevel;

bool IsCorruption(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// The files SQLite keeps beside a database; the set-aside name keeps them
// beside the set-aside file, where SQLite looks for them.
constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

}  // namespace

std::string CorruptName(const std::string& path, std::time_t now) {
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return path + ".corrupt-" + stamp;
}

std::optional<std::string> CorruptionOf(const std::string& path) {
  // Read-only and never created: only an existing file is looked at.
  Result<Connection> opened = Connection::Open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!opened.ok()) return std::nullopt;
  sqlite3* db = opened.value().get();
  (void)opened.value().SetBusyTimeout(5000);
  // Reads every page once: a damaged page anywhere is found now, at start,
  // rather than by the first request or event that touches it.
  Result<Statement> check = Statement::Prepare(db, "PRAGMA quick_check(1)");
  if (!check.ok()) {
    if (IsCorruption(sqlite3_extended_errcode(db))) return check.status().text();
    return std::nullopt;
  }
  const Result<bool> row = check.value().Step();
  if (!row.ok()) {
    if (IsCorruption(sqlite3_extended_errcode(db))) return row.status().text();
    return std::nullopt;
  }
  if (!row.value()) return std::nullopt;
  const std::string verdict(check.value().ColumnText(0));
  if (verdict == "ok") return std::nullopt;
  return verdict;
}

std::optional<std::string> SetAsideIfCorrupt(const std::string& path) {
  const std::optional<std::string> fault = CorruptionOf(path);
  if (!fault) return std::nullopt;
  const std::string aside = CorruptName(path, std::time(nullptr));
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    LOG_MESSAGE(LogLevel::kError, "The store ", path, " is corrupt (", *fault,
                ") and could not be set aside: ", ErrnoError("rename", path, errno));
    return std::nullopt;
  }
  for (const char* suffix : kCompanions) {
    const std::string from = path + suffix;
    // A companion that is not there is the usual case.
    if (std::rename(from.c_str(), (aside + suffix).c_str()) != 0 && errno != ENOENT) {
      LOG_MESSAGE(LogLevel::kWarning, "The store's file ", from, " could not be set aside with it: ",
                  ErrnoError("rename", from, errno));
    }
  }
  LOG_MESSAGE(LogLevel::kError, "The store ", path, " is corrupt (", *fault, "): it was renamed ",
              aside, ", every byte kept, and riskd rebuilds the store from the topic.");
  return aside;
}

}  // namespace riskd::database
