// RawHttpConnection: one TCP connection to riskd's port that sends exactly
// the bytes a test gives and reads answers framed by their Content-Length,
// so that no client library tidies requests up on the way. Given
// TlsClientOptions, the same over TLS (OpenSSL as the client).
//
//   RawHttpConnection c;
//   c.Send(GetRequest("/risk/score/u1"));
//   std::optional<HttpAnswer> a = c.ReadAnswer();   // nullopt: none came
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct ssl_session_st;  // OpenSSL's SSL_SESSION

namespace riskd::testing {

// A TLS session a RawHttpConnection took part in, for another to resume.
using TlsSession = std::shared_ptr<ssl_session_st>;

struct HttpAnswer {
  int status = 0;
  std::string head;  // status line and header lines, as received
  std::string body;
  // The value of header `name` (any case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// How a RawHttpConnection speaks TLS. The server's certificate is checked
// against `ca_file` and for 127.0.0.1.
struct TlsClientOptions {
  std::string ca_file;
  std::string cert_file;  // the client certificate; empty: none is sent
  std::string key_file;
  int max_version = 0;  // OpenSSL's version number (TLS1_1_VERSION); 0: any
  // Offered for resumption (TLS 1.3: the server's session ticket), so that
  // the handshake skips the certificates and their signature; empty: none.
  TlsSession session;
};

class RawHttpConnection {
 public:
  // Connects to 127.0.0.1:port; a read that waits longer than
  // `receive_timeout` fails instead of hanging the test. With `tls`, then
  // makes the TLS handshake: connected() says whether it passed, on the
  // client's side (TLS 1.3 servers refuse a client certificate after it).
  explicit RawHttpConnection(int port = 8080,
                             std::chrono::milliseconds receive_timeout = std::chrono::seconds(10),
                             std::optional<TlsClientOptions> tls = std::nullopt);
  ~RawHttpConnection();
  RawHttpConnection(RawHttpConnection&& other) noexcept;  // not while reading
  RawHttpConnection& operator=(RawHttpConnection&&) = delete;
  RawHttpConnection(const RawHttpConnection&) = delete;

  bool connected() const { return connected_; }
  // False when the connection refused the bytes.
  bool Send(std::string_view bytes);
  // The next answer; `head`: it carries no body whatever its length says.
  std::optional<HttpAnswer> ReadAnswer(bool head = false);
  // True when the server closed the connection without sending more.
  bool ClosedByPeer();
  // Every byte until the server closes the connection (or a read times out).
  std::string ReadToEnd();
  // TLS only: ends the session with close_notify, as a client that leaves
  // does; the TCP connection stays open.
  void SendCloseNotify();
  // Ends the connection with a reset instead of an orderly close.
  void Reset();

  // TLS only: the last failure OpenSSL reported ("tlsv13 alert certificate
  // required"), and the SHA-256 fingerprint of the server's certificate.
  const std::string& tls_error() const { return tls_error_; }
  std::string PeerFingerprint() const;
  // TLS only: the session, once it can be resumed (TLS 1.3: after the
  // server's ticket has been read, as it is with the first answer); empty
  // before. resumed(): this connection's handshake resumed an earlier one.
  TlsSession ResumableSession() const;
  bool resumed() const;

 private:
  struct Tls;  // OpenSSL's objects
  // The number of bytes moved, 0 at the end, -1 on a failure (a time-out).
  long Read(char* data, size_t size);
  bool Receive();

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
  std::unique_ptr<Tls> tls_;
  std::string tls_error_;
};

// The SHA-256 fingerprint of the PEM certificate in `path`, as
// PeerFingerprint gives it; empty when it cannot be read.
std::string CertificateFingerprint(const std::string& path);

// One GET of `target` on a connection of its own to 127.0.0.1:port, waiting
// at most `timeout` for the answer; nullopt when none came.
std::optional<HttpAnswer> GetOnce(int port, std::string_view target,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// "GET <target> HTTP/1.1" with a Host header and `extra_headers` (each
// ending in CRLF), and the blank line.
std::string GetRequest(std::string_view target, std::string_view extra_headers = "");

// The default record riskd answers for a user without a row; the id must
// need no JSON escaping.
std::string DefaultRecord(std::string_view user_id);

}  // namespace riskd::testing
