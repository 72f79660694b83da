// A listener's server-side TLS context, built from its files.
//
// TLS 1.2 and 1.3 only; for 1.2 ECDHE key exchange with AEAD ciphers in the
// server's order; no compression, no renegotiation; ALPN "http/1.1" (a
// client offering only other protocols is refused); idle connections
// release their buffers (SSL_MODE_RELEASE_BUFFERS). With a client CA file,
// a client must present a certificate that chains to one of its CAs, or
// the handshake fails with TLS's own alert.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "internal/status/status.h"
#include "internal/tls/certificate_summary.h"
#include "internal/tls/tls_settings.h"

namespace riskd::tls {

struct ServerContext {
  std::shared_ptr<boost::asio::ssl::context> context;
  CertificateSummary certificate;  // the served (first) certificate's
};

// Reads the certificate, key and client CA files anew. An error names the
// key, the file and the reason, and never the key's password:
//   "http_tls_cert_file: open /etc/riskd/server.pem: No such file or directory"
//   "http_tls_cert_file: /etc/riskd/server.pem: no PEM certificate in the file"
//   "http_tls_key_file: /etc/riskd/server.key: the key does not match the
//    certificate in /etc/riskd/server.pem"
//   "http_tls_key_password: does not open the key in /etc/riskd/server.key"
//   "http_client_ca_file: /etc/riskd/ca.pem: no PEM certificate in the file"
// Any thread; touches no shared state.
Result<ServerContext> MakeServerContext(const TlsSettings& settings);

}  // namespace riskd::tls
