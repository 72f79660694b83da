#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <utility>

namespace riskd::testing {
namespace {

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> HttpAnswer::Header(std::string_view name) const {
  size_t line = head.find("\r\n");
  while (line != std::string::npos && line + 2 < head.size()) {
    const size_t start = line + 2;
    const size_t end = head.find("\r\n", start);
    const std::string_view field(head.data() + start,
                                 (end == std::string::npos ? head.size() : end) - start);
    const size_t colon = field.find(':');
    if (colon != std::string_view::npos && SameNameIgnoringCase(field.substr(0, colon), name)) {
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    line = end;
  }
  return std::nullopt;
}

RawHttpConnection::RawHttpConnection(int port, std::chrono::milliseconds receive_timeout)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) return;
  timeval timeout{};
  timeout.tv_sec = receive_timeout.count() / 1000;
  timeout.tv_usec = (receive_timeout.count() % 1000) * 1000;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawHttpConnection::~RawHttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

RawHttpConnection::RawHttpConnection(RawHttpConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      connected_(std::exchange(other.connected_, false)),
      pending_(std::move(other.pending_)) {}

bool RawHttpConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawHttpConnection::Receive() {
  char chunk[16384];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  pending_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<HttpAnswer> RawHttpConnection::ReadAnswer(bool head) {
  size_t header_end;
  while ((header_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!Receive()) return std::nullopt;
  }
  HttpAnswer answer;
  answer.head = pending_.substr(0, header_end);
  pending_.erase(0, header_end + 4);
  // "HTTP/1.1 200 OK"
  if (answer.head.size() < 12 || answer.head.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  std::from_chars(answer.head.data() + 9, answer.head.data() + 12, answer.status);
  size_t length = 0;
  if (!head) {
    const std::string value = answer.Header("Content-Length").value_or("0");
    std::from_chars(value.data(), value.data() + value.size(), length);
  }
  while (pending_.size() < length) {
    if (!Receive()) return std::nullopt;
  }
  answer.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return answer;
}

bool RawHttpConnection::ClosedByPeer() {
  char byte;
  return pending_.empty() && ::recv(fd_, &byte, 1, 0) == 0;
}

std::string GetRequest(std::string_view target, std::string_view extra_headers) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" +
         std::string(extra_headers) + "\r\n";
}

std::string DefaultRecord(std::string_view user_id) {
  return "{\"user_id\":\"" + std::string(user_id) +
         "\",\"first_added\":\"0000-00-00T00:00:00.000Z\",\"last_update\":"
         "\"0000-00-00T00:00:00.000Z\",\"risk_level\":-1}";
}

}  // namespace riskd::testing
