#include "internal/rest/rest.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <future>
#include <string>
#include <thread>

#include "internal/logs/logger.h"
#include "internal/rest/error_log.h"
#include "internal/rest/listener.h"
#include "internal/rest/session.h"

namespace riskd::rest {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/rest";

constexpr uint16_t kPort = 8080;
// I/O threads parse and write; they never block. The read pool's threads
// block on the store, so a read that waits on a lock stalls no connection.
constexpr int kIoThreads = 2;
constexpr int kReadThreads = 4;

// An exception that escapes an I/O handler drops that handler's connection
// (its session dies with the handler) and serving goes on.
void RunIo(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      WriteErrorLine(std::string("http: ") + e.what());
    }
  }
}

}  // namespace

void Start() {
  boost::asio::io_context io(kIoThreads);
  boost::asio::thread_pool read_pool(kReadThreads);
  Result<std::unique_ptr<Listener>> listener =
      Listener::Open(io, kPort, [&read_pool](boost::asio::ip::tcp::socket socket) {
        StartSession(std::move(socket), read_pool);
      });
  if (!listener.ok()) LOG_FATAL(listener.status());
  std::future<Status> failed = listener.value()->Start();
  for (int i = 0; i < kIoThreads; ++i) std::thread([&io] { RunIo(io); }).detach();
  // Serving ends only with an error, and that ends the process.
  LOG_FATAL(failed.get());
}

}  // namespace riskd::rest
