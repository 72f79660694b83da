#include "internal/rest/rest.h"

#include <algorithm>
#include <future>
#include <thread>

#include "internal/logs/logger.h"
#include "internal/rest/io_threads.h"
#include "internal/rest/listener.h"
#include "internal/rest/session.h"

namespace riskd::rest {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/rest";

constexpr uint16_t kPort = 8080;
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

}  // namespace

void Start() {
  IoThreads io(IoThreadCount());
  ReadPool read_pool(kReadThreads);
  Result<std::unique_ptr<Listener>> listener = Listener::Open(
      io.First(), kPort, [&io] { return io.Next(); },
      [&read_pool](boost::asio::ip::tcp::socket socket) {
        StartSession(std::move(socket), read_pool);
      });
  if (!listener.ok()) LOG_FATAL(listener.status());
  std::future<Status> failed = listener.value()->Start();
  io.Start();
  // Serving ends only with an error, and that ends the process.
  LOG_FATAL(failed.get());
}

}  // namespace riskd::rest
