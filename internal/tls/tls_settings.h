// One listener's TLS keys of config.yaml:
//   <listener>_tls_cert_file      PEM: the server certificate, then its chain
//   <listener>_tls_key_file       PEM private key
//   <listener>_tls_key_password   for an encrypted key; never in a record
//   <listener>_client_ca_file     PEM CA certificates client certificates
//                                 must chain to; unset: none asked for
//   <listener>_client_names       names a client certificate must present
//                                 (a list, or one name); unset: any
// where <listener> is "http" or "ops".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/status/status.h"

namespace riskd::tls {

struct TlsSettings {
  std::string listener;  // "http" or "ops": the keys' prefix, and the name in records
  std::string cert_file;
  std::string key_file;
  std::string key_password;  // empty: the key is not encrypted
  std::string client_ca_file;
  std::vector<std::string> client_names;

  // The configuration key of `suffix` for this listener: "http_tls_cert_file".
  std::string Key(std::string_view suffix) const;
};

// How a listener's keys read: nullopt when none of them is set.
// Errors name the key and the fault:
//   "http_tls_key_file: required with http_tls_cert_file" (and the reverse)
//   "http_client_ca_file: set without http_tls_cert_file and http_tls_key_file"
//   (a password likewise): the listener would serve plain HTTP
//   "http_client_names: set without http_client_ca_file"
//   "http_client_names: an empty name"
// The files are not read here (server_context.h).
// `lookup_text` and `lookup_list` read keys of config.yaml (config.h).
using TextLookup = std::string (*)(std::string_view);
using ListLookup = Result<std::vector<std::string>> (*)(std::string_view);
Result<std::optional<TlsSettings>> ReadTlsSettings(std::string_view listener,
                                                   TextLookup lookup_text,
                                                   ListLookup lookup_list);

}  // namespace riskd::tls
