// riskd's listeners over TLS, whole process, against the test broker: who
// gets an answer with which certificate (an intermediate CA as the trust
// anchor, a malformed DNS name), certificates rotated on SIGHUP
// while events flow, connections of a removed client CA cut off on SIGHUP, bad TLS settings at start-up, the ops listener over
// TLS, and HTTPS answers equal to plain HTTP answers byte for byte.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/batch_request.h"
#include "tests/support/files.h"
#include "tests/support/promtool.h"
#include "tests/support/raw_http.h"
#include "tests/support/riskd_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_producer.h"
#include "tests/support/test_tls.h"

namespace riskd::testing {
namespace {

using std::chrono::seconds;

constexpr int kPort = 8080;
constexpr int kOpsPort = 9464;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The http listener on TLS with the test server certificate, asking for
// client certificates of the test CA that name one of the allowed names.
std::string ClientCheckingConfig() {
  return RiskdProcess::DefaultConfig() + "http_tls_cert_file: " + TlsFile("server.cer") + "\n" +
         "http_tls_key_file: " + TlsFile("server.key") + "\n" +
         "http_client_ca_file: " + TlsFile("ca.cer") + "\n" + "http_client_names: [" +
         kAllowedClientName + ", " + kAllowedCnClientName + "]\n";
}

// A client presenting <name>.cer (none for an empty name) and trusting `ca`.
TlsClientOptions Client(const std::string& name, const std::string& ca = TlsFile("ca.cer")) {
  TlsClientOptions options;
  options.ca_file = ca;
  if (!name.empty()) {
    options.cert_file = TlsFile(name + ".cer");
    options.key_file = TlsFile(name + ".key");
  }
  return options;
}

// One GET over a new TLS connection; nullopt when no answer came, with
// OpenSSL's reason in `error`.
std::optional<HttpAnswer> TlsGet(const std::string& path, const TlsClientOptions& client,
                                 int port = kPort, std::string* error = nullptr) {
  RawHttpConnection connection(port, seconds(10), client);
  std::optional<HttpAnswer> answer;
  if (connection.connected() && connection.Send(GetRequest(path))) {
    answer = connection.ReadAnswer();
  }
  if (error != nullptr) *error = connection.tls_error();
  return answer;
}

std::string Event(const std::string& user, int level) {
  return R"({"user_id":")" + user + R"(","risk_level":)" + std::to_string(level) +
         R"(,"timestamp":"2024-05-01T10:00:00Z"})";
}

std::string Level(int level) { return "\"risk_level\":" + std::to_string(level) + "}"; }

// Waits until `user` reads at `level` over TLS as the allowed client.
bool WaitForLevel(const std::string& user, int level, const TlsClientOptions& client) {
  return WaitUntil(
      [&] {
        const std::optional<HttpAnswer> answer = TlsGet("/risk/score/" + user, client);
        return answer && answer->status == 200 && answer->body.ends_with(Level(level));
      },
      seconds(120));
}

double Sample(const std::string& scrape, const std::string& series) {
  const size_t at = scrape.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(scrape.substr(at + series.size() + 2));
}

// Each client against one riskd that asks for certificates of the test CA
// and allows two names (one as a DNS name, one as a CN only).
TEST(TlsE2E, OnlyClientsWithAnAllowedCertificateOfTheCaReadLevels) {
  RiskdProcess::Options options;
  options.config_yaml =
      ClientCheckingConfig() + "ops_address: \"127.0.0.1:" + std::to_string(kOpsPort) + "\"\n";
  RiskdProcess riskd(options);
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  const std::string user = FreshId("tls");
  {
    TestProducer producer;
    producer.Send(Event(user, 7), user);
    producer.Flush();
  }
  ASSERT_TRUE(WaitForLevel(user, 7, Client("reader"))) << Diagnostics(riskd);

  struct Case {
    const char* name;
    TlsClientOptions client;
    int status;          // 0: no answer
    const char* reason;  // what OpenSSL says of a refusal; "" when answered
  };
  const Case cases[] = {
      {"allowed DNS name", Client("reader"), 200, ""},
      {"allowed CN, no DNS name", Client("reader-cn"), 200, ""},
      {"no certificate", Client(""), 0, "certificate required"},
      {"certificate of another CA", Client("other-ca-reader"), 0, "unknown ca"},
      {"expired certificate", Client("expired"), 0, "certificate expired"},
      // Its CN is allowed, but a DNS name is what counts when there is one.
      {"name not in the list", Client("stranger"), 403, ""},
      // An allowed DNS name with a NUL and more after it: refused, and its
      // allowed CN does not stand in for it.
      {"malformed DNS name, allowed CN", Client("nul-dns-reader"), 403, ""},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::optional<HttpAnswer> answer = TlsGet("/risk/score/" + user, c.client, kPort, &error);
    EXPECT_EQ(answer ? answer->status : 0, c.status) << c.name << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    if (c.status == 200) {
      EXPECT_TRUE(answer->body.ends_with(Level(7))) << c.name << answer->body;
    }
    if (c.status == 403) {
      EXPECT_EQ(answer->body, R"({"error":"client not allowed"})");
      EXPECT_EQ(answer->Header("Content-Type"), "application/json; charset=UTF-8");
    }
  }
  // One warning for the refused name, however often it comes back.
  for (int i = 0; i < 3; ++i) {
    const std::optional<HttpAnswer> again = TlsGet("/risk/score/" + user, Client("stranger"));
    EXPECT_EQ(again ? again->status : 0, 403);
  }
  ASSERT_TRUE(riskd.WaitForLog(kStrangerClientName)) << riskd.EventsLog();
  EXPECT_EQ(Count(riskd.EventsLog(),
                  std::string(R"("level":"warning","msg":"Client certificate )") +
                      kStrangerClientName +
                      " is not in http_client_names; its requests are answered 403."),
            1)
      << riskd.EventsLog();

  // The batch route is held to the same names: the allowed client gets the
  // level, the stranger 403, both over one kept-alive connection.
  const std::string batch_body = R"({"user_ids":[")" + user + R"("]})";
  for (const auto& [name, status] : {std::pair{"reader", 200}, std::pair{"stranger", 403}}) {
    RawHttpConnection connection(kPort, seconds(10), Client(name));
    ASSERT_TRUE(connection.connected()) << name << ": " << connection.tls_error();
    ASSERT_TRUE(connection.Send(BatchRequest(batch_body)));
    const std::optional<HttpAnswer> batch = connection.ReadAnswer();
    ASSERT_TRUE(batch.has_value()) << name;
    EXPECT_EQ(batch->status, status) << name;
    if (status == 200) {
      EXPECT_TRUE(batch->body.ends_with(Level(7) + "]}")) << batch->body;
      ASSERT_TRUE(connection.Send(BatchRequest(batch_body)));  // kept alive
      EXPECT_TRUE(connection.ReadAnswer().has_value()) << name;
    }
  }

  // TLS 1.1 is refused in the handshake.
  TlsClientOptions old = Client("reader");
  old.max_version = TLS1_1_VERSION;
  RawHttpConnection tls11(kPort, seconds(10), old);
  EXPECT_FALSE(tls11.connected());
  EXPECT_NE(tls11.tls_error().find("protocol version"), std::string::npos) << tls11.tls_error();

  // Plain HTTP gets no answer, only the end of the connection, and the next
  // client is served.
  RawHttpConnection plain(kPort);
  ASSERT_TRUE(plain.Send(GetRequest("/risk/score/" + user)));
  const std::string bytes = plain.ReadToEnd();
  EXPECT_EQ(bytes.find("HTTP/"), std::string::npos) << bytes;
  const std::optional<HttpAnswer> next = TlsGet("/risk/score/" + user, Client("reader"));
  EXPECT_EQ(next ? next->status : 0, 200);

  // Clients that leave mid-request, with close_notify or a reset, leave no
  // connection open behind them (the scrape's own is the one counted).
  for (const bool reset : {false, true}) {
    RawHttpConnection partial(kPort, seconds(10), Client("reader"));
    ASSERT_TRUE(partial.connected()) << partial.tls_error();
    ASSERT_TRUE(partial.Send("GET /risk/score/" + user + " HTTP/1.1\r\nHo"));
    reset ? partial.Reset() : partial.SendCloseNotify();
  }
  std::string scrape;
  EXPECT_TRUE(WaitUntil(
      [&] {
        RawHttpConnection ops(kOpsPort);
        ops.Send(GetRequest("/metrics"));
        const std::optional<HttpAnswer> answer = ops.ReadAnswer();
        scrape = answer ? answer->body : "";
        return Sample(scrape, "riskd_http_open_connections") == 1;
      },
      seconds(5)))
      << scrape;
  EXPECT_TRUE(riskd.process().Running());
}

// Each certificate of http_client_ca_file is a trust anchor, a root or an
// intermediate CA: with the intermediate alone, its clients are served
// whether or not they send it, and clients of its root are not; with the
// root, the intermediate's clients are served when they send their chain.
TEST(TlsE2E, AnIntermediateCaIsATrustAnchorAsARootIs) {
  TlsClientOptions with_chain = Client("intermediate-reader");
  with_chain.cert_file = TlsFile("intermediate-reader-chain.cer");
  struct Case {
    const char* name;
    TlsClientOptions client;
    int status;          // 0: no answer
    const char* reason;  // what OpenSSL says of a refusal; "" when answered
  };
  const struct {
    const char* ca_file;
    std::vector<Case> cases;
  } anchors[] = {
      {"intermediate-ca.cer",
       {{"the intermediate's client", Client("intermediate-reader"), 200, ""},
        {"the intermediate's client with its chain", with_chain, 200, ""},
        {"a client of the root", Client("reader"), 0, "unknown ca"}}},
      {"ca.cer",
       {{"the intermediate's client with its chain", with_chain, 200, ""},
        {"the intermediate's client without it", Client("intermediate-reader"), 0, "unknown ca"},
        {"a client of the root", Client("reader"), 200, ""}}},
  };
  for (const auto& anchor : anchors) {
    SCOPED_TRACE(anchor.ca_file);
    RiskdProcess::Options options;
    options.config_yaml =
        RiskdProcess::DefaultConfig() + "http_tls_cert_file: " + TlsFile("server.cer") + "\n" +
        "http_tls_key_file: " + TlsFile("server.key") + "\n" +
        "http_client_ca_file: " + TlsFile(anchor.ca_file) + "\n" + "http_client_names: [" +
        kAllowedClientName + "]\n";
    RiskdProcess riskd(options);
    ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
    for (const Case& c : anchor.cases) {
      std::string error;
      const std::optional<HttpAnswer> answer =
          TlsGet("/risk/score/" + FreshId("anchor"), c.client, kPort, &error);
      EXPECT_EQ(answer ? answer->status : 0, c.status) << c.name << ": " << error;
      EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
    EXPECT_TRUE(riskd.process().Running()) << Diagnostics(riskd);
  }
}

void Replace(const std::string& from, const std::string& to) {
  WriteFile(to + ".new", ReadFile(from));
  ASSERT_EQ(std::rename((to + ".new").c_str(), to.c_str()), 0);
}

// Certificate A, then B after SIGHUP; a connection opened under A goes on.
// A broken key after that leaves B in use with one error record. Events
// flow all along and every one of them is applied.
TEST(TlsE2E, SighupRotatesTheCertificateForNewConnections) {
  RiskdProcess::Options options;
  options.start = false;
  RiskdProcess riskd(options);
  const std::string cert = riskd.Path("server.cer"), key = riskd.Path("server.key");
  Replace(TlsFile("server.cer"), cert);
  Replace(TlsFile("server.key"), key);
  WriteFile(riskd.Path("config/config.yaml"), RiskdProcess::DefaultConfig() +
                                                  "http_tls_cert_file: " + cert + "\n" +
                                                  "http_tls_key_file: " + key + "\n");
  riskd.Start();
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  const std::string a = CertificateFingerprint(TlsFile("server.cer"));
  const std::string b = CertificateFingerprint(TlsFile("server-b.cer"));
  ASSERT_FALSE(a.empty());
  ASSERT_NE(a, b);

  // Events all through the rotation: each user's last level is its count.
  std::vector<std::string> users;
  for (int i = 0; i < 20; ++i) users.push_back(FreshId("rotate"));
  constexpr int kRounds = 30;
  std::atomic<bool> producing{true};
  std::thread producer_thread([&] {
    TestProducer producer;
    for (int round = 1; round <= kRounds; ++round) {
      for (const std::string& user : users) producer.Send(Event(user, round), user);
      producer.Flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    producing = false;
  });

  const TlsClientOptions client = Client("");
  RawHttpConnection before(kPort, seconds(10), client);
  ASSERT_TRUE(before.connected()) << before.tls_error();
  EXPECT_EQ(before.PeerFingerprint(), a);
  ASSERT_TRUE(before.Send(GetRequest("/risk/score/" + users[0])));
  std::optional<HttpAnswer> answer = before.ReadAnswer();
  EXPECT_EQ(answer ? answer->status : 0, 200);

  Replace(TlsFile("server-b.cer"), cert);
  Replace(TlsFile("server-b.key"), key);
  size_t log_mark = riskd.EventsLog().size();
  riskd.process().Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return riskd.EventsLogFrom(log_mark).find("TLS certificate of the http listener") !=
               std::string::npos;
      },
      seconds(30)))
      << riskd.EventsLog();
  EXPECT_NE(riskd.EventsLogFrom(log_mark).find(R"("level":"info")"), std::string::npos);
  RawHttpConnection after(kPort, seconds(10), client);
  ASSERT_TRUE(after.connected()) << after.tls_error();
  EXPECT_EQ(after.PeerFingerprint(), b);
  // The connection opened before was accepted under A: its next request
  // is not answered, the connection closes.
  ASSERT_TRUE(before.Send(GetRequest("/risk/score/" + users[1])));
  EXPECT_FALSE(before.ReadAnswer().has_value());

  WriteFile(key, "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n");
  log_mark = riskd.EventsLog().size();
  riskd.process().Signal(SIGHUP);
  const std::string failure = R"("level":"error","msg":"TLS files of the http listener not )"
                              R"(reloaded; the ones loaded before stay in use: )"
                              "http_tls_key_file: " +
                              key + ": no PEM private key in the file\"";
  ASSERT_TRUE(WaitUntil(
      [&] { return riskd.EventsLogFrom(log_mark).find(failure) != std::string::npos; },
      seconds(30)))
      << riskd.EventsLogFrom(log_mark);
  RawHttpConnection still_b(kPort, seconds(10), client);
  ASSERT_TRUE(still_b.connected()) << still_b.tls_error();
  EXPECT_EQ(still_b.PeerFingerprint(), b);

  producer_thread.join();
  for (const std::string& user : users) {
    EXPECT_TRUE(WaitForLevel(user, kRounds, client)) << user << Diagnostics(riskd);
  }
  EXPECT_EQ(Count(riskd.EventsLog(), "TLS files of the http listener not reloaded"), 1);
  EXPECT_TRUE(riskd.process().Running());
}

// A client of CA A keeps one kept-alive connection busy and holds another
// idle; the client CA file is replaced by CA B and SIGHUP sent. Both
// connections are cut at their next request boundary: every answer sent
// is whole, the one to the request in progress (if any) says "Connection:
// close", and no request begun after the reload is answered. New clients
// of A are refused in the handshake, clients of B served.
TEST(TlsE2E, SighupCutsOffConnectionsOfARemovedClientCa) {
  RiskdProcess::Options options;
  options.start = false;
  RiskdProcess riskd(options);
  const std::string client_ca = riskd.Path("clients-ca.cer");
  Replace(TlsFile("ca.cer"), client_ca);
  WriteFile(riskd.Path("config/config.yaml"),
            RiskdProcess::DefaultConfig() + "http_tls_cert_file: " + TlsFile("server.cer") +
                "\n" + "http_tls_key_file: " + TlsFile("server.key") + "\n" +
                "http_client_ca_file: " + client_ca + "\n" + "http_client_names: [" +
                kAllowedClientName + "]\n");
  riskd.Start();
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  const std::string user = FreshId("revoked");
  const std::string path = "/risk/score/" + user;

  RawHttpConnection idle(kPort, seconds(10), Client("reader"));
  ASSERT_TRUE(idle.connected()) << idle.tls_error();
  ASSERT_TRUE(idle.Send(GetRequest(path)));
  const std::optional<HttpAnswer> first = idle.ReadAnswer();
  ASSERT_EQ(first ? first->status : 0, 200);

  // Requests one after the other until one gets no answer; bounded, should
  // riskd never close the connection.
  RawHttpConnection busy(kPort, seconds(10), Client("reader"));
  ASSERT_TRUE(busy.connected()) << busy.tls_error();
  std::vector<HttpAnswer> answers;
  std::atomic<int> answered{0};
  std::atomic<bool> cut{false};
  std::string left_over;  // bytes after the last whole answer
  std::thread busy_thread([&] {
    const auto give_up = std::chrono::steady_clock::now() + seconds(60);
    while (std::chrono::steady_clock::now() < give_up && busy.Send(GetRequest(path))) {
      std::optional<HttpAnswer> answer = busy.ReadAnswer();
      if (!answer) break;
      answers.push_back(std::move(*answer));
      ++answered;
    }
    left_over = busy.ReadToEnd();
    cut = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return answered >= 20 || cut; }, seconds(30)));

  Replace(TlsFile("other-ca.cer"), client_ca);
  const size_t log_mark = riskd.EventsLog().size();
  riskd.process().Signal(SIGHUP);
  const bool reloaded = WaitUntil(
      [&] {
        return riskd.EventsLogFrom(log_mark).find("TLS certificate of the http listener") !=
               std::string::npos;
      },
      seconds(30));
  const int answered_at_reload = answered;
  // Cut at its next request boundary: at most the request in progress is
  // answered after the reload is logged.
  const bool busy_cut = WaitUntil([&] { return cut.load(); }, seconds(10));
  busy_thread.join();
  ASSERT_TRUE(reloaded) << riskd.EventsLog();
  ASSERT_TRUE(busy_cut) << answered << " answers and counting";
  EXPECT_LE(answers.size(), static_cast<size_t>(answered_at_reload) + 1);
  EXPECT_GE(answers.size(), 20u);
  EXPECT_EQ(left_over, "") << "an answer cut short";
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status, 200) << i;
    EXPECT_EQ(answers[i].body, DefaultRecord(user)) << i;
    // Only the last answer may announce the close.
    if (i + 1 < answers.size()) {
      EXPECT_FALSE(answers[i].Header("Connection").has_value()) << i;
    }
  }

  // The idle connection's next request is not answered either.
  ASSERT_TRUE(idle.Send(GetRequest(path)));
  EXPECT_FALSE(idle.ReadAnswer().has_value());
  EXPECT_EQ(idle.ReadToEnd(), "");

  std::string error;
  const std::optional<HttpAnswer> of_a = TlsGet(path, Client("reader"), kPort, &error);
  EXPECT_FALSE(of_a.has_value());
  EXPECT_NE(error.find("unknown ca"), std::string::npos) << error;
  const std::optional<HttpAnswer> of_b = TlsGet(path, Client("other-ca-reader"), kPort, &error);
  EXPECT_EQ(of_b ? of_b->status : 0, 200) << error;
  EXPECT_TRUE(riskd.process().Running()) << Diagnostics(riskd);
}

// Bad TLS settings stop riskd before it touches the store: status 1 and a
// fatal record naming the key and the reason, never the key's password.
TEST(TlsE2E, BadTlsSettingsStopStartUp) {
  const std::string cert = "http_tls_cert_file: " + TlsFile("server.cer") + "\n";
  const std::string key = "http_tls_key_file: " + TlsFile("server.key") + "\n";
  const std::string ca = "http_client_ca_file: " + TlsFile("ca.cer") + "\n";
  struct Case {
    std::string lines;  // {dir}: riskd's working directory
    std::string record;
  };
  const std::vector<Case> cases = {
      {cert, "http_tls_key_file: required with http_tls_cert_file"},
      {key, "http_tls_cert_file: required with http_tls_key_file"},
      {"http_tls_cert_file: {dir}/none.cer\n" + key,
       "http_tls_cert_file: open {dir}/none.cer: No such file or directory"},
      {"http_tls_cert_file: {dir}/config/config.yaml\n" + key,
       "http_tls_cert_file: {dir}/config/config.yaml: no PEM certificate in the file"},
      {cert + "http_tls_key_file: " + TlsFile("reader.key") + "\n",
       "http_tls_key_file: " + TlsFile("reader.key") +
           ": the key does not match the certificate in " + TlsFile("server.cer")},
      {cert + "http_tls_key_file: " + TlsFile("server.enc.key") + "\n",
       "http_tls_key_file: " + TlsFile("server.enc.key") +
           ": the key is encrypted and http_tls_key_password is not set"},
      {cert + "http_tls_key_file: " + TlsFile("server.enc.key") + "\n" +
           "http_tls_key_password: \"not-the-secret-4711\"\n",
       "http_tls_key_password: does not open the key in " + TlsFile("server.enc.key")},
      {cert + key + "http_client_ca_file: {dir}/config/config.yaml\n",
       "http_client_ca_file: {dir}/config/config.yaml: no PEM certificate in the file"},
      {cert + key + "http_client_names: [a]\n",
       "http_client_names: set without http_client_ca_file"},
      {cert + key + ca + "http_client_names: [a, \"\"]\n", "http_client_names: an empty name"},
      {cert + key + ca + "http_client_names: {a: b}\n",
       "http_client_names: expected a value or a list of values, found a mapping"},
      {ca, "http_client_ca_file: set without http_tls_cert_file and http_tls_key_file"},
      {"http_tls_cert_file: [a]\n", "http_tls_cert_file: expected a single value, found a list"},
      {"ops_address: \"127.0.0.1:9464\"\nops_tls_key_file: " + TlsFile("server.key") + "\n",
       "ops_tls_cert_file: required with ops_tls_key_file"},
  };
  for (const Case& c : cases) {
    RiskdProcess::Options options;
    options.start = false;
    RiskdProcess riskd(options);
    const auto in_dir = [&](std::string text) {
      for (size_t at; (at = text.find("{dir}")) != std::string::npos;) {
        text.replace(at, 5, riskd.dir());
      }
      return text;
    };
    WriteFile(riskd.Path("config/config.yaml"), RiskdProcess::DefaultConfig() + in_dir(c.lines));
    riskd.Start();
    EXPECT_EQ(riskd.process().Wait(seconds(30)), 1) << c.lines << riskd.process().Stderr();
    const std::string record = R"("level":"fatal","msg":")" + in_dir(c.record) + "\"";
    EXPECT_EQ(Count(riskd.EventsLog(), record), 1) << c.lines << riskd.EventsLog();
    EXPECT_EQ(riskd.EventsLog().find("not-the-secret-4711"), std::string::npos);
    EXPECT_FALSE(PathExists(riskd.Path("data/local.db"))) << c.lines;
  }
}

// `days` from now, self-signed for 127.0.0.1, in `dir`: <dir>/short.cer/.key.
void MakeShortLivedCertificate(const std::string& dir, int days) {
  ProcessOptions options;
  options.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=short-lived",
                  "-addext", "subjectAltName=IP:127.0.0.1", "-days", std::to_string(days),
                  "-keyout", dir + "/short.key", "-out", dir + "/short.cer"};
  std::string output;
  ASSERT_EQ(RunToEnd(options, seconds(60), &output), 0) << output;
}

int64_t NotAfter(const std::string& path) {
  ProcessOptions options;
  options.argv = {"sh", "-c", "date -d \"$(openssl x509 -noout -enddate -in " + path +
                                  " | cut -d= -f2)\" +%s"};
  std::string output;
  EXPECT_EQ(RunToEnd(options, seconds(60), &output), 0) << output;
  return std::stoll(output);
}

// The ops listener with its own TLS keys: /metrics for a client with a
// certificate, the expiry gauge of both listeners, and the warning for a
// certificate close to its end; without a client CA /healthz answers a
// client without one, and the query listener stays as configured.
TEST(TlsE2E, OpsListenerSpeaksTlsOnItsOwnKeys) {
  {
    RiskdProcess::Options options;
    options.start = false;
    RiskdProcess riskd(options);
    ASSERT_NO_FATAL_FAILURE(MakeShortLivedCertificate(riskd.dir(), 5));
    WriteFile(riskd.Path("config/config.yaml"),
              RiskdProcess::DefaultConfig() + "http_tls_cert_file: " + riskd.Path("short.cer") +
                  "\nhttp_tls_key_file: " + riskd.Path("short.key") +
                  "\nops_address: \"127.0.0.1:" + std::to_string(kOpsPort) + "\"\n" +
                  "ops_tls_cert_file: " + TlsFile("server.cer") + "\n" +
                  "ops_tls_key_file: " + TlsFile("server.enc.key") + "\n" +
                  "ops_tls_key_password: " + Quoted(kServerKeyPassphrase) + "\n" +
                  "ops_client_ca_file: " + TlsFile("ca.cer") + "\n");
    riskd.Start();
    ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
    ASSERT_TRUE(WaitUntil([] { return PortAcceptsConnections(kOpsPort); }, seconds(30)));

    const std::optional<HttpAnswer> metrics = TlsGet("/metrics", Client("reader"), kOpsPort);
    ASSERT_TRUE(metrics.has_value());
    EXPECT_EQ(metrics->status, 200);
    const auto [status, said] = PromtoolCheckMetrics(metrics->body);
    EXPECT_EQ(status, 0) << said << "\n" << metrics->body;
    const std::string gauge = "riskd_tls_certificate_expiry_timestamp_seconds";
    EXPECT_EQ(Sample(metrics->body, gauge + "{listener=\"ops\"}"),
              NotAfter(TlsFile("server.cer")));
    EXPECT_EQ(Sample(metrics->body, gauge + "{listener=\"http\"}"),
              NotAfter(riskd.Path("short.cer")));
    std::string error;
    EXPECT_FALSE(TlsGet("/metrics", Client(""), kOpsPort, &error).has_value());
    EXPECT_NE(error.find("certificate required"), std::string::npos) << error;

    // The query listener: TLS without client certificates.
    const std::optional<HttpAnswer> query =
        TlsGet("/risk/score/nobody", Client("", riskd.Path("short.cer")));
    EXPECT_EQ(query ? query->status : 0, 200);
    EXPECT_EQ(Count(riskd.EventsLog(), R"("level":"warning","msg":"TLS certificate of the http )"
                                       R"(listener expires at )"),
              1)
        << riskd.EventsLog();
    EXPECT_EQ(Count(riskd.EventsLog(), kServerKeyPassphrase), 0);
  }

  RiskdProcess::Options options;
  options.config_yaml = RiskdProcess::DefaultConfig() + "ops_address: \"127.0.0.1:" +
                        std::to_string(kOpsPort) + "\"\n" + "ops_tls_cert_file: " +
                        TlsFile("server.cer") + "\n" + "ops_tls_key_file: " +
                        TlsFile("server.key") + "\n";
  RiskdProcess riskd(options);
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  ASSERT_TRUE(WaitUntil([] { return PortAcceptsConnections(kOpsPort); }, seconds(30)));
  const std::optional<HttpAnswer> health = TlsGet("/healthz", Client(""), kOpsPort);
  EXPECT_EQ(health ? health->status : 0, 200);
  const std::optional<HttpAnswer> metrics = TlsGet("/metrics", Client(""), kOpsPort);
  ASSERT_TRUE(metrics.has_value());
  EXPECT_NE(metrics->body.find("riskd_tls_certificate_expiry_timestamp_seconds{listener=\"ops\"}"),
            std::string::npos);
  EXPECT_EQ(metrics->body.find("listener=\"http\""), std::string::npos);
  // Plain HTTP on the query listener, as before.
  RawHttpConnection plain(kPort);
  ASSERT_TRUE(plain.Send(GetRequest("/risk/score/nobody")));
  const std::optional<HttpAnswer> answer = plain.ReadAnswer();
  EXPECT_EQ(answer ? answer->status : 0, 200);
}

// Every request of the router's table, each on its own connection that
// closes after the answer: the bytes over HTTPS are those over plain HTTP
// from the same store, but for the Date header's value, which only the
// clock decides (it is replaced by "<date>" on both sides).
TEST(TlsE2E, AnswersOverHttpsAreThoseOverPlainHttp) {
  const std::string known = FreshId("same");
  const std::string escaped = FreshId("same") + " \xC3\xBC\xE2\x82\xAC";  // " ü€"
  std::string percent_escaped = "/risk/score/";
  for (const unsigned char c : escaped) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    percent_escaped += std::isalnum(c) || c == '-' ? std::string(1, static_cast<char>(c)) : hex;
  }
  RiskdProcess riskd;
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  {
    TestProducer producer;
    producer.Send(Event(known, 4), known);
    producer.Send(Event(escaped, 9), escaped);
    producer.Flush();
  }
  const std::vector<std::string> requests = [&] {
    std::vector<std::string> methods = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "BREW"};
    std::vector<std::string> targets = {"/risk/score/" + known,
                                        "/risk/score/" + FreshId("unknown"),
                                        percent_escaped,
                                        "/risk/score/" + known + "/",
                                        "/risk//score/" + known,
                                        "/risk/score/../score/" + known,
                                        "/risk/score/" + known + "?x=1&y=%41",
                                        "/risk/score",
                                        "/risk/score/",
                                        "/",
                                        "/risk/score/%zz",
                                        "http://127.0.0.1:8080/risk/score/" + known};
    std::vector<std::string> all;
    for (const std::string& method : methods) {
      for (const std::string& target : targets) {
        all.push_back(method + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      }
    }
    all.push_back("OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    all.push_back("GET /risk/score/" + known + " HTTP/1.0\r\n\r\n");
    all.push_back("GET /risk/score/" + known + " HTTP/1.1\r\n\r\n");  // no Host
    all.push_back("POST /risk/score/" + known +
                  " HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc");
    all.push_back("POST /risk/score/" + known +
                  " HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    return all;
  }();

  const std::regex date("\r\nDate: [^\r]*\r\n");
  const auto answers = [&](const std::optional<TlsClientOptions>& tls) {
    std::vector<std::string> out;
    for (const std::string& request : requests) {
      RawHttpConnection connection(kPort, seconds(10), tls);
      EXPECT_TRUE(connection.connected()) << connection.tls_error();
      EXPECT_TRUE(connection.Send(request));
      out.push_back(std::regex_replace(connection.ReadToEnd(), date, "\r\nDate: <date>\r\n"));
    }
    return out;
  };

  const auto reads = [](const std::string& target, int level) {
    RawHttpConnection connection(kPort);
    connection.Send(GetRequest(target));
    const std::optional<HttpAnswer> answer = connection.ReadAnswer();
    return answer && answer->body.ends_with(Level(level));
  };
  ASSERT_TRUE(WaitUntil(
      [&] { return reads("/risk/score/" + known, 4) && reads(percent_escaped, 9); }, seconds(120)))
      << Diagnostics(riskd);
  const std::vector<std::string> plain = answers(std::nullopt);

  riskd.process().Signal(SIGTERM);
  ASSERT_EQ(riskd.process().Wait(seconds(30)), 0) << riskd.process().Stderr();
  WriteFile(riskd.Path("config/config.yaml"),
            RiskdProcess::DefaultConfig() + "http_tls_cert_file: " + TlsFile("server.cer") +
                "\nhttp_tls_key_file: " + TlsFile("server.key") + "\n");
  riskd.Start();
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  const std::vector<std::string> over_tls = answers(Client(""));

  ASSERT_EQ(plain.size(), over_tls.size());
  std::map<int, int> statuses;
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(over_tls[i], plain[i]) << requests[i];
    EXPECT_EQ(plain[i].rfind("HTTP/1.1 ", 0), 0u) << requests[i] << plain[i];
    if (plain[i].size() > 12) ++statuses[std::stoi(plain[i].substr(9, 3))];
  }
  // The table reaches every kind of answer the router gives, and the
  // stored records.
  for (const int status : {200, 301, 400, 404}) EXPECT_GT(statuses[status], 0) << status;
  EXPECT_TRUE(plain[0].ends_with(Level(4))) << plain[0];
  EXPECT_TRUE(plain[2].ends_with(Level(9))) << plain[2];
}

}  // namespace
}  // namespace riskd::testing
