#include "internal/tls/client_names.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <algorithm>
#include <optional>

#include "internal/tls/openssl_handles.h"

namespace riskd::tls {
namespace {

// The string's bytes into `text`; false when it is empty or holds a NUL.
bool TextOf(const ASN1_STRING* string, std::string& text) {
  const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(string));
  const int length = ASN1_STRING_length(string);
  if (data == nullptr || length <= 0) return false;
  text.assign(data, static_cast<size_t>(length));
  return text.find('\0') == std::string::npos;
}

// A DNS name is printable ASCII without spaces (an IA5String holding a host
// name); anything else could be read as another name.
bool WellFormedDnsName(const ASN1_STRING* string, std::string& text) {
  return TextOf(string, text) && std::all_of(text.begin(), text.end(), [](char c) {
           return c > ' ' && c < 0x7f;
         });
}

// The DNS names, none, or nullopt when the certificate must be refused: a
// subject-alternative-name extension that cannot be read, or one DNS name
// malformed.
std::optional<std::vector<std::string>> DnsNames(X509* certificate) {
  std::vector<std::string> names;
  int critical = 0;
  UniqueGeneralNames general(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, &critical, nullptr)));
  // -1: no such extension; anything else without a value: one that does
  // not decode (or appears twice).
  if (!general) {
    ERR_clear_error();
    return critical == -1 ? std::optional(names) : std::nullopt;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(general.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general.get(), i);
    if (name->type != GEN_DNS) continue;
    std::string text;
    if (!WellFormedDnsName(name->d.dNSName, text)) return std::nullopt;
    names.push_back(std::move(text));
  }
  return names;
}

}  // namespace

std::vector<std::string> PresentedNames(X509* certificate) {
  if (certificate == nullptr) return {};
  std::optional<std::vector<std::string>> dns_names = DnsNames(certificate);
  if (!dns_names) return {};
  std::vector<std::string> names = std::move(*dns_names);
  if (!names.empty()) return names;
  X509_NAME* subject = X509_get_subject_name(certificate);
  int last = -1;
  for (int at = -1; (at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) >= 0;) {
    last = at;
  }
  if (last < 0) return names;
  std::string text;
  if (TextOf(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)), text)) {
    names.push_back(std::move(text));
  }
  return names;
}

bool AnyNameAllowed(const std::vector<std::string>& presented,
                    const std::vector<std::string>& allowed) {
  return std::any_of(presented.begin(), presented.end(), [&](const std::string& name) {
    return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& entry) {
      return entry.size() == name.size() &&
             ::strncasecmp(entry.data(), name.data(), name.size()) == 0;
    });
  });
}

}  // namespace riskd::tls
