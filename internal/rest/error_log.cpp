/*
 * Builds a timestamped line in memory and passes it to standard error in a single call, with no
 * stream buffer between.
 */
#include "internal/rest/error_log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace riskd::rest {

void WriteErrorLine(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char prefix[80];
  // tm_year counts from 1900 and tm_mon from 0.
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = prefix;
  line += text;
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace riskd::rest
