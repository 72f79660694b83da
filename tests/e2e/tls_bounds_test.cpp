// riskd's bounds over TLS, whole process: handshakes that stall are closed
// at the header limit and leave nothing behind, a flood of them is held to
// the header budget, ten thousand idle HTTPS
// connections hold memory within a stated bound, a TLS handshake sent to
// the plain listener is answered 400 at once, and
// clients that leave in the middle of a request (close_notify or a reset)
// cost nothing lasting.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/rest/request_limits.h"
#include "tests/support/expect_served.h"
#include "tests/support/own_descriptor_limit.h"
#include "tests/support/proc_status.h"
#include "tests/support/raw_http.h"
#include "tests/support/riskd_process.h"
#include "tests/support/stalled_client.h"
#include "tests/support/test_tls.h"
#include "tests/support/tls_client_hello.h"
#include "tests/support/wait_until.h"

namespace riskd::testing {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// riskd on port 8080, serving HTTPS with the test server certificate
// unless `tls` is false.
// Without AddressSanitizer's quarantine freed memory is used again at once,
// so the resident memory is what riskd holds.
RiskdProcess::Options ListenerOptions(bool tls = true) {
  RiskdProcess::Options options;
  options.config_yaml = RiskdProcess::DefaultConfig("info");
  if (tls) {
    options.config_yaml += "http_tls_cert_file: " + TlsFile("server.cer") +
                           "\nhttp_tls_key_file: " + TlsFile("server.key") + "\n";
  }
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  options.set_env = {
      {"ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=0"}};
  return options;
}

// `session`: offered for resumption.
RawHttpConnection Https(TlsSession session = nullptr) {
  TlsClientOptions tls;
  tls.ca_file = TlsFile("ca.cer");
  tls.session = std::move(session);
  return RawHttpConnection(8080, seconds(10), tls);
}

// riskd's open descriptors once the count has stood still for a second:
// the store's read connections open after the first query, and librdkafka's
// sockets come and go while it looks for a broker (these tests start none).
size_t SettledDescriptors(pid_t pid) {
  size_t last = OpenDescriptors(pid);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(seconds(1));
    const size_t now = OpenDescriptors(pid);
    if (now == last) break;
    last = now;
  }
  return last;
}

// riskd started and through one whole exchange, so that what it makes once
// (OpenSSL's tables, a thread's buffers, the store's read connections) is
// in the figures taken next, and that connection gone.
void StartAndWarm(RiskdProcess& riskd, bool tls = true) {
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  {
    RawHttpConnection warm = tls ? Https() : RawHttpConnection();
    ASSERT_TRUE(warm.connected()) << warm.tls_error() << Diagnostics(riskd);
    ExpectServed(warm, "warm-up");
  }
  SettledDescriptors(riskd.process().pid());
}

// Resident memory back within `slack` of `before` (the allocator may take
// a few seconds to hand freed pages back).
void ExpectMemoryBack(pid_t pid, size_t before, size_t slack) {
  size_t now = ResidentBytes(pid);
  EXPECT_TRUE(WaitUntil(
      [&] {
        now = ResidentBytes(pid);
        return now <= before + slack;
      },
      seconds(30)))
      << "riskd's RSS " << (now >> 10) << " kB, " << (before >> 10) << " kB before";
}

void ExpectDescriptorsBack(pid_t pid, size_t before) {
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(pid) < before + 50; }, seconds(30)))
      << OpenDescriptors(pid) << " descriptors (" << before << " before)";
}

// One wave of stalled handshakes: `count` clients, half stopping in the
// middle of their ClientHello, half after it, with the server's first
// flight received and never answered. Returns riskd's resident memory
// while they stall, once each is closed, having checked that none was
// closed before the header limit and that a regular client was served
// meanwhile.
size_t StallHandshakes(RiskdProcess& riskd, int count) {
  const pid_t pid = riskd.process().pid();
  const std::string hello = TlsClientHello();
  EXPECT_GT(hello.size(), 100u);
  const std::string_view half(hello.data(), hello.size() / 2);
  std::vector<StalledClient> clients;
  clients.reserve(count);
  for (int i = 0; i < count; ++i) {
    clients.emplace_back(i % 2 ? std::string_view(hello) : half);
    EXPECT_TRUE(clients.back().connected()) << "client " << i;
    clients.back().Pump();
  }
  std::this_thread::sleep_for(seconds(3));
  const size_t stalled_rss = ResidentBytes(pid);
  {
    RawHttpConnection regular = Https();
    EXPECT_TRUE(regular.connected()) << regular.tls_error();
    ExpectServed(regular, "regular-meanwhile");
  }

  EXPECT_EQ(WaitUntilAllClosed(clients, seconds(90)), clients.size())
      << "of " << count << " stalled clients";
  Clock::duration earliest = Clock::duration::max();
  size_t flights = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    earliest = std::min(earliest, clients[i].ClosedAfter().value_or(Clock::duration::max()));
    // The whole ClientHello was answered with the server's first flight:
    // those handshakes really were under way.
    if (i % 2) {
      flights += clients[i].answered();
    } else {
      EXPECT_FALSE(clients[i].answered()) << "client " << i;
    }
  }
  EXPECT_EQ(flights, clients.size() / 2);
  EXPECT_GE(earliest, seconds(10)) << "closed before the header limit";
  return stalled_rss;
}

// Six hundred clients stall in the handshake, twice over: as many as the
// header budget lets be under way at once (kHandshakeBytes each), with room
// for a regular client. The handshake counts against the header limit, so
// each is closed 10 s after its accept and none before, and the regular
// client is served meanwhile. What they
// held is riskd's again once they are gone: the descriptors at once, and
// the memory within kMostLeft of where it began, as riskd hands what a
// burst of connections freed back to the system a few seconds after they
// close (the allocator would otherwise keep it for later connections).
TEST(TlsBounds, HandshakesThatStallAreClosedAtTheHeaderLimitAndLeaveNothing) {
  constexpr int kClients = 600;
  static_assert((kClients + 1) * rest::kHandshakeBytes <= rest::kHeaderBudget);
  // Per stalled handshake, under this sanitizer build: the TLS state and
  // the stream's record buffers, with redzones.
  constexpr size_t kMostPerHandshake = 256u << 10;
  // What may stay resident after each wave: pages that a piece still in
  // use pins, and under this sanitizer build its shadow of the memory
  // freed, which it keeps. Measured: 40 to 62 MiB of the 260 MiB a wave
  // adds under the sanitizer (without the return, all of it stayed); 8 to
  // 9 MiB of 180 MiB in the optimised build.
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kMostLeft = 96u << 20;
#else
  constexpr size_t kMostLeft = 24u << 20;
#endif
  if (!RaiseOwnDescriptorLimit(kClients + 1000))
    GTEST_SKIP() << "needs " << kClients + 1000 << " descriptors";

  RiskdProcess riskd(ListenerOptions());
  ASSERT_NO_FATAL_FAILURE(StartAndWarm(riskd));
  const pid_t pid = riskd.process().pid();
  const size_t rss_before = ResidentBytes(pid);
  const size_t descriptors_before = SettledDescriptors(pid);

  std::vector<size_t> stalled, left;
  for (int wave = 0; wave < 2; ++wave) {
    stalled.push_back(StallHandshakes(riskd, kClients));
    ExpectDescriptorsBack(pid, descriptors_before);
    ExpectMemoryBack(pid, rss_before, kMostLeft);
    // The figure once riskd has had the chance of a later trim, as the
    // connections' count fell past half their peak before the last closed.
    std::this_thread::sleep_for(seconds(6));
    left.push_back(ResidentBytes(pid));
    EXPECT_LE(stalled.back(), rss_before + kClients * kMostPerHandshake);
  }
  std::fprintf(stderr,
               "%d stalled handshakes, twice: riskd's RSS %zu kB before, %zu kB stalled, %zu kB "
               "after; %zu kB stalled again, %zu kB after\n",
               kClients, rss_before >> 10, stalled[0] >> 10, left[0] >> 10, stalled[1] >> 10,
               left[1] >> 10);

  RawHttpConnection after = Https();
  ASSERT_TRUE(after.connected()) << after.tls_error();
  ExpectServed(after, "regular-after");
  EXPECT_TRUE(riskd.process().Running()) << Diagnostics(riskd);
}

// Fifteen thousand clients stall in the handshake at once, each after its
// whole ClientHello: the header budget lets about 680 be under way (each
// pays kHandshakeBytes), and the rest are closed at once. riskd's memory
// stays within kMostHeld of where it began while they stall, however many
// come, and returns after; a client served before the flood on a kept-alive
// connection is served throughout, and a new one after it.
TEST(TlsBounds, AFloodOfStalledHandshakesStaysWithinTheHeaderBudget) {
  constexpr int kClients = 15000;
  // The handshakes the budget lets be under way, at the sanitizer build's
  // 256 kB at most each (see above), and the accepted sockets of those
  // refused. The flood unbounded: 15,000 times that.
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kMostHeld = 256u << 20;
  constexpr size_t kMostLeft = 96u << 20;
#else
  constexpr size_t kMostHeld = 96u << 20;
  constexpr size_t kMostLeft = 24u << 20;
#endif
  if (!RaiseOwnDescriptorLimit(kClients + 1000))
    GTEST_SKIP() << "needs " << kClients + 1000 << " descriptors";

  RiskdProcess riskd(ListenerOptions());
  ASSERT_NO_FATAL_FAILURE(StartAndWarm(riskd));
  const pid_t pid = riskd.process().pid();
  RawHttpConnection kept = Https();
  ASSERT_TRUE(kept.connected()) << kept.tls_error();
  ExpectServed(kept, "kept-before");
  const size_t rss_before = ResidentBytes(pid);
  const size_t descriptors_before = SettledDescriptors(pid);

  const std::string hello = TlsClientHello();
  std::vector<StalledClient> clients;
  clients.reserve(kClients);
  size_t peak = rss_before;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(hello);
    clients.back().Pump();
    // A connection closed at once is seen closed a hundred connects later.
    if (i >= 100) clients[i - 100].ClosedAfter();
    if (i % 1000 == 999) {
      peak = std::max(peak, ResidentBytes(pid));
      ExpectServed(kept, "kept-during-" + std::to_string(i));
    }
  }
  std::this_thread::sleep_for(seconds(2));
  peak = std::max(peak, ResidentBytes(pid));
  ExpectServed(kept, "kept-after-flood");

  EXPECT_EQ(WaitUntilAllClosed(clients, seconds(120)), clients.size())
      << "of " << kClients << " stalled clients";
  size_t at_once = 0;
  size_t under_way = 0;
  for (StalledClient& client : clients) {
    const Clock::duration after = client.ClosedAfter().value_or(Clock::duration::max());
    at_once += after < seconds(5);
    under_way += client.answered();
  }
  std::fprintf(stderr,
               "%d stalled handshakes: %zu closed at once, %zu answered; riskd's RSS %zu kB "
               "before, %zu kB at most\n",
               kClients, at_once, under_way, rss_before >> 10, peak >> 10);
  EXPECT_LE(peak, rss_before + kMostHeld);
  EXPECT_GT(at_once, 0u) << "every handshake was let under way";
  clients.clear();
  ExpectDescriptorsBack(pid, descriptors_before);
  ExpectMemoryBack(pid, rss_before, kMostLeft);
  ExpectServed(kept, "kept-at-the-end");
  RawHttpConnection after = Https();
  ASSERT_TRUE(after.connected()) << after.tls_error();
  ExpectServed(after, "regular-after");
  EXPECT_TRUE(riskd.process().Running()) << Diagnostics(riskd);
}

// Ten thousand HTTPS connections, each through its handshake and one
// answered request, then silent (a connection silent from its accept is
// closed at the header limit, above). An idle TLS connection gives
// OpenSSL's read and write buffers back, so what riskd holds per
// connection stays within kMostPerConnection: about 92 kB measured in this
// sanitizer build (redzones around every allocation), where buffers kept
// would add some 33 kB; the optimised build's figure and bound are in the
// README (`./dev bench tls`). The connections are served again when they
// speak.
// Opening them all takes long on a busy machine, so that they stay clear
// of the 120 s a kept-alive connection may be silent: every connection
// after the first resumes its TLS session from the server's ticket (riskd
// does no certificate signature for it), and one silent for a minute is
// sent a request again while the rest open. Memory is measured once all
// are open and silent.
TEST(TlsBounds, TenThousandIdleHttpsConnectionsStayWithinTheirBound) {
  constexpr int kIdle = 10000;
  constexpr size_t kMostPerConnection = 112u << 10;
  constexpr auto kSpeakAgainAfter = seconds(60);
  if (!RaiseOwnDescriptorLimit(kIdle + 1000))
    GTEST_SKIP() << "needs " << kIdle + 1000 << " descriptors";

  RiskdProcess riskd(ListenerOptions());
  ASSERT_NO_FATAL_FAILURE(StartAndWarm(riskd));
  const pid_t pid = riskd.process().pid();
  const size_t rss_before = ResidentBytes(pid);
  const size_t descriptors_before = SettledDescriptors(pid);

  std::vector<RawHttpConnection> crowd;
  std::vector<Clock::time_point> spoke;  // each one's last answer
  crowd.reserve(kIdle);
  TlsSession session;
  int resumed = 0;
  // Sends each of crowd[which] a request, then reads the answers.
  auto speak = [&](const std::vector<int>& which) {
    for (int i : which) {
      ASSERT_TRUE(crowd[i].Send(GetRequest("/risk/score/idle-" + std::to_string(i))))
          << "connection " << i << ": " << crowd[i].tls_error();
    }
    for (int i : which) {
      const std::optional<HttpAnswer> answer = crowd[i].ReadAnswer();
      ASSERT_TRUE(answer.has_value()) << "connection " << i << ": " << Diagnostics(riskd);
      ASSERT_EQ(answer->status, 200);
      spoke[i] = Clock::now();
    }
  };
  const auto started = Clock::now();
  // In batches, so the listen backlog never overflows into SYN retries.
  constexpr int kBatch = 500;
  for (int first = 0; first < kIdle; first += kBatch) {
    std::vector<int> batch;
    for (int i = first; i < first + kBatch; ++i) {
      crowd.push_back(Https(session));
      spoke.push_back(Clock::now());
      ASSERT_TRUE(crowd.back().connected())
          << "connection " << i << ": " << crowd.back().tls_error();
      resumed += crowd.back().resumed();
      batch.push_back(i);
      // The first answer brings the server's ticket.
      if (i == 0) {
        ASSERT_NO_FATAL_FAILURE(speak(batch));
        batch.clear();
        session = crowd[0].ResumableSession();
        ASSERT_TRUE(session) << "riskd sent no session ticket";
      }
    }
    ASSERT_NO_FATAL_FAILURE(speak(batch));
    std::vector<int> silent_long;
    for (int i = 0; i < first; ++i) {
      if (Clock::now() - spoke[i] > kSpeakAgainAfter) silent_long.push_back(i);
    }
    ASSERT_NO_FATAL_FAILURE(speak(silent_long));
  }
  const auto opened_in = std::chrono::duration_cast<seconds>(Clock::now() - started);
  std::this_thread::sleep_for(seconds(2));
  const size_t held = OpenDescriptors(pid);
  const size_t rss = ResidentBytes(pid);
  const size_t per_connection = rss > rss_before ? (rss - rss_before) / kIdle : 0;
  std::fprintf(stderr,
               "riskd with %d idle HTTPS connections (opened in %lld s, %d resumed): %zu "
               "descriptors (%zu before), RSS %zu kB (%zu kB before), %zu bytes per connection\n",
               kIdle, static_cast<long long>(opened_in.count()), resumed, held, descriptors_before,
               rss >> 10, rss_before >> 10, per_connection);
  EXPECT_EQ(resumed, kIdle - 1) << "riskd's session tickets were not taken up";
  // Give or take librdkafka's few sockets.
  EXPECT_GE(held + 8, descriptors_before + kIdle) << "riskd does not hold the idle connections";
  EXPECT_LE(per_connection, kMostPerConnection);

  // The first and the last opened, and others between.
  for (int i = 0; i < 100; ++i) {
    ExpectServed(crowd[(kIdle - 1) * i / 99], "woken-" + std::to_string(i));
  }
  crowd.clear();
  ExpectDescriptorsBack(pid, descriptors_before);
  RawHttpConnection after = Https();
  ASSERT_TRUE(after.connected()) << after.tls_error();
  ExpectServed(after, "after-crowd");
  EXPECT_TRUE(riskd.process().Running()) << Diagnostics(riskd);
}

// The answer `bytes` get from the plain listener, the connection's end
// included, with its Date line left out; empty when none came within 5 s
// (the header limit is 10 s).
std::string PlainAnswerWithoutDate(std::string_view bytes) {
  RawHttpConnection c(8080, seconds(5));
  if (!c.connected() || !c.Send(bytes)) return "";
  std::string answer = c.ReadToEnd();
  const size_t date = answer.find("\r\nDate: ");
  if (date != std::string::npos) answer.erase(date, answer.find("\r\n", date + 2) - date);
  return answer;
}

// A TLS client that meets the plain listener sends a ClientHello, which
// cannot begin an HTTP request: it gets at once, not at the header limit,
// the 400 a malformed request line gets, and the connection closes after
// it. A real TLS client sees that answer as no TLS and fails its handshake
// straight away. Others are served meanwhile and after.
TEST(TlsBounds, ATlsHandshakeToThePlainListenerGets400AtOnce) {
  RiskdProcess riskd(ListenerOptions(false));
  ASSERT_NO_FATAL_FAILURE(StartAndWarm(riskd, false));
  const std::string malformed =
      PlainAnswerWithoutDate("G\x01T /risk/score/u1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(malformed.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << malformed;

  const std::string hello = TlsClientHello();
  EXPECT_EQ(PlainAnswerWithoutDate(hello), malformed);
  EXPECT_EQ(PlainAnswerWithoutDate(hello.substr(0, 1)), malformed) << "the first byte alone";
  // A ClientHello still open while riskd answers it.
  StalledClient stalled(hello);
  ASSERT_TRUE(stalled.connected());
  ASSERT_TRUE(stalled.Pump());
  ASSERT_TRUE(WaitUntil([&] { return stalled.ClosedAfter().has_value(); }, seconds(30)));
  EXPECT_LT(*stalled.ClosedAfter(), seconds(5));
  EXPECT_TRUE(stalled.answered());

  const auto started = Clock::now();
  RawHttpConnection tls_client = Https();
  EXPECT_FALSE(tls_client.connected());
  EXPECT_FALSE(tls_client.tls_error().empty());
  EXPECT_LT(Clock::now() - started, seconds(5)) << tls_client.tls_error();

  RawHttpConnection regular;
  ExpectServed(regular, "regular-after");
  EXPECT_TRUE(riskd.process().Running()) << Diagnostics(riskd);
}

// Clients that leave in the middle of a request, each way many times over:
// with a close_notify or a reset, after part of a request's header or after
// all of it, before its answer is read. riskd serves the next client
// straight away and, once they are gone, holds no more descriptors or
// memory than before.
TEST(TlsBounds, ClientsThatLeaveMidRequestCostNothingLasting) {
  constexpr int kEach = 300;
  constexpr size_t kMostLeft = 8u << 20;
  struct Leaving {
    const char* name;
    bool whole_request;
    std::function<void(RawHttpConnection&)> leave;
  };
  const std::vector<Leaving> ways = {
      {"close_notify after part of the header", false,
       [](RawHttpConnection& c) { c.SendCloseNotify(); }},
      {"close_notify before the answer is read", true,
       [](RawHttpConnection& c) { c.SendCloseNotify(); }},
      {"reset after part of the header", false, [](RawHttpConnection& c) { c.Reset(); }},
      {"reset before the answer is read", true, [](RawHttpConnection& c) { c.Reset(); }},
  };

  RiskdProcess riskd(ListenerOptions());
  ASSERT_NO_FATAL_FAILURE(StartAndWarm(riskd));
  const pid_t pid = riskd.process().pid();
  const size_t rss_before = ResidentBytes(pid);
  const size_t descriptors_before = SettledDescriptors(pid);

  const std::string request = GetRequest("/risk/score/left");
  for (const Leaving& way : ways) {
    for (int i = 0; i < kEach; ++i) {
      RawHttpConnection c = Https();
      ASSERT_TRUE(c.connected()) << way.name << ": " << c.tls_error();
      ASSERT_TRUE(c.Send(way.whole_request ? request : request.substr(0, request.size() / 2)));
      way.leave(c);
    }
    RawHttpConnection next = Https();
    ASSERT_TRUE(next.connected()) << way.name << ": " << next.tls_error();
    ExpectServed(next, "after-leaving");
  }
  ExpectDescriptorsBack(pid, descriptors_before);
  ExpectMemoryBack(pid, rss_before, kMostLeft);
  EXPECT_TRUE(riskd.process().Running()) << Diagnostics(riskd);
}

}  // namespace
}  // namespace riskd::testing
