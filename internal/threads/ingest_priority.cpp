#include "internal/threads/ingest_priority.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "internal/logs/logger.h"
#include "internal/status/status.h"

namespace riskd {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/threads";
constexpr int kWeakestNice = 19;

std::string ThisThreadName() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "?";
  return name;
}

}  // namespace

int IngestNice(int current) { return std::min(current + kIngestNiceSteps, kWeakestNice); }

int ThisThreadNice() {
  // Asking about one's own thread does not fail, so the -1 a failure
  // returns needs no errno check: it is a niceness here.
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

void LowerThisThreadForIngest() {
  // On Linux PRIO_PROCESS with a thread id sets that one thread's niceness,
  // not the whole process's.
  const int nice = IngestNice(ThisThreadNice());
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice) != 0) {
    const Status refused = ErrnoError("setpriority", "thread " + ThisThreadName(), errno);
    LOG_MESSAGE(logs::LogLevel::kWarning, "Could not lower the ingest's scheduling priority: ",
                refused);
  }
}

}  // namespace riskd
