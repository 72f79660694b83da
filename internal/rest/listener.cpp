/*
 * Opens a listening TCP socket and accepts connections on it in a loop of chained handlers. Open
 * prepares the acceptor step by step and only then builds a Listener. After Start, DoAccept leaves
 * either one accept or one timer wait pending, and the handler of each leads back to DoAccept
 * while the loop lives. The loop ends by leaving nothing pending, and just then it sets the
 * promise behind Start's future: with ok after Close, with an error when an accept fails for good.
 */
#include "internal/rest/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cctype>
#include <sstream>

#include "internal/rest/error_log.h"

namespace riskd::rest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr int kKeepAliveSeconds = 15;
constexpr std::chrono::milliseconds kRoomCheckInterval(100);

// "<op> tcp <address>: <syscall>: <system's text in lower case>".
std::string NetErrorText(std::string_view op, std::string_view address, std::string_view syscall,
                         const error_code& error) {
  std::string detail = error.message();
  if (!detail.empty())
    detail[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(detail[0])));
  std::string text(op);
  text += " tcp ";
  text += address;
  text += ": ";
  text += syscall;
  text += ": ";
  text += detail;
  return text;
}

// Opens a socket of `protocol`; for IPv6 one that takes IPv4 connections too.
// Names the failing call in `syscall`.
error_code OpenSocket(tcp::acceptor& acceptor, const tcp& protocol, std::string_view& syscall) {
  error_code error;
  syscall = "socket";
  acceptor.open(protocol, error);
  if (!error && protocol == tcp::v6()) {
    // Has to come before bind: Linux does not let a bound socket change this option.
    syscall = "setsockopt";
    acceptor.set_option(asio::ip::v6_only(false), error);
    // Open may try the same acceptor again for IPv4, and asio refuses to open one that is already
    // open.
    if (error) acceptor.close();
  }
  return error;
}

void ConfigureConnection(tcp::socket& socket) {
  // Best effort: a connection without probes or with Nagle still works.
  error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  socket.set_option(tcp::no_delay(true), ignored);
  const int seconds = kKeepAliveSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Open(asio::io_context& io, const ListenAddress& address,
                                                 PickExecutor pick_executor,
                                                 OnConnection on_connection,
                                                 RoomForConnection room_for_connection) {
  tcp::acceptor acceptor(io);
  std::string_view syscall;
  error_code error;
  tcp::endpoint endpoint(tcp::v6(), address.port);
  if (address.host.empty()) {
    error = OpenSocket(acceptor, endpoint.protocol(), syscall);
    if (error) {
      // No IPv6 on this host (or no dual stack): IPv4 alone.
      endpoint = tcp::endpoint(tcp::v4(), address.port);
      // Overwrites both error and syscall, so when both attempts fail, the IPv4 one is reported.
      error = OpenSocket(acceptor, endpoint.protocol(), syscall);
    }
  } else {
    syscall = "lookup";
    tcp::resolver resolver(io);
    const tcp::resolver::results_type found =
        resolver.resolve(address.host, std::to_string(address.port),
                         tcp::resolver::passive | tcp::resolver::numeric_service, error);
    if (!error && found.empty()) error = asio::error::host_not_found;
    if (!error) {
      endpoint = found.begin()->endpoint();
      error = OpenSocket(acceptor, endpoint.protocol(), syscall);
    }
  }
  if (!error) {
    syscall = "setsockopt";
    // Set before bind, so that a restarted server can take its port while old connections linger
    // in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  }
  if (!error) {
    syscall = "bind";
    acceptor.bind(endpoint, error);
  }
  if (!error) {
    syscall = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  // Each step runs only while error is clear, so syscall still names the one that failed.
  if (error) return Status::Error(NetErrorText("listen", address.text, syscall, error));
  return std::unique_ptr<Listener>(new Listener(io, std::move(acceptor), std::move(pick_executor),
                                                std::move(on_connection),
                                                std::move(room_for_connection)));
}

Listener::Listener(asio::io_context& io, tcp::acceptor acceptor, PickExecutor pick_executor,
                   OnConnection on_connection, RoomForConnection room_for_connection)
    : pick_executor_(std::move(pick_executor)),
      on_connection_(std::move(on_connection)),
      room_for_connection_(std::move(room_for_connection)),
      acceptor_(std::move(acceptor)),
      retry_timer_(io) {
  std::ostringstream address;
  error_code ignored;
  address << acceptor_.local_endpoint(ignored);
  address_text_ = address.str();
}

std::future<Status> Listener::Start() {
  std::future<Status> failed = failure_.get_future();
  // Runs on the caller's thread, not on the acceptor's executor, hence the need to start before
  // the io_context runs.
  DoAccept();
  return failed;
}

void Listener::Close() {
  // On the acceptor's own executor, where its one pending accept or wait
  // runs: both end with operation_aborted and find closing_ set.
  asio::post(acceptor_.get_executor(), [this] {
    if (closing_) return;
    closing_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
  });
}

// A promise throws when set twice. The loop is over once either this or a lasting accept error has
// set it, so a Close after such an error leaves the error in the future.
void Listener::Closed() { failure_.set_value(Status()); }

void Listener::DoAccept() {
  // Checked here because the timer's handler ignores its error: a cancelled wait and an expired
  // one both arrive at this line.
  if (closing_) return Closed();
  if (!room_for_connection_()) return RetryAfter(kRoomCheckInterval);
  // The new socket is bound to an executor picked now, before its connection exists; the handler
  // itself runs on the acceptor's executor.
  acceptor_.async_accept(pick_executor_(), [this](const error_code& error, tcp::socket socket) {
    OnAccept(error, std::move(socket));
  });
}

void Listener::RetryAfter(std::chrono::milliseconds wait) {
  retry_timer_.expires_after(wait);
  retry_timer_.async_wait([this](const error_code&) { DoAccept(); });
}

void Listener::OnAccept(const error_code& error, tcp::socket socket) {
  // Comes before the look at error: an accept aborted by Close is an orderly end. One that
  // succeeded just before Close ends here too, and its socket closes when the parameter is
  // destroyed.
  if (closing_) return Closed();
  if (error) {
    const std::string text = NetErrorText("accept", address_text_, "accept4", error);
    // An errno value has its meaning only in the system category; the same number elsewhere is
    // another error.
    if (error.category() != asio::error::get_system_category() ||
        !IsTemporaryAcceptError(error.value())) {
      failure_.set_value(Status::Error(text));
      return;
    }
    const std::chrono::milliseconds wait = backoff_.NextWait();
    WriteErrorLine("http: Accept error: " + text + "; retrying in " + WaitText(wait));
    return RetryAfter(wait);
  }
  backoff_.Reset();
  ConfigureConnection(socket);
  on_connection_(std::move(socket));
  DoAccept();
}

}  // namespace riskd::rest
