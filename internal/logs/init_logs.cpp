/*
 * Connects the service logger to events.log, at start-up and again on request. InitLogs records
 * the descriptor it hands to the logger in file_fd, and ReopenLogFile uses that to tell the logger
 * which destination to replace. The path is relative, so both calls resolve it against the current
 * working directory.
 */
#include "internal/logs/init_logs.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "internal/config/config.h"
#include "internal/logs/logger.h"

namespace riskd::logs {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/logs";

constexpr char kLogFile[] = "events.log";

// The descriptor records go to now; changed only by ReopenLogFile.
std::mutex file_mutex;
int file_fd = -1;  // guarded by file_mutex

int OpenLogFile() { return ::open(kLogFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666); }

}  // namespace

void InitLogs() {
  const int fd = OpenLogFile();
  if (fd < 0) {
    std::fprintf(stderr, "Unable to open log file to write to: open events.log: %s\n",
                 std::strerror(errno));
    std::exit(2);
  }
  {
    std::lock_guard lock(file_mutex);
    file_fd = fd;
  }
  const std::string level = config::settingText("log_level");
  // The switch comes first so that the warning below reaches the log file; an unknown level gives
  // info, which lets warnings through.
  ServiceLogger().SwitchToService(fd, getLevel(level));
  if (!level.empty() && !ParseLevel(level)) {
    LOG_MESSAGE(LogLevel::kWarning, "log_level ", level,
                ": not a level riskd knows (debug, info, warn, error, fatal); info is used.");
  }
}

Status ReopenLogFile() {
  // Held for the whole swap, so two callers cannot both try to replace the same descriptor.
  std::lock_guard lock(file_mutex);
  const int fd = OpenLogFile();
  if (fd < 0) return Status::Error(std::string("open events.log: ") + std::strerror(errno));
  if (!ServiceLogger().ReplaceDestination(file_fd, fd)) {
    ::close(fd);
    return Status::Error("events.log was no longer written to");
  }
  // ReplaceDestination has closed the old descriptor by now.
  file_fd = fd;
  return Status();
}

}  // namespace riskd::logs
