#include "internal/threads/ingest_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>

#include "internal/config/ascii_lower.h"
#include "internal/logs/logger.h"

namespace riskd {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/threads";
constexpr int kWeakestNice = 19;

std::atomic<IngestPriority> configured_priority{IngestPriority::kLow};

std::string ThisThreadName() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "?";
  return name;
}

void WarnRefused(const char* call, int errno_value) {
  const Status refused = ErrnoError(call, "thread " + ThisThreadName(), errno_value);
  LOG_MESSAGE(logs::LogLevel::kWarning,
              "Could not lower the ingest's scheduling priority: ", refused);
}

// On Linux these calls, given 0 or a thread id, change that one thread, not
// the whole process.
bool TakeIdlePolicy() {
  const sched_param param{};
  if (::sched_setscheduler(0, SCHED_IDLE, &param) == 0) return true;
  WarnRefused("sched_setscheduler", errno);
  return false;
}

void TakeIngestNice() {
  const int nice = IngestNice(ThisThreadNice());
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice) != 0) {
    WarnRefused("setpriority", errno);
  }
}

}  // namespace

Result<IngestPriority> ParseIngestPriority(std::string_view text) {
  const std::string priority = config::AsciiLower(text);
  if (priority.empty() || priority == "low") return IngestPriority::kLow;
  if (priority == "idle") return IngestPriority::kIdle;
  return Status::Error("ingest_priority " + std::string(text) +
                       ": not a priority riskd uses (low, the default, or idle)");
}

void SetIngestPriority(IngestPriority priority) { configured_priority = priority; }

int IngestNice(int current) { return std::min(current + kIngestNiceSteps, kWeakestNice); }

int ThisThreadNice() {
  // Asking about one's own thread does not fail, so the -1 a failure
  // returns needs no errno check: it is a niceness here.
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

void LowerThisThreadForIngest() {
  if (configured_priority == IngestPriority::kIdle && TakeIdlePolicy()) return;
  TakeIngestNice();
}

}  // namespace riskd
