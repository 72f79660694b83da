// The process's own resource use, as Prometheus's standard process_*
// metrics name it, read from /proc at scrape time.
#pragma once

#include <optional>

namespace riskd::ops {

struct ProcessStats {
  double cpu_seconds = 0;         // user and system time so far
  double resident_bytes = 0;      // resident set size
  double virtual_bytes = 0;       // virtual memory size
  double start_time_seconds = 0;  // since the Unix epoch
  std::optional<double> open_fds;
  double max_fds = 0;  // the soft limit
};

// nullopt when /proc/self/stat cannot be read (not Linux, or no procfs).
std::optional<ProcessStats> ReadProcessStats();

}  // namespace riskd::ops
