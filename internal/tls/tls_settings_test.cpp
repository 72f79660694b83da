/*
 * Runs ReadTlsSettings on an in-memory configuration. TextLookup and ListLookup are plain function
 * pointers and cannot carry state, so the lookups read two variables shared by the tests, which
 * each case must set before the call. One test walks a table of key combinations and their error
 * texts, the other checks that a listener gets its own keys.
 */
#include "internal/tls/tls_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace riskd::tls {
namespace {

// The configuration the lookups below read; a fresh one per case.
std::map<std::string, std::string, std::less<>> texts;
std::vector<std::string> names;

std::string LookUpText(std::string_view key) {
  const auto found = texts.find(key);
  // An absent key reads as empty text, which ReadTlsSettings takes as unset.
  return found == texts.end() ? "" : found->second;
}

Result<std::vector<std::string>> LookUpList(std::string_view key) {
  // Only the http listener has names here; for ops the list is empty whatever `names` holds.
  if (key != "http_client_names") return std::vector<std::string>();
  return names;
}

TEST(TlsSettingsTest, KeysThatCannotWorkTogetherAreNamed) {
  struct Case {
    std::map<std::string, std::string, std::less<>> texts;
    std::vector<std::string> names;
    // Compared whole, so a change of wording in ReadTlsSettings must be made here too.
    const char* error;  // "" when they pass
  };
  const Case cases[] = {
      {{}, {}, ""},
      {{{"http_tls_cert_file", "c"}, {"http_tls_key_file", "k"}}, {}, ""},
      {{{"http_tls_cert_file", "c"}, {"http_tls_key_file", "k"}, {"http_client_ca_file", "a"}},
       {"x", "y"},
       ""},
      {{{"http_tls_cert_file", "c"}}, {}, "http_tls_key_file: required with http_tls_cert_file"},
      {{{"http_tls_key_file", "k"}}, {}, "http_tls_cert_file: required with http_tls_key_file"},
      {{{"http_client_ca_file", "a"}},
       {},
       "http_client_ca_file: set without http_tls_cert_file and http_tls_key_file"},
      {{{"http_tls_key_password", "p"}},
       {},
       "http_tls_key_password: set without http_tls_cert_file and http_tls_key_file"},
      {{{"http_tls_cert_file", "c"}, {"http_tls_key_file", "k"}},
       {"x"},
       "http_client_names: set without http_client_ca_file"},
      {{}, {"x"}, "http_client_names: set without http_client_ca_file"},
      {{{"http_tls_cert_file", "c"}, {"http_tls_key_file", "k"}, {"http_client_ca_file", "a"}},
       {"x", ""},
       "http_client_names: an empty name"},
  };
  for (const Case& c : cases) {
    // Both are replaced whole, so no key of the previous row remains.
    texts = c.texts;
    names = c.names;
    const Result<std::optional<TlsSettings>> settings =
        ReadTlsSettings("http", LookUpText, LookUpList);
    EXPECT_EQ(settings.ok() ? "" : settings.status().text(), c.error)
        << ::testing::PrintToString(c.names);
    if (settings.ok()) {
      // Among the rows that pass, only the one without texts may give nullopt; the others set a
      // certificate and key and must give settings.
      EXPECT_EQ(settings.value().has_value(), !c.texts.empty());
    }
  }
}

TEST(TlsSettingsTest, EveryKeyIsReadUnderTheListenersPrefix) {
  // The http entry is a decoy: a lookup under the wrong prefix would give "other" as cert_file
  // instead of "c".
  texts = {{"ops_tls_cert_file", "c"},
           {"ops_tls_key_file", "k"},
           {"ops_tls_key_password", "p"},
           {"ops_client_ca_file", "a"},
           {"http_tls_cert_file", "other"}};
  // Clears what the table test may have left behind.
  names = {};
  const Result<std::optional<TlsSettings>> settings =
      ReadTlsSettings("ops", LookUpText, LookUpList);
  ASSERT_TRUE(settings.ok()) << settings.status().text();
  // Stops the test here on nullopt, since the next line dereferences the optional.
  ASSERT_TRUE(settings.value().has_value());
  const TlsSettings& s = *settings.value();
  EXPECT_EQ(s.listener, "ops");
  EXPECT_EQ(s.cert_file, "c");
  EXPECT_EQ(s.key_file, "k");
  EXPECT_EQ(s.key_password, "p");
  EXPECT_EQ(s.client_ca_file, "a");
  EXPECT_TRUE(s.client_names.empty());  // http_client_names is not ops'
}

}  // namespace
}  // namespace riskd::tls
