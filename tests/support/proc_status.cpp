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

std::vector<ThreadScheduling> ThreadSchedulings(pid_t pid) {
  // Fields of /proc/<pid>/task/<tid>/stat, counted from 1 (the thread id).
  constexpr int kNiceField = 19;
  constexpr int kPolicyField = 41;
  std::vector<ThreadScheduling> threads;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    const std::string stat = ReadFile(it->path() / "stat");
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;  // the thread ended meanwhile
    std::string name = ReadFile(it->path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // After the name, which may hold spaces: the state is field 3.
    std::istringstream fields(stat.substr(name_end + 2));
    ThreadScheduling thread{.name = name, .nice = 0, .policy = -1};
    std::string field;
    for (int i = 3; i <= kPolicyField && fields >> field; ++i) {
      if (i == kNiceField) thread.nice = std::atoi(field.c_str());
      if (i == kPolicyField) thread.policy = std::atoi(field.c_str());
    }
    threads.push_back(std::move(thread));
  }
  return threads;
}

}  // namespace riskd::testing
