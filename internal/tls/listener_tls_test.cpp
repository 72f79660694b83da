/*
 * Runs ListenerTls against certificates issued for each test and written to disk. The reload tests
 * overwrite files in place, call Reload and compare context pointers, since a kept context is the
 * same object and a rebuilt one is not. The last test calls Admit directly with certificates,
 * without a handshake.
 */
#include "internal/tls/listener_tls.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tests/support/test_pki.h"

namespace riskd::tls {
namespace {

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

TEST(ListenerTlsTest, AFailedReloadKeepsTheContextAndAGoodOneReplacesIt) {
  TestPki pki;
  pki.Issue("a", "/CN=a");
  pki.Issue("b", "/CN=b");
  // Settings keep naming served.cer and served.key, so switching the pair changes file contents
  // but no path, as replacing a certificate on a running service does.
  const auto serve = [&](const std::string& name) {
    testing::WriteFile(pki.Path("served.cer"), testing::ReadFile(pki.Path(name + ".cer")));
    testing::WriteFile(pki.Path("served.key"), testing::ReadFile(pki.Path(name + ".key")));
  };
  serve("a");
  TlsSettings settings;
  settings.listener = "http";
  settings.cert_file = pki.Path("served.cer");
  settings.key_file = pki.Path("served.key");
  Result<std::unique_ptr<ListenerTls>> loaded = ListenerTls::Load(settings);
  ASSERT_TRUE(loaded.ok()) << loaded.status().text();
  ListenerTls& tls = *loaded.value();
  const std::shared_ptr<boost::asio::ssl::context> first = tls.Context();

  // The certificate is still a's, but the changed key alters the digest, so Reload gets past its
  // comparison and fails while building the context.
  testing::WriteFile(pki.Path("served.key"), "not a key\n");
  tls.Reload(Now());
  EXPECT_EQ(tls.Context(), first);
  EXPECT_EQ(tls.Certificate().subject, "CN=a");

  // The failed attempt left the digest of pair a in place, so pair b counts as changed and is
  // loaded.
  serve("b");
  tls.Reload(Now());
  EXPECT_NE(tls.Context(), first);
  EXPECT_EQ(tls.Certificate().subject, "CN=b");
  // The listener has let the first context go: it lives on only in
  // whatever took it, as a connection opened before the reload does.
  EXPECT_EQ(first.use_count(), 1);
}

// A SIGHUP with nothing changed (log rotation) keeps the context, so open
// connections stay; a changed client CA file replaces it.
TEST(ListenerTlsTest, AReloadOfUnchangedFilesKeepsTheContext) {
  TestPki pki;
  pki.Issue("server", "/CN=localhost");
  testing::WriteFile(pki.Path("clients.cer"), testing::ReadFile(pki.Path("ca.cer")));
  TlsSettings settings;
  settings.listener = "http";
  settings.cert_file = pki.Path("server.cer");
  settings.key_file = pki.Path("server.key");
  settings.client_ca_file = pki.Path("clients.cer");
  Result<std::unique_ptr<ListenerTls>> loaded = ListenerTls::Load(settings);
  ASSERT_TRUE(loaded.ok()) << loaded.status().text();
  ListenerTls& tls = *loaded.value();
  const std::shared_ptr<boost::asio::ssl::context> first = tls.Context();

  tls.Reload(Now());
  EXPECT_TRUE(tls.IsCurrent(first));

  TestPki other;
  // Only the client CA differs now; the certificate and key stay as they were, so this shows that
  // the digest covers the third file too.
  testing::WriteFile(pki.Path("clients.cer"), testing::ReadFile(other.Path("ca.cer")));
  tls.Reload(Now());
  EXPECT_FALSE(tls.IsCurrent(first));
  const std::shared_ptr<boost::asio::ssl::context> second = tls.Context();
  // Checks that the successful reload also stored its new digest: with the old one still kept,
  // this call would build a third context.
  tls.Reload(Now());
  EXPECT_TRUE(tls.IsCurrent(second));
}

TEST(ListenerTlsTest, OnlyAllowedNamesAreAdmittedWhenThereIsAList) {
  TestPki pki;
  pki.Issue("server", "/CN=localhost");
  pki.Issue("allowed", "/CN=reader");
  pki.Issue("other", "/CN=stranger");
  TlsSettings settings;
  settings.listener = "http";
  settings.cert_file = pki.Path("server.cer");
  settings.key_file = pki.Path("server.key");
  settings.client_ca_file = pki.Path("ca.cer");
  Result<std::unique_ptr<ListenerTls>> open = ListenerTls::Load(settings);
  ASSERT_TRUE(open.ok()) << open.status().text();
  EXPECT_TRUE(open.value()->Admit(pki.Certificate("other").get()));

  // Load takes its settings by value, so the listener loaded above keeps its empty list.
  settings.client_names = {"reader"};
  Result<std::unique_ptr<ListenerTls>> listed = ListenerTls::Load(settings);
  ASSERT_TRUE(listed.ok()) << listed.status().text();
  EXPECT_TRUE(listed.value()->Admit(pki.Certificate("allowed").get()));
  EXPECT_FALSE(listed.value()->Admit(pki.Certificate("other").get()));
  // A null certificate presents no name, so it is refused once a list is set.
  EXPECT_FALSE(listed.value()->Admit(nullptr));
}

}  // namespace
}  // namespace riskd::tls
