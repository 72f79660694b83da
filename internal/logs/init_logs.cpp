#include "internal/logs/init_logs.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/config/config.h"
#include "internal/logs/logger.h"

namespace riskd::logs {

void InitLogs() {
  const int fd = ::open("events.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::fprintf(stderr, "Unable to open log file to write to: open events.log: %s\n",
                 std::strerror(errno));
    std::exit(2);
  }
  ServiceLogger().SwitchToService(fd, getLevel(config::settingText("log_level")));
}

}  // namespace riskd::logs
