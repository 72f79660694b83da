// The three forms a log record is written in. Pure functions: they format,
// the Logger writes.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "internal/logs/log_level.h"

namespace riskd::logs {

// Where a logging call stands. `package` is "riskd/internal/<pkg>" or "main".
struct Caller {
  std::string_view package;
  std::string_view function;
  std::string_view file;
  int line;
};

struct Record {
  std::time_t time;
  LogLevel level;
  std::string message;
};

// RFC 3339 in the process's local zone, whole seconds, Z for a zero offset.
std::string FormatTime(std::time_t time);

// {"file":..,"func":..,"level":..,"msg":..,"time":..} and a line feed.
std::string FormatJsonRecord(const Record& record, const Caller& caller);

// time="..." level=info msg="..." and a line feed (msg left out when empty).
std::string FormatPlainRecord(const Record& record);

// `text` between double quotes, with backslash escapes for quotes,
// backslashes and anything not printable: how the plain form quotes a value,
// and how error texts quote a name or a path.
std::string QuoteText(std::string_view text);

// The coloured form for a terminal: level word, seconds since start, message.
std::string FormatTerminalRecord(const Record& record, int64_t seconds_since_start);

}  // namespace riskd::logs
