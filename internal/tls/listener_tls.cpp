/*
 * Builds one listener's TLS state, swaps it on reload and decides which clients may send requests.
 * Load and Reload both take the files' digest first, then build the context, and keep the digest
 * only once the build succeeds. Handshakes read the context through an atomic pointer; the mutex
 * covers the certificate summary and the times of past warnings, which the const Admit also
 * updates.
 */
#include "internal/tls/listener_tls.h"

#include "internal/tls/files_digest.h"

#include "internal/logs/logger.h"
#include "internal/tls/client_names.h"
#include "internal/tls/server_context.h"

namespace riskd::tls {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/tls";
using logs::LogLevel;

constexpr std::chrono::minutes kNameWarningEvery{1};
// Names warned of are forgotten once this many are kept and their minute
// has passed: only certificates of a trusted CA get this far, but they
// need not be few.
constexpr size_t kWarnedNamesKept = 1024;

// The text doubles as the key of warned_, so a certificate with names a and b is limited as "a,
// b", apart from one with a alone.
std::string NamesText(const std::vector<std::string>& names) {
  if (names.empty()) return "(none)";
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

}  // namespace

Result<std::unique_ptr<ListenerTls>> ListenerTls::Load(TlsSettings settings) {
  // Taken before the files are read for the context: if one changes in between, the stored digest
  // is the older one and the next Reload sees a difference.
  std::string digest = FilesDigest(settings);
  Result<ServerContext> made = MakeServerContext(settings);
  if (!made.ok()) return made.status();
  auto loaded = std::unique_ptr<ListenerTls>(new ListenerTls(
      std::move(settings), std::move(made.value().context), std::move(made.value().certificate)));
  loaded->loaded_digest_ = std::move(digest);
  return loaded;
}

ListenerTls::ListenerTls(TlsSettings settings, std::shared_ptr<boost::asio::ssl::context> context,
                         CertificateSummary certificate)
    : settings_(std::move(settings)),
      context_(std::move(context)),
      certificate_(std::move(certificate)) {}

bool ListenerTls::Admit(X509* peer_certificate) const {
  if (settings_.client_names.empty()) return true;
  const std::vector<std::string> presented = PresentedNames(peer_certificate);
  if (AnyNameAllowed(presented, settings_.client_names)) return true;
  const std::string names = NamesText(presented);
  const auto now = std::chrono::steady_clock::now();
  {
    // One lock covers both lookup and update, so two threads refusing the same name at once write
    // one warning; it is released before logging.
    std::lock_guard lock(mutex_);
    const auto found = warned_.find(names);
    if (found != warned_.end() && now - found->second < kNameWarningEvery) return false;
    if (warned_.size() >= kWarnedNamesKept) {
      std::erase_if(warned_, [now](const auto& entry) {
        return now - entry.second >= kNameWarningEvery;
      });
    }
    warned_[names] = now;
  }
  LOG_MESSAGE(LogLevel::kWarning, "Client certificate ", names, " is not in ",
              settings_.Key("client_names"), "; its requests are answered 403.");
  return false;
}

CertificateSummary ListenerTls::Certificate() const {
  std::lock_guard lock(mutex_);
  return certificate_;
}

void ListenerTls::LogCertificate(int64_t now_seconds) const {
  LOG_MESSAGE(LogLevel::kInfo, "TLS certificate of the ", listener(), " listener: ",
              Describe(Certificate()), ".");
  WarnIfExpiring(now_seconds);
}

void ListenerTls::Reload(int64_t now_seconds) {
  // A SIGHUP that changed none of the files (log rotation sends one every
  // day) replaces nothing: a new context would cut every open connection
  // at its next request (IsCurrent) for no reason.
  std::string digest = FilesDigest(settings_);
  // An empty digest does not count as unchanged, even when the loaded one is empty too.
  if (!digest.empty() && digest == loaded_digest_) {
    LOG_MESSAGE(LogLevel::kInfo, "TLS files of the ", listener(),
                " listener unchanged: the loaded ones stay, and so do open connections.");
    return;
  }
  Result<ServerContext> made = MakeServerContext(settings_);
  if (!made.ok()) {
    LOG_MESSAGE(LogLevel::kError, "TLS files of the ", listener(),
                " listener not reloaded; the ones loaded before stay in use: ", made.status());
    return;
  }
  {
    // Scoped so that the lock is gone before LogCertificate, whose call to Certificate takes the
    // same non-recursive mutex.
    std::lock_guard lock(mutex_);
    certificate_ = std::move(made.value().certificate);
  }
  context_.store(std::move(made.value().context));
  // A failed build returns before this, so the next reload of the same faulty files tries again.
  loaded_digest_ = std::move(digest);
  LogCertificate(now_seconds);
}

void ListenerTls::WarnIfExpiring(int64_t now_seconds) const {
  const CertificateSummary certificate = Certificate();
  const int64_t left = certificate.not_after - now_seconds;
  // Exactly 14 days left, 1209600 seconds, still warns; 1209601 does not. Zero left reads as
  // "expires at", -1 as "expired at".
  if (left > std::chrono::duration_cast<std::chrono::seconds>(kExpiryWarning).count()) return;
  const std::string when = left < 0 ? "expired at " : "expires at ";
  LOG_MESSAGE(LogLevel::kWarning, "TLS certificate of the ", listener(), " listener ", when,
              UtcText(certificate.not_after), " (", Describe(certificate),
              "): replace it and send SIGHUP.");
}

}  // namespace riskd::tls
