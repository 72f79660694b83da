#include "internal/ops/process_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "internal/rest/descriptor_reserve.h"

namespace riskd::ops {
namespace {

// The boot time, seconds since the epoch (/proc/stat "btime"); the
// process's start is counted from it in clock ticks.
std::optional<double> BootTime() {
  std::ifstream stat("/proc/stat");
  std::string key;
  double value = 0;
  while (stat >> key) {
    if (key == "btime" && stat >> value) return value;
    stat.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcessStats> ReadProcessStats() {
  std::ifstream file("/proc/self/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The command name in parentheses may hold spaces and ')': the fields
  // are counted from the last ')'.
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(name_end + 2));
  // Field 3 (state) is the first here; utime is 14, stime 15, starttime
  // 22, vsize 23, rss 24 (proc(5)).
  std::string value[22];
  for (std::string& v : value) {
    if (!(fields >> v)) return std::nullopt;
  }
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  ProcessStats stats;
  stats.cpu_seconds = (std::stod(value[14 - 3]) + std::stod(value[15 - 3])) / ticks;
  stats.virtual_bytes = std::stod(value[23 - 3]);
  stats.resident_bytes = std::stod(value[24 - 3]) * page;
  if (const std::optional<double> boot = BootTime()) {
    stats.start_time_seconds = *boot + std::stod(value[22 - 3]) / ticks;
  }
  if (const std::optional<size_t> open = rest::CountOpenDescriptors()) {
    stats.open_fds = static_cast<double>(*open);
  }
  stats.max_fds = static_cast<double>(rest::OpenFileLimit());
  return stats;
}

}  // namespace riskd::ops
