/*
 * Builds an error value from a connection's latest failure, adding the system's reason when the
 * result code can carry one.
 */
#include "internal/database/sqlite_error.h"

#include <cctype>
#include <cstring>
#include <string>

namespace riskd::database {
namespace {

bool CarriesSystemErrno(int extended_code) {
  // The low byte of an extended code is its primary code: SQLITE_IOERR_READ, 266, gives 10,
  // SQLITE_IOERR.
  const int primary = extended_code & 0xff;
  return primary == SQLITE_CANTOPEN ||
         (primary == SQLITE_IOERR && extended_code != SQLITE_IOERR_NOMEM);
}

std::string LowerCase(std::string text) {
  // tolower is undefined for negative values, hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

Status SqliteError(sqlite3* db) {
  if (db == nullptr) return Status::Error(sqlite3_errstr(SQLITE_NOMEM));
  std::string text = sqlite3_errmsg(db);
  const int system_errno = sqlite3_system_errno(db);
  if (CarriesSystemErrno(sqlite3_extended_errcode(db)) && system_errno != 0) {
    text += ": ";
    char buffer[256];
    // The GNU strerror_r: returns the text, which may or may not be `buffer`.
    text += LowerCase(strerror_r(system_errno, buffer, sizeof buffer));
  }
  return Status::Error(std::move(text));
}

}  // namespace riskd::database
