#include "internal/config/file_exists.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/logs/logger.h"

namespace riskd::config {
namespace {
constexpr std::string_view kLogPackage = "riskd/internal/config";
using logs::LogLevel;
}  // namespace

Result<bool> fileExists(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return ErrnoError("stat", path, errno);
    LOG_MESSAGE(LogLevel::kInfo, "Configuration file was not found.");
    return false;
  }
  LOG_MESSAGE(LogLevel::kInfo, "Configuration file found.");
  return !S_ISDIR(info.st_mode);
}

}  // namespace riskd::config
