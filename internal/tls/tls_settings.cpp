/*
 * Reads one listener's TLS keys through the two lookups it is handed and decides whether they form
 * a usable set. ReadTlsSettings first fills a TlsSettings, then checks the combinations, and the
 * first failing check gives the error. Key builds the names for both the lookups and the error
 * texts, so a message names the very key that was read.
 */
#include "internal/tls/tls_settings.h"

#include <algorithm>

namespace riskd::tls {

std::string TlsSettings::Key(std::string_view suffix) const {
  return listener + "_" + std::string(suffix);
}

Result<std::optional<TlsSettings>> ReadTlsSettings(std::string_view listener,
                                                   TextLookup lookup_text,
                                                   ListLookup lookup_list) {
  TlsSettings settings;
  settings.listener = std::string(listener);
  settings.cert_file = lookup_text(settings.Key("tls_cert_file"));
  settings.key_file = lookup_text(settings.Key("tls_key_file"));
  settings.key_password = lookup_text(settings.Key("tls_key_password"));
  settings.client_ca_file = lookup_text(settings.Key("client_ca_file"));
  Result<std::vector<std::string>> names = lookup_list(settings.Key("client_names"));
  // A list that cannot be read ends here, so its error comes before that of a missing certificate
  // or key.
  if (!names.ok()) return names.status();
  settings.client_names = std::move(names.value());

  const bool cert = !settings.cert_file.empty(), key = !settings.key_file.empty();
  if (cert && !key) {
    return Status::Error(settings.Key("tls_key_file") + ": required with " +
                         settings.Key("tls_cert_file"));
  }
  if (key && !cert) {
    return Status::Error(settings.Key("tls_cert_file") + ": required with " +
                         settings.Key("tls_key_file"));
  }
  // The two checks above leave cert and key equal, so no certificate here also means no key.
  if (!cert) {
    // Either of these alone means TLS was wanted: serving plain HTTP
    // instead would pass unnoticed.
    for (const char* suffix : {"client_ca_file", "tls_key_password"}) {
      if (!lookup_text(settings.Key(suffix)).empty()) {
        return Status::Error(settings.Key(suffix) + ": set without " +
                             settings.Key("tls_cert_file") + " and " +
                             settings.Key("tls_key_file"));
      }
    }
    // Names alone fall through: the loop has shown client_ca_file to be empty, so the next check
    // rejects them. Settings without a certificate are thus never returned.
    if (settings.client_names.empty()) return std::optional<TlsSettings>();
  }
  if (!settings.client_names.empty() && settings.client_ca_file.empty()) {
    return Status::Error(settings.Key("client_names") + ": set without " +
                         settings.Key("client_ca_file"));
  }
  // An empty list passes, while {"x", ""} fails on its second entry.
  if (std::any_of(settings.client_names.begin(), settings.client_names.end(),
                  [](const std::string& name) { return name.empty(); })) {
    return Status::Error(settings.Key("client_names") + ": an empty name");
  }
  return std::optional<TlsSettings>(std::move(settings));
}

}  // namespace riskd::tls
