#include "tests/support/proc_status.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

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

std::vector<std::pair<std::string, int>> ThreadNiceness(pid_t pid) {
  std::vector<std::pair<std::string, int>> threads;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    const std::string stat = ReadFile(it->path() / "stat");
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;  // the thread ended meanwhile
    std::string name = ReadFile(it->path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // After the name: state, then fields 4 .. 19 of which niceness is the last.
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    threads.emplace_back(name, std::atoi(field.c_str()));
  }
  return threads;
}

}  // namespace riskd::testing
