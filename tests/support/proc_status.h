// What /proc shows of another process, for tests that bound its use of
// descriptors and memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace riskd::testing {

// The descriptors `pid` has open.
size_t OpenDescriptors(pid_t pid);

// The line of /proc/<pid>/status for `key` ("VmRSS: 1234 kB"), or "<key>: ?".
std::string ProcStatus(pid_t pid, const std::string& key);

// The resident set of `pid` in bytes (0 when unknown).
size_t ResidentBytes(pid_t pid);

struct ThreadScheduling {
  std::string name;
  int nice;
  int policy;  // SCHED_OTHER, SCHED_IDLE, ...
};

// Each thread of `pid`: its name, niceness and scheduling policy.
std::vector<ThreadScheduling> ThreadSchedulings(pid_t pid);

}  // namespace riskd::testing
