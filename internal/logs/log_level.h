// Severity of a log record. A lower number is more severe; a record is
// written when its number is at most the threshold's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace riskd::logs {

enum class LogLevel : uint32_t {
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
};

// The word written in records: "fatal", "error", "warning", "info", "debug".
std::string_view LevelWord(LogLevel level);

// The threshold a "log_level" setting names: "debug", "info", "warn" (or
// "warning"), "error", "fatal", without regard to letter case, as every
// enumerated value of the configuration is compared. None for other text,
// the empty text included.
std::optional<LogLevel> ParseLevel(std::string_view setting);

// ParseLevel's threshold, info when it names none.
LogLevel getLevel(std::string_view setting);

}  // namespace riskd::logs
