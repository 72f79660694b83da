#include "internal/service/shutdown.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "internal/connector/connector.h"
#include "internal/database/database.h"
#include "internal/logs/init_logs.h"
#include "internal/logs/logger.h"
#include "internal/rest/drain.h"
#include "internal/rest/rest.h"
#include "internal/threads/thread_name.h"

namespace riskd::service {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/service";
using logs::LogLevel;
using Clock = std::chrono::steady_clock;

// The steps' own limits, inside kShutdownLimit, so that a step that cannot
// finish (the store or the broker down) leaves time for the ones after it
// and for an orderly record of what was left.
constexpr std::chrono::milliseconds kWriterShare{6000};
constexpr std::chrono::milliseconds kKafkaShare{8500};
constexpr std::chrono::milliseconds kHttpShare{9500};

// Set once, by the signal thread, at the first SIGTERM or SIGINT.
std::atomic<bool> shutting_down{false};
// Set once the drain is over, before the consumer is told to stop: the
// steps' limits count from here.
std::atomic<int64_t> started_at{0};  // Clock ticks; 0: not stopping yet

Clock::time_point StartedAt() { return Clock::time_point(Clock::duration(started_at.load())); }

int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

sigset_t ServiceSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  return signals;
}

void Watchdog(Clock::time_point start) {
  NameThisThread("riskd:watchdog");
  std::this_thread::sleep_until(start + kShutdownLimit);
  LOG_MESSAGE(LogLevel::kError, "Shutdown did not finish within ",
              static_cast<int64_t>(kShutdownLimit.count()),
              "s; exiting now. Events whose offsets were not committed are read again at the "
              "next start.");
  std::_Exit(1);
}

void StopService() {
  const Clock::time_point start = Clock::now();
  started_at.store(start.time_since_epoch().count());
  std::thread(Watchdog, start).detach();
  connector::StopReading();
  // The writer may be in a statement that would outlast the limit (the
  // migration of a big table): cancelled, it leaves the writer facing an
  // unusable store, which the steps below already bound.
  database::InterruptLongStatements();
}

void BeginShutdown(int signal, std::chrono::seconds drain) {
  if (shutting_down.exchange(true)) return;
  LOG_MESSAGE(LogLevel::kInfo, "Shutting down on ", signal == SIGINT ? "SIGINT" : "SIGTERM",
              ": reading stops, the events read are applied and their offsets committed.");
  // /readyz answers 503 from now on, and answers close their connections,
  // so clients move to another instance while this one still serves and
  // applies what it read.
  rest::BeginDrain();
  if (drain.count() == 0) {
    StopService();
    return;
  }
  LOG_MESSAGE(LogLevel::kInfo, "Draining for ", static_cast<int64_t>(drain.count()),
              "s (shutdown_drain): /readyz answers 503 while both listeners serve.");
  // Off the signal thread, which goes on taking SIGHUP meanwhile.
  std::thread([drain] {
    NameThisThread("riskd:drain");
    std::this_thread::sleep_for(drain);
    LOG_MESSAGE(LogLevel::kInfo, "Drain over; stopping.");
    StopService();
  }).detach();
}

void ReopenLog() {
  if (const Status reopened = logs::ReopenLogFile(); !reopened.ok()) {
    LOG_MESSAGE(LogLevel::kError, "Unable to reopen the log file; records stay on the old one: ",
                reopened);
  }
}

[[noreturn]] void TakeSignals(sigset_t signals, const std::function<void()>& reload,
                              std::chrono::seconds drain) {
  NameThisThread("riskd:signals");
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGHUP) {
      ReopenLog();
      reload();
    } else {
      BeginShutdown(signal, drain);
    }
  }
}

}  // namespace

void HandleSignals(std::function<void()> reload, std::chrono::seconds drain) {
  const sigset_t signals = ServiceSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, reload = std::move(reload), drain] {
    TakeSignals(signals, reload, drain);
  }).detach();
}

void FinishShutdown() {
  const Clock::time_point start = StartedAt();
  bool complete = true;
  if (!database::FinishWriting(start + kWriterShare)) {
    complete = false;
    LOG_MESSAGE(LogLevel::kError,
                "The store did not take every event before the shutdown's limit; those events "
                "are read again at the next start.");
  }
  // Even after a store that did not finish: every stored offset is of an
  // event whose outcome is final.
  if (const Status left = connector::CommitAndLeave(start + kKafkaShare); !left.ok()) {
    complete = false;
    LOG_MESSAGE(LogLevel::kError, "Kafka: ", left,
                ". Events after the last commit are read again at the next start.");
  }
  if (!rest::Stop(start + kHttpShare)) {
    complete = false;
    LOG_MESSAGE(LogLevel::kError, "HTTP requests were still unanswered at the shutdown's limit.");
  }
  LOG_MESSAGE(LogLevel::kInfo, complete ? "Shutdown complete in " : "Shutdown incomplete after ",
              MillisecondsSince(start), "ms.");
  std::_Exit(complete ? 0 : 1);
}

}  // namespace riskd::service
