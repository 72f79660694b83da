/*
 * Loads the TLS of the http and ops listeners, then reloads them, reports their expiry times and
 * checks them daily from a detached thread. Load must come first: it sets both pointers, which
 * stay the same afterwards, so other threads read them without a lock while each ListenerTls
 * guards its own contents.
 */
#include "internal/tls/served_tls.h"

#include <ctime>
#include <thread>

#include "internal/config/config.h"
#include "internal/logs/logger.h"
#include "internal/threads/thread_name.h"

namespace riskd::tls {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/tls";

constexpr std::chrono::hours kExpiryCheckEvery{24};

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::unique_ptr<ListenerTls> LoadListener(std::string_view listener) {
  Result<std::optional<TlsSettings>> settings =
      ReadTlsSettings(listener, config::settingText, config::settingList);
  if (!settings.ok()) LOG_FATAL(settings.status());
  // No settings means that the listener serves without TLS, which callers see as a null pointer.
  if (!settings.value()) return nullptr;
  Result<std::unique_ptr<ListenerTls>> loaded = ListenerTls::Load(std::move(*settings.value()));
  if (!loaded.ok()) LOG_FATAL(loaded.status());
  loaded.value()->LogCertificate(NowSeconds());
  return std::move(loaded.value());
}

}  // namespace

ServedTls& ServedTls::Load() {
  auto* served = new ServedTls();  // lives as long as the process
  served->http_ = LoadListener("http");
  if (!config::settingText("ops_address").empty()) served->ops_ = LoadListener("ops");
  return *served;
}

void ServedTls::StartExpiryWatch() const {
  // The detached thread uses this object with no way to stop it, which holds because Load never
  // frees what it creates.
  if (http_ || ops_) std::thread([this] { WatchExpiry(); }).detach();
}

void ServedTls::Reload() {
  const int64_t now = NowSeconds();
  if (http_) http_->Reload(now);
  if (ops_) ops_->Reload(now);
}

std::vector<std::pair<std::string, double>> ServedTls::ExpiryTimestamps() const {
  std::vector<std::pair<std::string, double>> ends;
  for (const ListenerTls* listener : {http(), ops()}) {
    if (listener == nullptr) continue;
    ends.emplace_back(listener->listener(),
                      static_cast<double>(listener->Certificate().not_after));
  }
  return ends;
}

void ServedTls::WatchExpiry() const {
  NameThisThread("riskd:tls");
  for (;;) {
    // Sleeps before the first check because LoadListener has already warned, through
    // LogCertificate, at start.
    std::this_thread::sleep_for(kExpiryCheckEvery);
    const int64_t now = NowSeconds();
    if (http_) http_->WarnIfExpiring(now);
    if (ops_) ops_->WarnIfExpiring(now);
  }
}

}  // namespace riskd::tls
