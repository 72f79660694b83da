#include "internal/database/sqlite/sqlite_error.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace riskd::database {
namespace {

bool CarriesSystemErrno(int extended_code) {
  const int primary = extended_code & 0xff;
  return primary == SQLITE_CANTOPEN ||
         (primary == SQLITE_IOERR && extended_code != SQLITE_IOERR_NOMEM);
}

std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The directory a file lives in: its rollback journal is made there.
std::string DirectoryOf(std::string_view file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(file.substr(0, slash));
}

// SQLite records the errno of the last system call it made, not of the one
// that failed. When it cannot create a file (the database, its rollback
// journal) in a directory it may not write (a read-only file system, missing
// permission), it tries to open the file read-only as a last resort, and
// that open's ENOENT is what it records. So for ENOENT, when the directory
// exists but cannot be written, the directory's own errno is the real cause.
int RealOpenErrno(int recorded, std::string_view file) {
  if (recorded != ENOENT || file.empty()) return recorded;
  const std::string directory = DirectoryOf(file);
  if (::access(directory.c_str(), F_OK) != 0) return recorded;  // missing: ENOENT is right
  if (::access(directory.c_str(), W_OK) == 0) return recorded;
  return errno;
}

std::string_view FileOf(sqlite3* db, std::string_view file) {
  const char* known = sqlite3_db_filename(db, "main");
  if (known != nullptr && known[0] != '\0') return known;
  return file;
}

}  // namespace

Status SqliteError(sqlite3* db, std::string_view file) {
  if (db == nullptr) return Status::Error(sqlite3_errstr(SQLITE_NOMEM));
  std::string text = sqlite3_errmsg(db);
  const int code = sqlite3_extended_errcode(db);
  int system_errno = sqlite3_system_errno(db);
  if (CarriesSystemErrno(code) && system_errno != 0) {
    if ((code & 0xff) == SQLITE_CANTOPEN) {
      system_errno = RealOpenErrno(system_errno, FileOf(db, file));
    }
    text += ": ";
    char buffer[256];
    // The GNU strerror_r: returns the text, which may or may not be `buffer`.
    text += LowerCase(strerror_r(system_errno, buffer, sizeof buffer));
  }
  return Status::Error(std::move(text), SqliteFailureScope(code));
}

FailureScope SqliteFailureScope(int result_code) {
  switch (result_code & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
      return FailureScope::kItem;
    default:
      return FailureScope::kShared;
  }
}

}  // namespace riskd::database
