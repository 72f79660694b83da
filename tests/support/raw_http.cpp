#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>

#include "internal/tls/openssl_handles.h"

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

std::string OpenSslErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string Fingerprint(X509* certificate) {
  if (certificate == nullptr) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1) return "";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02X", digest[i]);
    text += byte;
  }
  return text;
}

}  // namespace

struct RawHttpConnection::Tls {
  tls::UniqueSslContext context;
  tls::UniqueSsl ssl;
};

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

RawHttpConnection::RawHttpConnection(int port, std::chrono::milliseconds receive_timeout,
                                     std::optional<TlsClientOptions> tls)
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
  if (!connected_ || !tls) return;

  tls_ = std::make_unique<Tls>();
  tls_->context.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* context = tls_->context.get();
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(context, tls->ca_file.c_str(), nullptr);
  if (tls->max_version != 0) {
    // Old versions are below OpenSSL's own floor: lowered for the client
    // that plays an old one.
    SSL_CTX_set_security_level(context, 0);
    SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(context, tls->max_version);
    SSL_CTX_set_max_proto_version(context, tls->max_version);
  }
  if (!tls->cert_file.empty()) {
    SSL_CTX_use_certificate_chain_file(context, tls->cert_file.c_str());
    SSL_CTX_use_PrivateKey_file(context, tls->key_file.c_str(), SSL_FILETYPE_PEM);
  }
  tls_->ssl.reset(SSL_new(context));
  SSL* ssl = tls_->ssl.get();
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  SSL_set_fd(ssl, fd_);
  if (tls->session) SSL_set_session(ssl, tls->session.get());
  connected_ = SSL_connect(ssl) == 1;
  if (!connected_) tls_error_ = OpenSslErrorText();
}

RawHttpConnection::~RawHttpConnection() {
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
}

RawHttpConnection::RawHttpConnection(RawHttpConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      connected_(std::exchange(other.connected_, false)),
      pending_(std::move(other.pending_)),
      tls_(std::move(other.tls_)),
      tls_error_(std::move(other.tls_error_)) {}

bool RawHttpConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const long n = tls_ ? SSL_write(tls_->ssl.get(), bytes.data(), static_cast<int>(bytes.size()))
                        : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (tls_) tls_error_ = OpenSslErrorText();
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

long RawHttpConnection::Read(char* data, size_t size) {
  if (!tls_) return ::recv(fd_, data, size, 0);
  const int n = SSL_read(tls_->ssl.get(), data, static_cast<int>(size));
  if (n > 0) return n;
  const int error = SSL_get_error(tls_->ssl.get(), n);
  if (error == SSL_ERROR_ZERO_RETURN) return 0;  // close_notify
  const std::string text = OpenSslErrorText();
  if (!text.empty()) tls_error_ = text;
  // The end of the stream without close_notify is an end too.
  if (error == SSL_ERROR_SSL && text.find("unexpected eof") != std::string::npos) return 0;
  if (error == SSL_ERROR_SYSCALL && errno == 0) return 0;
  return -1;
}

bool RawHttpConnection::Receive() {
  char chunk[16384];
  const long n = Read(chunk, sizeof chunk);
  if (n <= 0) return false;
  pending_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::string RawHttpConnection::ReadToEnd() {
  while (Receive()) {
  }
  return std::exchange(pending_, std::string());
}

void RawHttpConnection::SendCloseNotify() {
  if (tls_) SSL_shutdown(tls_->ssl.get());
}

void RawHttpConnection::Reset() {
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  tls_.reset();
  ::close(std::exchange(fd_, -1));
}

std::string RawHttpConnection::PeerFingerprint() const {
  if (!tls_) return "";
  X509* certificate = SSL_get1_peer_certificate(tls_->ssl.get());
  const std::string text = Fingerprint(certificate);
  X509_free(certificate);
  return text;
}

TlsSession RawHttpConnection::ResumableSession() const {
  if (!tls_) return nullptr;
  SSL_SESSION* session = SSL_get1_session(tls_->ssl.get());
  if (session != nullptr && SSL_SESSION_is_resumable(session) != 1) {
    SSL_SESSION_free(session);
    session = nullptr;
  }
  return TlsSession(session, SSL_SESSION_free);
}

bool RawHttpConnection::resumed() const { return tls_ && SSL_session_reused(tls_->ssl.get()) == 1; }

std::string CertificateFingerprint(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return "";
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  const std::string text = Fingerprint(certificate);
  X509_free(certificate);
  return text;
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
  return pending_.empty() && Read(&byte, 1) == 0;
}

std::string GetRequest(std::string_view target, std::string_view extra_headers) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" +
         std::string(extra_headers) + "\r\n";
}

std::optional<HttpAnswer> GetOnce(int port, std::string_view target,
                                  std::chrono::milliseconds timeout) {
  RawHttpConnection connection(port, timeout);
  if (!connection.connected() || !connection.Send(GetRequest(target))) return std::nullopt;
  return connection.ReadAnswer();
}

std::string DefaultRecord(std::string_view user_id) {
  return "{\"user_id\":\"" + std::string(user_id) +
         "\",\"first_added\":\"0000-00-00T00:00:00.000Z\",\"last_update\":"
         "\"0000-00-00T00:00:00.000Z\",\"risk_level\":-1}";
}

}  // namespace riskd::testing
