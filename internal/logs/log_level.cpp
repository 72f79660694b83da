#include "internal/logs/log_level.h"

namespace riskd::logs {

std::string_view LevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::kFatal: return "fatal";
    case LogLevel::kError: return "error";
    case LogLevel::kWarning: return "warning";
    case LogLevel::kInfo: return "info";
    case LogLevel::kDebug: return "debug";
  }
  return "unknown";
}

LogLevel getLevel(std::string_view setting) {
  if (setting == "debug") return LogLevel::kDebug;
  if (setting == "warn") return LogLevel::kWarning;
  if (setting == "error") return LogLevel::kError;
  if (setting == "fatal") return LogLevel::kFatal;
  return LogLevel::kInfo;
}

}  // namespace riskd::logs
