#include "internal/rest/rest.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "internal/config/config.h"
#include "internal/logs/logger.h"
#include "internal/rest/descriptor_reserve.h"
#include "internal/rest/header_budget.h"
#include "internal/rest/io_threads.h"
#include "internal/rest/listener.h"
#include "internal/rest/request_limits.h"
#include "internal/rest/session.h"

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

// The extra server's accept loop ending is as fatal as the risk endpoint's.
[[noreturn]] void FatalWhenServingEnds(std::future<Status> failed) { LOG_FATAL(failed.get()); }

}  // namespace

void Start(const ExtraServer* extra) {
  IoThreads io(IoThreadCount());
  ReadPool read_pool(kReadThreads);
  HeaderBudget header_budget(kHeaderBudget);
  const SessionShared shared{read_pool, header_budget};
  DescriptorReserve descriptors(OpenFileLimit(), kDescriptorReserve);
  const Result<ListenAddress> address = ConfiguredListenAddress();
  if (!address.ok()) LOG_FATAL(address.status());
  Result<std::unique_ptr<Listener>> listener =
      OpenListener(io, address.value(), shared, descriptors);
  if (!listener.ok()) LOG_FATAL(listener.status());
  std::future<Status> failed = listener.value()->Start();

  // Like everything above, these live as long as this call, which never
  // returns.
  std::optional<SessionShared> extra_shared;
  std::unique_ptr<Listener> extra_listener;
  if (extra != nullptr) {
    extra_shared.emplace(SessionShared{read_pool, header_budget, {}, extra->routes});
    Result<std::unique_ptr<Listener>> opened =
        OpenListener(io, extra->address, *extra_shared, descriptors);
    if (!opened.ok()) LOG_FATAL(opened.status());
    extra_listener = std::move(opened.value());
    std::thread(FatalWhenServingEnds, extra_listener->Start()).detach();
  }
  io.Start();
  // Serving ends only with an error, and that ends the process.
  LOG_FATAL(failed.get());
}

}  // namespace riskd::rest
