// What records and /metrics tell of a served certificate.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>

namespace riskd::tls {

struct CertificateSummary {
  std::string subject;    // RFC 2253 form: "CN=localhost,O=Example"
  std::string serial;     // hexadecimal, upper case
  int64_t not_after = 0;  // seconds since the epoch
};

CertificateSummary Summarize(X509* certificate);

// "2027-03-01T12:00:00Z".
std::string UtcText(int64_t seconds);

// "subject CN=localhost, serial 1F, not after 2027-03-01T12:00:00Z".
std::string Describe(const CertificateSummary& certificate);

}  // namespace riskd::tls
