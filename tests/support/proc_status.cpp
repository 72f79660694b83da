#include "tests/support/proc_status.h"

#include <cstdlib>
#include <filesystem>

#include "tests/support/files.h"

namespace riskd::testing {

size_t OpenDescriptors(pid_t pid) {
  std::error_code error;
  size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

std::string ProcStatus(pid_t pid, const std::string& key) {
  for (const std::string& line : Lines(ReadFile("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.rfind(key + ":", 0) == 0) return line;
  }
  return key + ": ?";
}

size_t ResidentBytes(pid_t pid) {
  const std::string line = ProcStatus(pid, "VmRSS");
  return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10) * 1024;
}

}  // namespace riskd::testing
