#include "internal/tls/client_names.h"

#include <gtest/gtest.h>

#include "tests/support/test_pki.h"

namespace riskd::tls {
namespace {

using Names = std::vector<std::string>;

TEST(ClientNamesTest, DnsNamesWhenThereAreAnyElseTheCommonName) {
  TestPki pki;
  pki.Issue("sans", "/CN=not-this", "subjectAltName=DNS:a.example,IP:10.0.0.1,DNS:b.example");
  pki.Issue("ip_only", "/CN=cn-name", "subjectAltName=IP:10.0.0.1,email:x@example");
  pki.Issue("two_cns", "/CN=first/O=org/CN=second");
  pki.Issue("no_cn", "/O=org");
  EXPECT_EQ(PresentedNames(pki.Certificate("sans").get()), (Names{"a.example", "b.example"}));
  EXPECT_EQ(PresentedNames(pki.Certificate("ip_only").get()), (Names{"cn-name"}));
  // The most specific common name is the last.
  EXPECT_EQ(PresentedNames(pki.Certificate("two_cns").get()), (Names{"second"}));
  EXPECT_EQ(PresentedNames(pki.Certificate("no_cn").get()), Names{});
  EXPECT_EQ(PresentedNames(nullptr), Names{});
}

// subjectAltName as raw DER, so a test can put in it what the openssl
// command would refuse: GeneralNames holding one dNSName per entry.
std::string DnsNamesDer(const std::vector<std::string>& dns_names) {
  std::string body;
  for (const std::string& name : dns_names) {
    body += '\x82';
    body += static_cast<char>(name.size());
    body += name;
  }
  std::string der = "\x30" + std::string(1, static_cast<char>(body.size())) + body;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : der) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xf];
  }
  return "subjectAltName=DER:" + hex;
}

// A certificate with one malformed DNS name is refused outright: neither
// its other DNS names nor its CN (allowed or not) stand in for it.
TEST(ClientNamesTest, AnyMalformedDnsNameRefusesTheCertificate) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string extensions;
    Names expected;
  } cases[] = {
      {"well_formed", DnsNamesDer({"ok.example", "b.example"}), {"ok.example", "b.example"}},
      {"nul_only", DnsNamesDer({"risk-reader\0.evil"s}), {}},
      {"nul_beside_good", DnsNamesDer({"ok.example", "x\0y"s}), {}},
      {"empty", DnsNamesDer({""}), {}},
      {"space", DnsNamesDer({"a example"}), {}},
      {"control", DnsNamesDer({"a\texample"}), {}},
      {"non_ascii", DnsNamesDer({"caf\xc3\xa9.example"}), {}},
      {"undecodable", "subjectAltName=DER:0500", {}},
  };
  TestPki pki;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pki.Issue(c.name, "/CN=cn-name", c.extensions);
    EXPECT_EQ(PresentedNames(pki.Certificate(c.name).get()), c.expected);
  }
}

TEST(ClientNamesTest, ANameIsAllowedOnlyWhenItEqualsAnEntry) {
  struct Case {
    Names presented;
    Names allowed;
    bool expected;
  };
  const Case cases[] = {
      {{"scanner-1"}, {"scanner-1"}, true},
      {{"a", "scanner-1"}, {"other", "scanner-1"}, true},
      {{"Scanner-1.Example"}, {"scanner-1.example"}, true},  // DNS ignores case
      {{"scanner-1"}, {"scanner-2"}, false},
      {{"scanner-1"}, {"scanner-10"}, false},
      {{"scanner-10"}, {"scanner-1"}, false},
      {{"a.example"}, {"*.example"}, false},  // no wildcards
      {{}, {"scanner-1"}, false},
      {{"scanner-1"}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnyNameAllowed(c.presented, c.allowed), c.expected)
        << ::testing::PrintToString(c.presented) << " in " << ::testing::PrintToString(c.allowed);
  }
}

}  // namespace
}  // namespace riskd::tls
