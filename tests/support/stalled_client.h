// StalledClient: a TCP client of riskd's port that sends the bytes it is
// given (the start of something that never ends: a header, a TLS
// handshake) as fast as the kernel takes them, never anything more, and
// watches for the server to close the connection.
//
//   StalledClient c(header_without_its_end);
//   while (c.Pump()) {}            // what the kernel takes now
//   c.ClosedAfter();               // since the connect, once closed
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace riskd::testing {

class StalledClient {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to 127.0.0.1:port with a small send buffer, so that what riskd
  // does not read stays with the client, not in the kernel's socket memory,
  // which all processes share. `bytes` must outlive the client.
  explicit StalledClient(std::string_view bytes, int port = 8080);
  ~StalledClient();
  StalledClient(StalledClient&& other) noexcept;
  StalledClient& operator=(StalledClient&&) = delete;
  StalledClient(const StalledClient&) = delete;

  bool connected() const { return connected_; }
  size_t sent() const { return sent_; }

  // Sends what the kernel takes now; true when some bytes went.
  bool Pump();

  // How long after the connect the server closed the connection, once it
  // has; whatever it sent first is read and noted (answered()).
  std::optional<Clock::duration> ClosedAfter();
  bool answered() const { return answered_; }

 private:
  std::string_view bytes_;
  int fd_;
  bool connected_ = false;
  size_t sent_ = 0;
  Clock::time_point connected_at_;
  std::optional<Clock::duration> closed_after_;
  bool answered_ = false;
};

// Waits up to `timeout` for the server to close every one of `clients`;
// returns how many it has closed by then.
size_t WaitUntilAllClosed(std::vector<StalledClient>& clients, std::chrono::milliseconds timeout);

}  // namespace riskd::testing
