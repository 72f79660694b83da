// RawHttpConnection: one TCP connection to riskd's port that sends exactly
// the bytes a test gives and reads answers framed by their Content-Length,
// so that no client library tidies requests up on the way.
//
//   RawHttpConnection c;
//   c.Send(GetRequest("/risk/score/u1"));
//   std::optional<HttpAnswer> a = c.ReadAnswer();   // nullopt: none came
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace riskd::testing {

struct HttpAnswer {
  int status = 0;
  std::string head;  // status line and header lines, as received
  std::string body;
  // The value of header `name` (any case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

class RawHttpConnection {
 public:
  // Connects to 127.0.0.1:port; a read that waits longer than
  // `receive_timeout` fails instead of hanging the test.
  explicit RawHttpConnection(int port = 8080,
                             std::chrono::milliseconds receive_timeout = std::chrono::seconds(10));
  ~RawHttpConnection();
  RawHttpConnection(RawHttpConnection&& other) noexcept;
  RawHttpConnection& operator=(RawHttpConnection&&) = delete;
  RawHttpConnection(const RawHttpConnection&) = delete;

  bool connected() const { return connected_; }
  // False when the connection refused the bytes.
  bool Send(std::string_view bytes);
  // The next answer; `head`: it carries no body whatever its length says.
  std::optional<HttpAnswer> ReadAnswer(bool head = false);
  // True when the server closed the connection without sending more.
  bool ClosedByPeer();

 private:
  bool Receive();

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// "GET <target> HTTP/1.1" with a Host header and `extra_headers` (each
// ending in CRLF), and the blank line.
std::string GetRequest(std::string_view target, std::string_view extra_headers = "");

// The default record riskd answers for a user without a row; the id must
// need no JSON escaping.
std::string DefaultRecord(std::string_view user_id);

}  // namespace riskd::testing
