#include "internal/tls/client_names.h"

#include <openssl/asn1.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <algorithm>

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

std::vector<std::string> DnsNames(X509* certificate) {
  std::vector<std::string> names;
  UniqueGeneralNames general(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  if (!general) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(general.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general.get(), i);
    std::string text;
    if (name->type == GEN_DNS && TextOf(name->d.dNSName, text)) names.push_back(std::move(text));
  }
  return names;
}

}  // namespace

std::vector<std::string> PresentedNames(X509* certificate) {
  if (certificate == nullptr) return {};
  std::vector<std::string> names = DnsNames(certificate);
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
