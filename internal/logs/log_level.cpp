/*
 * Translates between log levels and their words. Settings are lower-cased and then compared whole,
 * so "warn " with a trailing space matches nothing. ParseLevel keeps unknown text apart from a
 * real "info", while getLevel merges the two, so a caller can use the default and still report the
 * bad setting.
 */
#include "internal/logs/log_level.h"

#include <string>

#include "internal/config/ascii_lower.h"

namespace riskd::logs {

std::string_view LevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::kFatal: return "fatal";
    case LogLevel::kError: return "error";
    case LogLevel::kWarning: return "warning";
    case LogLevel::kInfo: return "info";
    case LogLevel::kDebug: return "debug";
  }
  // Reached only when `level` holds a number outside the enumerators.
  return "unknown";
}

std::optional<LogLevel> ParseLevel(std::string_view setting) {
  const std::string word = config::AsciiLower(setting);
  if (word == "debug") return LogLevel::kDebug;
  if (word == "info") return LogLevel::kInfo;
  // "warning" is the word records carry, so operators write it too.
  if (word == "warn" || word == "warning") return LogLevel::kWarning;
  if (word == "error") return LogLevel::kError;
  if (word == "fatal") return LogLevel::kFatal;
  return std::nullopt;
}

LogLevel getLevel(std::string_view setting) { return ParseLevel(setting).value_or(LogLevel::kInfo); }

}  // namespace riskd::logs
