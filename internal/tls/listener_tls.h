// One listener's TLS while the process runs: the context new connections
// take, the client names they must present, and the reload on SIGHUP.
//
// A connection takes Context() once, for its handshake, and keeps it: a
// reload swaps the pointer for new connections, and the old context lives
// on for as long as a connection holds it. A connection asks IsCurrent at
// each request boundary, so that one accepted under a replaced context (a
// CA that no longer trusts its client) is not served another request.
//
// Thread safety: any method from any thread; Reload from one thread at a
// time.
#pragma once

#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/status/status.h"
#include "internal/tls/certificate_summary.h"
#include "internal/tls/tls_settings.h"

namespace riskd::tls {

// A served certificate this close to its end, or past it, gets a warning.
inline constexpr std::chrono::hours kExpiryWarning{24 * 14};

class ListenerTls {
 public:
  // Builds the first context (server_context.h); its errors as there.
  static Result<std::unique_ptr<ListenerTls>> Load(TlsSettings settings);

  ListenerTls(const ListenerTls&) = delete;
  ListenerTls& operator=(const ListenerTls&) = delete;

  const std::string& listener() const { return settings_.listener; }

  // The context a new connection's handshake uses.
  std::shared_ptr<boost::asio::ssl::context> Context() const { return context_.load(); }

  // Whether `context` is still the one new connections get: false once a
  // reload has replaced it.
  bool IsCurrent(const std::shared_ptr<boost::asio::ssl::context>& context) const {
    return context_.load() == context;
  }

  // Whether a client that passed the handshake may send requests: always
  // without a name list, else when its certificate presents an allowed
  // name (client_names.h). A refusal writes a warning naming the presented
  // name, at most one a minute for each name.
  bool Admit(X509* peer_certificate) const;

  // The served certificate, as last loaded.
  CertificateSummary Certificate() const;

  // An info record naming the served certificate (subject, serial, not
  // after), then WarnIfExpiring.
  void LogCertificate(int64_t now_seconds) const;

  // Reads every file again. Files unchanged since they were loaded (by
  // their digest, files_digest.h) keep the context and so every open
  // connection. Otherwise, on success new connections get the new context
  // and LogCertificate runs; on failure the old one stays and an error
  // record names the key, the file and the reason.
  void Reload(int64_t now_seconds);

  // A warning record when the served certificate ends within
  // kExpiryWarning of `now_seconds`, or has ended.
  void WarnIfExpiring(int64_t now_seconds) const;

 private:
  ListenerTls(TlsSettings settings, std::shared_ptr<boost::asio::ssl::context> context,
              CertificateSummary certificate);

  const TlsSettings settings_;
  std::atomic<std::shared_ptr<boost::asio::ssl::context>> context_;
  // The digest of the files the context was made from; Reload's only.
  std::string loaded_digest_;

  mutable std::mutex mutex_;
  CertificateSummary certificate_;  // guarded by mutex_
  // When each refused name was last warned of; guarded by mutex_.
  mutable std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> warned_;
};

}  // namespace riskd::tls
