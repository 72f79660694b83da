/*
 * Copies a certificate's subject, serial and expiry into plain values and renders them as text.
 * Summarize gathers them through three readers, which answer with an empty text or 0 when OpenSSL
 * gives them nothing. Describe then needs only that summary, not the certificate.
 */
#include "internal/tls/certificate_summary.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <ctime>

#include "internal/tls/openssl_error.h"
#include "internal/tls/openssl_handles.h"

namespace riskd::tls {
namespace {

std::string SubjectText(X509* certificate) {
  UniqueBio out(BIO_new(BIO_s_mem()));
  if (!out) return "";
  X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  // The bytes belong to the BIO and carry no terminating NUL, so they are copied by length before
  // it is freed on return.
  return std::string(data, size > 0 ? static_cast<size_t>(size) : 0);
}

std::string SerialText(X509* certificate) {
  BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
  if (number == nullptr) return "";
  char* hex = BN_bn2hex(number);
  // A failed conversion becomes an empty text; OPENSSL_free accepts null, so both outcomes share
  // the cleanup.
  std::string text = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  BN_free(number);
  return text;
}

int64_t NotAfter(X509* certificate) {
  std::tm time{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &time) != 1) return 0;
  // timegm reads the fields as UTC, where mktime would shift them by the local time zone.
  return static_cast<int64_t>(timegm(&time));
}

}  // namespace

CertificateSummary Summarize(X509* certificate) {
  CertificateSummary summary{SubjectText(certificate), SerialText(certificate),
                             NotAfter(certificate)};
  TakeOpenSslError("");  // nothing above is worth reporting later
  return summary;
}

std::string UtcText(int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&time, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string Describe(const CertificateSummary& certificate) {
  return "subject " + certificate.subject + ", serial " + certificate.serial + ", not after " +
         UtcText(certificate.not_after);
}

}  // namespace riskd::tls
