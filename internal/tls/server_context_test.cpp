/*
 * Checks MakeServerContext from both sides: each faulty file must give one exact error text, and
 * good files must give a context with the served certificate's summary. The fixture issues the
 * certificates and keys anew for each test, and Settings returns a working setup that a test then
 * alters in one respect. A final test pins the UTC text of expiry times.
 */
#include "internal/tls/server_context.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tests/support/test_pki.h"

namespace riskd::tls {
namespace {

constexpr char kPassword[] = "pass-9f3Kq";

class ServerContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_.Issue("server", "/CN=localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    pki_.Issue("other", "/CN=other");
    pki_.Encrypt("server", kPassword);
    // The server's certificate must come first, because the first one in the file is the one
    // served and summarized; the CA after it is sent as part of the chain.
    testing::WriteFile(pki_.Path("chain.pem"), testing::ReadFile(pki_.Path("server.cer")) +
                                                   testing::ReadFile(pki_.Path("ca.cer")));
    testing::WriteFile(pki_.Path("text.pem"), "not a PEM file\n");
  }

  // Served with the server's own files; `change` alters that.
  TlsSettings Settings() const {
    TlsSettings settings;
    settings.listener = "http";
    settings.cert_file = pki_.Path("server.cer");
    settings.key_file = pki_.Path("server.key");
    return settings;
  }

  TestPki pki_;
};

TEST_F(ServerContextTest, EachBadFileIsNamedWithItsKeyAndReason) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas below capture nothing and get the folder
    // through the TestPki argument.
    void (*change)(TlsSettings&, const TestPki&);
    std::string error;  // with {dir} for the folder of the files
  };
  const Case cases[] = {
      {"missing certificate",
       [](TlsSettings& s, const TestPki& p) { s.cert_file = p.Path("nothing.cer"); },
       "http_tls_cert_file: open {dir}/nothing.cer: No such file or directory"},
      {"certificate a folder", [](TlsSettings& s, const TestPki& p) { s.cert_file = p.Path(""); },
       "http_tls_cert_file: read {dir}/: Is a directory"},
      {"certificate not PEM",
       [](TlsSettings& s, const TestPki& p) { s.cert_file = p.Path("text.pem"); },
       "http_tls_cert_file: {dir}/text.pem: no PEM certificate in the file"},
      {"certificate file holds a key",
       [](TlsSettings& s, const TestPki& p) { s.cert_file = p.Path("server.key"); },
       "http_tls_cert_file: {dir}/server.key: no PEM certificate in the file"},
      {"missing key", [](TlsSettings& s, const TestPki& p) { s.key_file = p.Path("nothing.key"); },
       "http_tls_key_file: open {dir}/nothing.key: No such file or directory"},
      {"key file holds a certificate",
       [](TlsSettings& s, const TestPki& p) { s.key_file = p.Path("server.cer"); },
       "http_tls_key_file: {dir}/server.cer: no PEM private key in the file"},
      {"key of another certificate",
       [](TlsSettings& s, const TestPki& p) { s.key_file = p.Path("other.key"); },
       "http_tls_key_file: {dir}/other.key: the key does not match the certificate in "
       "{dir}/server.cer"},
      {"encrypted key without password",
       [](TlsSettings& s, const TestPki& p) { s.key_file = p.Path("server.enc.key"); },
       "http_tls_key_file: {dir}/server.enc.key: the key is encrypted and "
       "http_tls_key_password is not set"},
      {"wrong password",
       [](TlsSettings& s, const TestPki& p) {
         // The key has to be the encrypted one: a plain key opens without asking for a password,
         // so a wrong one would go unnoticed.
         s.key_file = p.Path("server.enc.key");
         s.key_password = "wrong-pass-7Zt";
       },
       "http_tls_key_password: does not open the key in {dir}/server.enc.key"},
      {"client CA not PEM",
       [](TlsSettings& s, const TestPki& p) { s.client_ca_file = p.Path("text.pem"); },
       "http_client_ca_file: {dir}/text.pem: no PEM certificate in the file"},
      {"missing client CA",
       [](TlsSettings& s, const TestPki& p) { s.client_ca_file = p.Path("nothing.pem"); },
       "http_client_ca_file: open {dir}/nothing.pem: No such file or directory"},
  };
  // Ends in a slash, which is why the loop below replaces the six characters of "{dir}/" and not
  // just "{dir}".
  const std::string dir = pki_.Path("");
  for (const Case& c : cases) {
    // Starts from good files each time. The certificate is checked first, then the key, then the
    // client CA, so the altered file is the first fault met.
    TlsSettings settings = Settings();
    c.change(settings, pki_);
    const Result<ServerContext> made = MakeServerContext(settings);
    ASSERT_FALSE(made.ok()) << c.name;
    std::string expected = c.error;
    // Loops because a text can name the folder twice, as the mismatched key's does with its key
    // and certificate paths.
    for (size_t at; (at = expected.find("{dir}/")) != std::string::npos;) {
      expected.replace(at, 6, dir);
    }
    EXPECT_EQ(made.status().text(), expected) << c.name;
    // Both test passwords contain "pass-", so this catches either one leaking into an error. The
    // setting name tls_key_password does not match, as its "pass" is followed by a "w".
    EXPECT_EQ(made.status().text().find("pass-"), std::string::npos) << c.name;
  }
}

TEST_F(ServerContextTest, GoodFilesGiveAContextAndTheServedCertificate) {
  // A failed ASSERT in a lambda leaves only the lambda, so the remaining setups are still checked.
  const auto check = [](const TlsSettings& settings) {
    const Result<ServerContext> made = MakeServerContext(settings);
    ASSERT_TRUE(made.ok()) << made.status().text();
    ASSERT_NE(made.value().context, nullptr);
    const CertificateSummary& served = made.value().certificate;
    EXPECT_EQ(served.subject, "CN=localhost");
    EXPECT_FALSE(served.serial.empty());
    // An empty serial would pass this search too, hence the separate check before it.
    EXPECT_EQ(served.serial.find_first_not_of("0123456789ABCDEF"), std::string::npos)
        << served.serial;
    // -days 30 from a moment ago.
    const int64_t in_30_days = static_cast<int64_t>(std::time(nullptr)) + 30 * 86400;
    // The 120 seconds allow for the time between issuing the certificate in SetUp and reading the
    // clock here.
    EXPECT_NEAR(static_cast<double>(served.not_after), static_cast<double>(in_30_days), 120);
  };
  check(Settings());
  TlsSettings encrypted = Settings();
  encrypted.key_file = pki_.Path("server.enc.key");
  encrypted.key_password = kPassword;
  check(encrypted);
  // With two certificates in the file, the summary must still be that of the leaf, CN=localhost,
  // and not the CA's.
  TlsSettings chain_and_ca = Settings();
  chain_and_ca.cert_file = pki_.Path("chain.pem");  // the leaf first, then the CA
  chain_and_ca.client_ca_file = pki_.Path("ca.cer");
  check(chain_and_ca);
}

TEST(CertificateSummaryTest, TimesAreWrittenInUtc) {
  EXPECT_EQ(UtcText(0), "1970-01-01T00:00:00Z");
  // 1800000000 seconds are 20833 whole days, which end at 2027-01-15, plus 28800 seconds, or 8
  // hours.
  EXPECT_EQ(UtcText(1800000000), "2027-01-15T08:00:00Z");
}

}  // namespace
}  // namespace riskd::tls
