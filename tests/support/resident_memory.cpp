#include "tests/support/resident_memory.h"

#include <sstream>
#include <string>

#include "tests/support/files.h"

namespace riskd::testing {

std::optional<size_t> ResidentBytes(pid_t pid) {
  for (const std::string& line : Lines(ReadFile("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    size_t kib = 0;
    if (fields >> kib) return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace riskd::testing
