#include "internal/rest/rest.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/logs/logger.h"
#include "internal/metrics/service_metrics.h"
#include "internal/rest/descriptor_reserve.h"
#include "internal/rest/drain.h"
#include "internal/rest/header_budget.h"
#include "internal/rest/io_threads.h"
#include "internal/rest/listener.h"
#include "internal/rest/memory_return.h"
#include "internal/rest/request_limits.h"
#include "internal/rest/session.h"
#include "internal/threads/thread_name.h"

namespace riskd::rest {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/rest";

// I/O threads parse, write, and read the store only while they hold its
// lock (store_read_turn.h); they never wait for it. The read pool's threads
// do, so a read that waits for the lock stalls no connection.
//
// An I/O thread that never waits keeps a core busy under load; half the
// cores leaves the rest to the store writer, the consumer and the clients
// that usually share the machine. (On two cores one I/O thread answered
// about a tenth more requests than two: bench/http.)
int IoThreadCount() {
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2));
}
constexpr int kReadThreads = 4;

using logs::LogLevel;

// One warning when the accept loop starts waiting for descriptors, and at
// most one a minute while a crowd keeps it at the edge.
class ConnectionGate {
 public:
  explicit ConnectionGate(DescriptorReserve& reserve) : reserve_(reserve) {}

  // REQUIRES: called by the accept loop only.
  bool operator()() {
    if (reserve_.RoomForConnection()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (!warned_at_ || now - *warned_at_ >= std::chrono::minutes(1)) {
      warned_at_ = now;
      LOG_MESSAGE(LogLevel::kWarning, "HTTP connections wait: ", reserve_.open_at_last_count(),
                  " of ", reserve_.limit(), " descriptors are open, and ", reserve_.reserve(),
                  " are kept free for the store, Kafka and the log.");
    }
    return false;
  }

 private:
  DescriptorReserve& reserve_;
  std::optional<std::chrono::steady_clock::time_point> warned_at_;
};

// `http_address`, or every local address on port 8080 when it is not set.
Result<ListenAddress> ConfiguredListenAddress() {
  const std::string configured = config::settingText("http_address");
  return ParseListenAddress(configured.empty() ? kDefaultListenAddress : configured);
}

// The running listeners, for Stop; `stopped` once Stop has been called.
std::mutex listener_mutex;
std::vector<Listener*> running_listeners;  // guarded by listener_mutex
bool stopped = false;                      // guarded by listener_mutex

// Publishes a listener for Stop, closing it at once when Stop came first.
void Publish(Listener& listener) {
  std::lock_guard lock(listener_mutex);
  running_listeners.push_back(&listener);
  if (stopped) listener.Close();
}

// A listener whose sessions share `shared`. Every accept loop runs on
// io.First(), so the gates ask `descriptors` from one thread at a time, as
// it requires.
Result<std::unique_ptr<Listener>> OpenListener(IoThreads& io, const ListenAddress& address,
                                               const SessionShared& shared,
                                               DescriptorReserve& descriptors) {
  return Listener::Open(
      io.First(), address, [&io] { return io.Next(); },
      [&shared, &descriptors](boost::asio::ip::tcp::socket socket) {
        StartSession(std::move(socket), shared, descriptors.Hold());
      },
      ConnectionGate(descriptors));
}

// An accept loop that ends with an error ends the process; one closed by
// Stop has done its part.
void FatalWhenServingFails(std::future<Status> ended) {
  const Status status = ended.get();
  if (!status.ok()) LOG_FATAL(status);
}

// The listen thread has nothing else to do while the accept loop runs, and
// is on no request's path: it looks at the connections every second and
// returns freed memory once a burst of them has gone (memory_return.h).
void ReturnMemoryWhileServing(const std::future<Status>& ended) {
  MemoryReturn memory_return;
  while (ended.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    memory_return.Check(metrics::Service().http.open_connections.Value(),
                        MemoryReturn::Clock::now());
  }
}

}  // namespace

bool Stop(std::chrono::steady_clock::time_point deadline) {
  BeginDrain();
  {
    std::lock_guard lock(listener_mutex);
    stopped = true;
    for (Listener* listener : running_listeners) listener->Close();
  }
  while (RequestsUnanswered() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Start(const ExtraServer* extra, const tls::ListenerTls* tls) {
  NameThisThread("riskd:listen");
  IoThreads io(IoThreadCount());
  ReadPool read_pool(kReadThreads);
  HeaderBudget header_budget(kHeaderBudget);
  const SessionShared shared{read_pool, header_budget, {}, RiskRoutes(), tls};
  DescriptorReserve descriptors(OpenFileLimit(), kDescriptorReserve);
  const Result<ListenAddress> address = ConfiguredListenAddress();
  if (!address.ok()) LOG_FATAL(address.status());
  Result<std::unique_ptr<Listener>> listener =
      OpenListener(io, address.value(), shared, descriptors);
  if (!listener.ok()) LOG_FATAL(listener.status());
  Publish(*listener.value());
  std::future<Status> failed = listener.value()->Start();

  // Like everything above, these live as long as this call, which never
  // returns.
  std::optional<SessionShared> extra_shared;
  std::unique_ptr<Listener> extra_listener;
  if (extra != nullptr) {
    extra_shared.emplace(SessionShared{read_pool, header_budget, {}, extra->routes, extra->tls});
    Result<std::unique_ptr<Listener>> opened =
        OpenListener(io, extra->address, *extra_shared, descriptors);
    if (!opened.ok()) LOG_FATAL(opened.status());
    extra_listener = std::move(opened.value());
    Publish(*extra_listener);
    std::thread(FatalWhenServingFails, extra_listener->Start()).detach();
  }
  io.Start();
  ReturnMemoryWhileServing(failed);
  FatalWhenServingFails(std::move(failed));
  // Closed by Stop: the sessions still answer on the I/O threads until the
  // process ends, which the shutdown does once they have.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace riskd::rest
