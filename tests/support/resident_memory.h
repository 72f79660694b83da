// The resident memory of a running process, for tests that hold a process
// under load and check that its memory stays within a bound.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace riskd::testing {

// VmRSS of `pid` in bytes; nullopt when the process is gone.
std::optional<size_t> ResidentBytes(pid_t pid);

}  // namespace riskd::testing
