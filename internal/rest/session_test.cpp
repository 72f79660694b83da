// Sessions over socket pairs with short time limits and a small header
// budget: what each phase of a connection may take, and how a header that
// outgrows the budget waits, unread, for another to give bytes back.
// Requests go to paths the router answers itself (404), so no store is
// needed.
#include "internal/rest/session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/rest/io_threads.h"
#include "tests/support/wait_until.h"

namespace riskd::rest {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotFoundRequest = "GET /other HTTP/1.1\r\nHost: x\r\n\r\n";

// The I/O thread and read pool every test's sessions run on. Never
// destroyed: closed sessions may still be lingering when a test ends.
struct Server {
  IoThreads io{1};
  ReadPool read_pool{1};
  Server() { io.Start(); }
};
Server* g_server = nullptr;

Server& TheServer() {
  if (g_server == nullptr) g_server = new Server();
  return *g_server;
}

// The client end of a connection whose server end runs a session.
class Client {
 public:
  explicit Client(const SessionShared& shared) : connected_at_(Clock::now()) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd_ = fds[0];
    boost::asio::ip::tcp::socket server_side(TheServer().io.Next());
    server_side.assign(boost::asio::ip::tcp::v6(), fds[1]);
    StartSession(std::move(server_side), shared, {});
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Reads what has come without waiting; true once the server closed.
  bool Closed() {
    if (closed_at_) return true;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_at_ = Clock::now();
      return closed_at_.has_value();
    }
  }

  bool WaitForClose(milliseconds timeout) {
    return testing::WaitUntil([&] { return Closed(); }, timeout);
  }

  // True once a whole 404 answer has come.
  bool Answered() {
    Closed();
    return received_.find("404 page not found\n") != std::string::npos;
  }

  // How long the connection lived, from its start or from `since`.
  Clock::duration OpenFor(std::optional<Clock::time_point> since = std::nullopt) const {
    return *closed_at_ - since.value_or(connected_at_);
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  Clock::time_point connected_at_;
  std::optional<Clock::time_point> closed_at_;
  std::string received_;
};

constexpr milliseconds kHeader(300), kBody(400), kIdle(800), kWrite(300);
constexpr milliseconds kGenerous(10000);
// How much later than its time a connection may be closed and still count
// as closed at that time, on a loaded machine.
constexpr milliseconds kLate(250);

SessionShared ShortLimits() {
  static HeaderBudget budget(kHeaderBudget);
  return SessionShared{
      TheServer().read_pool, budget,
      TimeLimits{.header = kHeader, .body = kBody, .idle = kIdle, .write = kWrite}};
}

TEST(Session, ASilentFreshConnectionIsClosedAtTheHeaderTimeLimit) {
  Client client(ShortLimits());
  ASSERT_TRUE(client.WaitForClose(kGenerous));
  EXPECT_GE(client.OpenFor(), kHeader);
  EXPECT_EQ(client.received(), "");
}

TEST(Session, AHeaderTricklingInIsClosedAtTheHeaderTimeLimit) {
  Client client(ShortLimits());
  const std::string request(kNotFoundRequest);
  // A byte every 50 ms would finish the header only after 1.6 s.
  for (size_t i = 0; i < request.size() && !client.Closed(); ++i) {
    client.Send(request.substr(i, 1));
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(client.WaitForClose(kGenerous));
  EXPECT_GE(client.OpenFor(), kHeader);
  EXPECT_EQ(client.received(), "");
}

TEST(Session, AStalledBodyIsClosedAtTheBodyTimeLimit) {
  Client client(ShortLimits());
  const auto sent = Clock::now();
  ASSERT_TRUE(client.Send("POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  ASSERT_TRUE(client.WaitForClose(kGenerous));
  EXPECT_GE(client.OpenFor(sent), kBody);
  EXPECT_EQ(client.received(), "");
}

// After an answer a keep-alive connection may stay silent for the idle
// time, longer than a header may take; once the next request's first byte
// comes, its header is due within the header time.
TEST(Session, KeepAliveWaitsTheIdleTimeThenTheHeaderTimeFromTheFirstByte) {
  {
    Client client(ShortLimits());
    const auto sent = Clock::now();  // the answer, and the idle time, come later
    ASSERT_TRUE(client.Send(kNotFoundRequest));
    ASSERT_TRUE(testing::WaitUntil([&] { return client.Answered(); }, kGenerous));
    ASSERT_TRUE(client.WaitForClose(kGenerous));
    EXPECT_GE(client.OpenFor(sent), kIdle);
    // The header time's wait, set at the connect, ended before the idle
    // time did: it is set again for the end of the idle time, not later.
    EXPECT_LT(client.OpenFor(sent), kIdle + kLate);
  }
  {
    Client client(ShortLimits());
    ASSERT_TRUE(client.Send(kNotFoundRequest));
    ASSERT_TRUE(testing::WaitUntil([&] { return client.Answered(); }, kGenerous));
    std::this_thread::sleep_for(kHeader + milliseconds(100));
    ASSERT_FALSE(client.Closed()) << "closed at the header time while idle";
    const auto first_byte = Clock::now();
    ASSERT_TRUE(client.Send("GET /oth"));
    ASSERT_TRUE(client.WaitForClose(kGenerous));
    EXPECT_GE(client.OpenFor(first_byte), kHeader);
    // The header's time ends before the idle time's wait would: it moves
    // that wait earlier.
    EXPECT_LT(client.OpenFor(first_byte), kHeader + kLate);
  }
}

// A client that sends request after request and never reads an answer:
// once the answers fill the socket's buffers, the one being written must
// be taken within the write time, and the connection is closed.
TEST(Session, AClientThatTakesNoAnswerIsClosedAtTheWriteTimeLimit) {
  Client client(ShortLimits());
  std::string requests;
  for (int i = 0; i < 3000; ++i) requests += kNotFoundRequest;
  ASSERT_TRUE(client.Send(requests));
  // Reading now would let the server write on.
  std::this_thread::sleep_for(kWrite * 4);
  ASSERT_TRUE(client.WaitForClose(kGenerous));
  size_t answers = 0;
  for (size_t at = client.received().find("HTTP/1.1 404"); at != std::string::npos;
       at = client.received().find("HTTP/1.1 404", at + 1)) {
    ++answers;
  }
  EXPECT_LT(answers, 3000u);
}

// Requests sent at once, each after the previous answer's bytes, are
// answered alike: the same answers in the same order, and none after one
// that closes the connection. (The Date value may differ.)
TEST(Session, PipelinedRequestsAreAnsweredAsOneAtATime) {
  struct Case {
    const char* name;
    std::vector<std::string_view> requests;
  };
  constexpr std::string_view kClose = "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"gets", {kNotFoundRequest, kNotFoundRequest, kNotFoundRequest, kClose}},
      {"head and options",
       {"HEAD /other HTTP/1.1\r\nHost: x\r\n\r\n", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
        kClose}},
      {"a body between",
       {"POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
        "POST /other HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        kClose}},
      {"http/1.0", {"GET /other HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET /other HTTP/1.0\r\n\r\n"}},
      {"refused in the middle",
       {kNotFoundRequest, "GET /other HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", kNotFoundRequest}},
      {"bad target", {kNotFoundRequest, "GET other HTTP/1.1\r\nHost: x\r\n\r\n", kClose}},
  };
  const auto without_dates = [](std::string wire) {
    for (size_t at = wire.find("Date: "); at != std::string::npos; at = wire.find("Date: ", at)) {
      wire.erase(at, wire.find("\r\n", at) + 2 - at);
    }
    return wire;
  };
  const auto answers = [](const std::string& wire) {
    size_t count = 0;
    for (size_t at = wire.find("HTTP/1.1 "); at != std::string::npos;
         at = wire.find("HTTP/1.1 ", at + 1)) {
      ++count;
    }
    return count;
  };
  const SessionShared shared = ShortLimits();
  for (const Case& c : cases) {
    Client at_once(shared);
    std::string all;
    for (std::string_view request : c.requests) all += request;
    ASSERT_TRUE(at_once.Send(all)) << c.name;
    ASSERT_TRUE(at_once.WaitForClose(kGenerous)) << c.name;

    Client one_at_a_time(shared);
    for (size_t i = 0; i < c.requests.size() && !one_at_a_time.Closed(); ++i) {
      ASSERT_TRUE(one_at_a_time.Send(c.requests[i])) << c.name;
      ASSERT_TRUE(testing::WaitUntil(
          [&] { return answers(one_at_a_time.received()) > i || one_at_a_time.Closed(); },
          kGenerous))
          << c.name;
    }
    ASSERT_TRUE(one_at_a_time.WaitForClose(kGenerous)) << c.name;
    EXPECT_NE(at_once.received(), "") << c.name;
    EXPECT_EQ(without_dates(at_once.received()), without_dates(one_at_a_time.received()))
        << c.name;
  }
}

// A budget of 8 KiB beyond each connection's own 4 KiB. The first client's
// endless header takes 4 KiB of it and waits for 8 KiB more; the second
// client's whole 6 KiB header (sent two seconds later, so that its header
// time ends later) needs 4 KiB and waits behind it, unread; a small request
// needs none and is answered at once. When the first is closed at its
// header time its bytes come back, and the second is served. Both margins
// (checks before the first's header time ends, the second's answer before
// its own ends) are two seconds, which a loaded machine has needed.
TEST(Session, AHeaderBeyondTheBudgetWaitsUnreadUntilBytesComeBack) {
  static HeaderBudget budget(8192);
  const SessionShared shared{TheServer().read_pool, budget,
                             TimeLimits{.header = milliseconds(4000), .idle = kGenerous}};
  Client endless(shared);
  ASSERT_TRUE(endless.Send("GET /other HTTP/1.1\r\nHost: x\r\nX: " + std::string(12000, 'a')));
  ASSERT_TRUE(testing::WaitUntil([&] { return budget.available() == 4096; }, kGenerous));
  std::this_thread::sleep_for(milliseconds(2000));

  Client waiting(shared);
  ASSERT_TRUE(
      waiting.Send("GET /other HTTP/1.1\r\nHost: x\r\nX: " + std::string(6000, 'a') + "\r\n\r\n"));
  Client small(shared);
  ASSERT_TRUE(small.Send(kNotFoundRequest));
  ASSERT_TRUE(testing::WaitUntil([&] { return small.Answered(); }, kGenerous));
  EXPECT_FALSE(waiting.Answered());
  EXPECT_FALSE(endless.Closed());

  ASSERT_TRUE(testing::WaitUntil([&] { return waiting.Answered(); }, kGenerous));
  EXPECT_TRUE(endless.Closed()) << "answered before the budget came back";
  EXPECT_EQ(endless.received(), "");
  // Nothing is held once the answered header is done with.
  EXPECT_TRUE(testing::WaitUntil([&] { return budget.available() == 8192; }, kGenerous));
}

}  // namespace
}  // namespace riskd::rest
