#include "internal/rest/rest.h"

#include <future>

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
constexpr int kIoThreads = 2;
constexpr int kReadThreads = 4;

}  // namespace

void Start() {
  IoThreads io(kIoThreads);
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
