#include "internal/ops/ops.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/logs/logger.h"
#include "internal/metrics/consumer_progress.h"
#include "internal/metrics/service_metrics.h"
#include "internal/ops/catch_up.h"
#include "internal/ops/exposition.h"
#include "internal/ops/ops_routes.h"
#include "internal/ops/readiness.h"
#include "internal/rest/drain.h"
#include "internal/threads/thread_name.h"

namespace riskd::ops {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/ops";
using logs::LogLevel;

// How often the monitor looks at the lag, and how often it reads the store.
// A read of the store answers within a few seconds whatever the store does
// (database.h), so the monitor never hangs on it.
constexpr std::chrono::seconds kTick{1};
constexpr std::chrono::seconds kStoreCheckEvery{5};
// A write attempt running longer than this counts as a store that does not
// answer. The writer never gives a statement up on its own side (a late
// commit could overtake a retry), so only this says it is stuck.
constexpr std::chrono::seconds kWriteAttemptLimit{5};

// What the listener needs for the life of the process. Never destroyed:
// the I/O threads may still answer while the process exits.
class Ops {
 public:
  Ops(rest::ListenAddress address, int64_t max_lag, const tls::ServedTls& tls)
      : max_lag_(max_lag),
        exposition_(Exposition::Sources{.writer_queue_depth = database::WriterQueueDepth,
                                        .events_held = database::EventsHeldForStore,
                                        .readiness = [this] { return Judge(); }},
                    [&tls] { return tls.ExpiryTimestamps(); }),
        routes_(exposition_, [this] { return Judge(); }),
        server_{std::move(address), routes_, tls.ops()} {}

  const rest::ExtraServer& server() const { return server_; }

  // Thread-safe.
  Readiness Judge() const {
    const metrics::StoreMetrics& store = metrics::Service().store;
    const bool usable = store_read_.load(std::memory_order_relaxed) &&
                        !store.write_failing.load(std::memory_order_relaxed) &&
                        !WriteAttemptStuck(store);
    return JudgeReadiness(usable, metrics::Consumer().Take(), max_lag_, rest::Draining());
  }

  // The monitor thread's body: never returns.
  [[noreturn]] void Monitor() {
    NameThisThread("riskd:ops");
    CatchUpReport report;
    std::chrono::steady_clock::time_point checked_store;
    for (bool first = true;; first = false) {
      const auto now = std::chrono::steady_clock::now();
      if (first || now - checked_store >= kStoreCheckEvery) {
        CheckStore();
        checked_store = now;
      }
      if (std::optional<std::string> text = report.Next(Judge(), Applied(), now)) {
        LOG_MESSAGE(LogLevel::kInfo, *text);
      }
      std::this_thread::sleep_for(kTick);
    }
  }

 private:
  // The store is usable for reads when a read of it works: a user nobody
  // has, so the answer is cheap. A failure is logged by the read itself.
  void CheckStore() {
    store_read_.store(database::UserExists("").ok(), std::memory_order_relaxed);
  }

  static bool WriteAttemptStuck(const metrics::StoreMetrics& store) {
    const int64_t started = store.attempt_started.load(std::memory_order_relaxed);
    if (started == 0) return false;
    const auto since = std::chrono::steady_clock::now() -
                       std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(started));
    return since > kWriteAttemptLimit;
  }

  static uint64_t Applied() {
    const metrics::StoreMetrics& store = metrics::Service().store;
    return store.inserted.Value() + store.updated.Value() + store.failed_write.Value();
  }

  const int64_t max_lag_;
  std::atomic<bool> store_read_{false};  // until the first check says otherwise
  Exposition exposition_;
  OpsRoutes routes_;
  const rest::ExtraServer server_;
};

int64_t ConfiguredMaxLag() {
  const std::string text = config::settingText("ready_max_lag");
  if (text.empty()) return kDefaultReadyMaxLag;
  int64_t value = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) {
    LOG_FATAL("ready_max_lag ", text, ": not a whole number of events");
  }
  return value;
}

}  // namespace

const rest::ExtraServer* Start(const tls::ServedTls& tls) {
  const std::string configured = config::settingText("ops_address");
  if (configured.empty()) return nullptr;
  Result<rest::ListenAddress> address = rest::ParseListenAddress(configured);
  if (!address.ok()) LOG_FATAL(address.status());
  const int64_t max_lag = ConfiguredMaxLag();
  auto* ops = new Ops(std::move(address.value()), max_lag, tls);
  std::thread([ops] { ops->Monitor(); }).detach();
  return &ops->server();
}

}  // namespace riskd::ops
