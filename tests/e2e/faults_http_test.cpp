// The HTTP server against hostile clients, whole process: ten thousand idle
// keep-alive connections and a client that sends its header slowly must not
// keep others from being served, thousands of headers that never end hold
// bounded memory and are closed at the header time-out, and requests shaped
// to be read two ways (request smuggling) are refused before any handler
// runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/expect_served.h"
#include "tests/support/files.h"
#include "tests/support/own_descriptor_limit.h"
#include "tests/support/proc_status.h"
#include "tests/support/raw_http.h"
#include "tests/support/riskd_process.h"
#include "tests/support/sized_request.h"
#include "tests/support/stalled_client.h"
#include "tests/support/store_rows.h"

namespace riskd::testing {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Every idle connection costs riskd a socket and a buffer, not a thread, so
// ten thousand of them (served once, then silent) and a header trickling in
// a byte every half second (within the header time-out) leave the server
// free for everyone else: a fresh client is served again and again before
// the slow one has finished its header,
// and the idle ones are still served when they speak again. Their sockets
// are released when they go.
TEST(FaultsHttp, IdleCrowdAndSlowHeaderDoNotStallOtherClients) {
  constexpr int kIdle = 10000;
  if (!RaiseOwnDescriptorLimit(kIdle + 1000))
    GTEST_SKIP() << "needs " << kIdle + 1000 << " descriptors";

  RiskdProcess riskd;
  ASSERT_TRUE(riskd.WaitForHttp()) << riskd.process().Stderr();
  const pid_t pid = riskd.process().pid();
  const size_t baseline = OpenDescriptors(pid);

  std::vector<RawHttpConnection> crowd;
  crowd.reserve(kIdle);
  // In batches, so the listen backlog never overflows into SYN retries.
  constexpr int kBatch = 500;
  for (int first = 0; first < kIdle; first += kBatch) {
    for (int i = first; i < first + kBatch; ++i) {
      crowd.emplace_back();
      ASSERT_TRUE(crowd.back().connected()) << "connection " << i;
      ASSERT_TRUE(crowd.back().Send(GetRequest("/risk/score/idle-" + std::to_string(i))));
    }
    for (int i = first; i < first + kBatch; ++i) {
      const std::optional<HttpAnswer> answer = crowd[i].ReadAnswer();
      ASSERT_TRUE(answer.has_value()) << "connection " << i << ": " << riskd.process().Stderr();
      ASSERT_EQ(answer->status, 200);
    }
  }
  const size_t held = OpenDescriptors(pid);
  std::fprintf(stderr, "riskd with %d idle connections: %zu descriptors (%zu before), %s, %s\n",
               kIdle, held, baseline, ProcStatus(pid, "VmRSS").c_str(),
               ProcStatus(pid, "Threads").c_str());
  EXPECT_GE(held, baseline + kIdle) << "riskd does not hold the idle connections";

  // A byte every half second: 8 s for the first bytes, then the rest at once.
  constexpr size_t kSlowBytes = 16;
  const std::string slow_request = GetRequest("/risk/score/slow");
  std::atomic<bool> slow_done{false};
  std::optional<HttpAnswer> slow_answer;
  std::thread slow([&] {
    RawHttpConnection connection(8080, seconds(30));
    for (size_t i = 0; i < kSlowBytes; ++i) {
      connection.Send(slow_request.substr(i, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    slow_done = true;
    connection.Send(slow_request.substr(kSlowBytes));
    slow_answer = connection.ReadAnswer();
  });

  // Meanwhile others are served: on one keep-alive connection, on fresh
  // ones, and on idle ones woken up.
  std::this_thread::sleep_for(seconds(1));
  RawHttpConnection regular;
  int served = 0;
  for (int i = 0; i < 100; ++i) {
    ExpectServed(regular, "regular-" + std::to_string(i));
    RawHttpConnection fresh;
    ExpectServed(fresh, "fresh-" + std::to_string(i));
    ExpectServed(crowd[(i * 97) % kIdle], "woken-" + std::to_string(i));
    served += 3;
  }
  EXPECT_FALSE(slow_done) << "the others were served only after the slow header";
  slow.join();
  ASSERT_TRUE(slow_answer.has_value());
  EXPECT_EQ(slow_answer->body, DefaultRecord("slow"));
  EXPECT_EQ(served, 300);

  crowd.clear();
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(pid) < baseline + 50; }, seconds(30)))
      << OpenDescriptors(pid) << " descriptors left after the crowd went (" << baseline
      << " before)";
  EXPECT_TRUE(riskd.process().Running()) << riskd.process().Stderr();
  EXPECT_EQ(riskd.process().Stderr().find("Accept error"), std::string::npos)
      << riskd.process().Stderr();
}

// Two thousand clients each send a megabyte of header without its end.
// riskd buffers a few kilobytes of each and, beyond that, only what the
// process-wide header budget allows; the rest waits in the kernel's socket
// buffers. Its memory stays far below the two gigabytes the headers would
// take, a regular client is served meanwhile, and the header time-out
// closes every one of them without an answer, none before its time.
TEST(FaultsHttp, UnfinishedHeadersHoldBoundedMemoryUntilTheHeaderTimeOut) {
  constexpr int kClients = 2000;
  constexpr size_t kHeaderBytes = 1'040'000;
  // Generous: the header budget (64 MiB), a few kilobytes per connection,
  // and what the allocator (AddressSanitizer's quarantine included) keeps.
  constexpr size_t kMostGrowth = 512u << 20;
  if (!RaiseOwnDescriptorLimit(kClients + 1000))
    GTEST_SKIP() << "needs " << kClients + 1000 << " descriptors";

  RiskdProcess riskd;
  ASSERT_TRUE(riskd.WaitForHttp()) << riskd.process().Stderr();
  const pid_t pid = riskd.process().pid();
  const size_t rss_before = ResidentBytes(pid);
  const size_t descriptors_before = OpenDescriptors(pid);

  // A header of kHeaderBytes but for its blank line.
  std::string header = GetWithHeaderSize("/risk/score/unfinished", kHeaderBytes);
  header.resize(header.size() - 2);
  std::vector<StalledClient> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(header);
    ASSERT_TRUE(clients.back().connected()) << "client " << i;
    clients.back().Pump();
  }
  // Offer the rest until nothing moves any more.
  for (auto last_progress = Clock::now(); Clock::now() - last_progress < seconds(2);) {
    bool moved = false;
    for (StalledClient& client : clients) moved = client.Pump() || moved;
    if (moved)
      last_progress = Clock::now();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  size_t sent = 0;
  for (const StalledClient& client : clients) sent += client.sent();
  const size_t rss = ResidentBytes(pid);
  std::fprintf(stderr, "%d unfinished headers, %zu MB sent: riskd's RSS %zu MB (%zu MB before)\n",
               kClients, sent >> 20, rss >> 20, rss_before >> 20);
  EXPECT_LT(rss, rss_before + kMostGrowth);

  {
    RawHttpConnection regular;
    ExpectServed(regular, "regular-meanwhile");
  }

  ASSERT_EQ(WaitUntilAllClosed(clients, seconds(90)), clients.size())
      << "of " << kClients << " stalled clients";
  Clock::duration earliest = Clock::duration::max();
  for (StalledClient& client : clients) {
    EXPECT_FALSE(client.answered());
    earliest = std::min(earliest, *client.ClosedAfter());
  }
  EXPECT_GE(earliest, seconds(10)) << "closed before the header time-out";

  // Once they are gone nothing of them is left, and riskd serves as before.
  clients.clear();
  EXPECT_TRUE(
      WaitUntil([&] { return OpenDescriptors(pid) < descriptors_before + 50; }, seconds(30)))
      << OpenDescriptors(pid) << " descriptors (" << descriptors_before << " before)";
  RawHttpConnection after;
  ExpectServed(after, "regular-after");
  EXPECT_TRUE(riskd.process().Running()) << riskd.process().Stderr();
}

// Rows whose level is no number: reading one fails and the handler logs
// the stored text, so a log that names it shows the handler ran for it.
constexpr char kRows[] = R"(
  CREATE TABLE users (user_id TEXT NOT NULL, first_added DATETIME NOT NULL,
                      last_update DATETIME NOT NULL, risk_level INT NOT NULL);
  INSERT INTO users VALUES ('front', '2020-01-01', '2020-01-01', 'front-reached');
  INSERT INTO users VALUES ('smuggled', '2020-01-01', '2020-01-01', 'smuggled-reached');
)";

const std::string kSmuggled = "GET /risk/score/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";

std::string Post(const std::string& headers, const std::string& body) {
  return "POST /risk/score/front HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
}

std::string Length(size_t n) { return std::to_string(n); }

// A request whose end can be read two ways lets a second request ride in
// its body past a proxy that reads it the other way. Each such shape gets
// 400 and the connection closes: neither the request nor the one smuggled
// behind it reaches the handler.
TEST(FaultsHttp, SmugglingShapesAre400AndNeverReachTheHandler) {
  RiskdProcess::Options options;
  options.start = false;
  RiskdProcess riskd(options);
  ExecSql(riskd.Path("data/local.db"), kRows);
  riskd.Start();
  ASSERT_TRUE(riskd.WaitForHttp()) << riskd.process().Stderr();

  const std::string chunked_end = "0\r\n\r\n" + kSmuggled;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"Content-Length, then Transfer-Encoding",
       Post("Content-Length: " + Length(chunked_end.size()) + "\r\nTransfer-Encoding: chunked\r\n",
            chunked_end)},
      {"Transfer-Encoding, then Content-Length",
       Post("Transfer-Encoding: chunked\r\nContent-Length: " + Length(chunked_end.size()) + "\r\n",
            chunked_end)},
      {"two different Content-Lengths",
       Post("Content-Length: 0\r\nContent-Length: " + Length(kSmuggled.size()) + "\r\n",
            kSmuggled)},
      {"two equal Content-Lengths",
       Post("Content-Length: " + Length(kSmuggled.size()) +
                "\r\nContent-Length: " + Length(kSmuggled.size()) + "\r\n",
            kSmuggled)},
      {"Content-Length list", Post("Content-Length: " + Length(kSmuggled.size()) + ", " +
                                       Length(kSmuggled.size()) + "\r\n",
                                   kSmuggled)},
      {"Transfer-Encoding twice",
       Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked_end)},
      {"Transfer-Encoding other than chunked alone",
       Post("Transfer-Encoding: gzip, chunked\r\n", chunked_end)},
      {"blank before the colon",
       Post("Transfer-Encoding : chunked\r\nContent-Length: " + Length(chunked_end.size()) + "\r\n",
            chunked_end)},
      {"obs-fold: Transfer-Encoding folded onto a second line",
       Post("Transfer-Encoding:\r\n chunked\r\nContent-Length: " + Length(chunked_end.size()) +
                "\r\n",
            chunked_end)},
      {"obs-fold: Content-Length folded", Post("Content-Length:\r\n\t0\r\n", kSmuggled)},
      {"obs-fold in an ordinary header, request pipelined behind",
       "GET /risk/score/front HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n b\r\n\r\n" + kSmuggled},
  };
  for (const Case& c : cases) {
    RawHttpConnection connection;
    ASSERT_TRUE(connection.Send(c.bytes));
    const std::optional<HttpAnswer> answer = connection.ReadAnswer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 400) << answer->head << "\r\n\r\n" << answer->body;
    EXPECT_TRUE(connection.ClosedByPeer()) << "the connection served on after the refusal";
  }

  // The handler runs and logs for a request that reaches it, and it ran
  // for that one alone.
  RawHttpConnection control;
  ASSERT_TRUE(control.Send(GetRequest("/risk/score/front")));
  ASSERT_TRUE(control.ReadAnswer().has_value());
  const auto handled = [&](const std::string& value) {
    size_t count = 0;
    for (const std::string& line : Lines(riskd.EventsLog())) {
      count += line.find("There was an error while retrieving the user") != std::string::npos &&
               line.find(value) != std::string::npos;
    }
    return count;
  };
  EXPECT_TRUE(WaitUntil([&] { return handled("front-reached") > 0; }, seconds(5)))
      << riskd.EventsLog();
  EXPECT_EQ(handled("front-reached"), 1u) << riskd.EventsLog();
  EXPECT_EQ(handled("smuggled-reached"), 0u) << riskd.EventsLog();
  EXPECT_TRUE(riskd.process().Running());
}

}  // namespace
}  // namespace riskd::testing
