#include "tests/support/stalled_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "tests/support/wait_until.h"

namespace riskd::testing {

StalledClient::StalledClient(std::string_view bytes, int port)
    : bytes_(bytes),
      fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      connected_at_(Clock::now()) {
  const int send_buffer = 16384;
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               ::fcntl(fd_, F_SETFL, O_NONBLOCK) == 0;
}

StalledClient::~StalledClient() {
  if (fd_ >= 0) ::close(fd_);
}

StalledClient::StalledClient(StalledClient&& other) noexcept
    : bytes_(other.bytes_),
      fd_(std::exchange(other.fd_, -1)),
      connected_(other.connected_),
      sent_(other.sent_),
      connected_at_(other.connected_at_),
      closed_after_(other.closed_after_),
      answered_(other.answered_) {}

bool StalledClient::Pump() {
  if (closed_after_ || sent_ == bytes_.size()) return false;
  const ssize_t n = ::send(fd_, bytes_.data() + sent_, bytes_.size() - sent_, MSG_NOSIGNAL);
  if (n <= 0) return false;
  sent_ += static_cast<size_t>(n);
  return true;
}

std::optional<StalledClient::Clock::duration> StalledClient::ClosedAfter() {
  if (closed_after_) return closed_after_;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      answered_ = true;
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      closed_after_ = Clock::now() - connected_at_;
    }
    return closed_after_;
  }
}

size_t WaitUntilAllClosed(std::vector<StalledClient>& clients, std::chrono::milliseconds timeout) {
  size_t closed = 0;
  WaitUntil(
      [&] {
        closed = 0;
        for (StalledClient& client : clients) closed += client.ClosedAfter().has_value();
        return closed == clients.size();
      },
      timeout);
  return closed;
}

}  // namespace riskd::testing
