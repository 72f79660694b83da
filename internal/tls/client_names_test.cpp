#include "internal/tls/client_names.h"

#include <gtest/gtest.h>

#include "internal/tls/test_pki.h"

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
