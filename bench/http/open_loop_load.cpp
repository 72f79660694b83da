// Open-loop queries for bench/http/open_loop.sh:
//
//   open_loop_load HOST PORT USERS RATE SECONDS CONNECTIONS TIMEOUT_MS
//     GET /risk/score/u<random below USERS>, request k due at k/RATE after
//     the start, for SECONDS (or until SIGINT or SIGTERM; what is due by
//     then is still sent and waited for), over at most
//     CONNECTIONS kept-alive connections. Prints one CSV line per request
//     on standard output, in the columns open_loop_figures.py reads from
//     vegeta's: the time it was sent (ns since the epoch), the status (0:
//     no answer), the time from sending to the whole answer (ns), three
//     empty fields, then its sequence number k.
//
// Why not only vegeta: vegeta spends about 50 us of CPU per request, so at
// a quarter of riskd's idle rate it takes most of a CPU of the two this
// machine has, and during a catch-up it falls seconds behind its own
// schedule while riskd's sockets hold no unread request (ss showed the
// answers waiting unread in the generator's). Here one thread drives every
// connection with epoll and costs a few microseconds per request, so the
// tail left is the server's. Its figures stay honest the same way: a
// request waits in a queue when no connection is free, and
// open_loop_figures.py times it from when it was due, not from when it
// left.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/http/content_length.h"
#include "internal/config/unique_fd.h"

namespace {

using Fd = riskd::config::UniqueFd;

volatile std::sig_atomic_t stop_requested = 0;

int64_t NowNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct Options {
  std::string host;
  int port = 0;
  uint64_t users = 0;
  double rate = 0;
  double seconds = 0;
  size_t connections = 0;
  int64_t timeout_ns = 0;
};

struct Record {
  uint64_t seq;
  int64_t sent_wall_ns;
  int64_t latency_ns;
  int code;
};

// One kept-alive connection and the request it carries, if any.
struct Connection {
  Fd fd;
  std::optional<uint64_t> seq;
  int64_t sent_ns = 0;       // monotonic
  int64_t sent_wall_ns = 0;  // for the CSV
  std::string out;
  size_t written = 0;
  std::string in;
};

// The whole answer's length once its header is in, else nullopt; sets code.
// An answer without a Content-Length has no body (riskd always sends one).
std::optional<size_t> AnswerLength(const std::string& in, int& code) {
  const size_t header_end = in.find("\r\n\r\n");
  if (header_end == std::string::npos) return std::nullopt;
  code = 0;
  if (in.size() >= 12) std::from_chars(in.data() + 9, in.data() + 12, code);
  const std::string_view header(in.data(), header_end);
  return header_end + 4 + riskd::bench::ContentLength(header).value_or(0);
}

class Load {
 public:
  explicit Load(const Options& options)
      : options_(options),
        epoll_(epoll_create1(EPOLL_CLOEXEC)),
        connections_(options.connections),
        random_(7) {
    if (!epoll_.valid()) {
      perror("epoll_create1");
      std::exit(1);
    }
    address_.sin_family = AF_INET;
    address_.sin_port = htons(static_cast<uint16_t>(options.port));
    if (inet_pton(AF_INET, options.host.c_str(), &address_.sin_addr) != 1) {
      std::fprintf(stderr, "not an IPv4 address: %s\n", options.host.c_str());
      std::exit(2);
    }
    for (size_t i = 0; i < connections_.size(); ++i) free_.push_back(i);
    records_.reserve(static_cast<size_t>(options.rate * std::min(options.seconds, 120.0)) + 1024);
  }

  void Run() {
    const int64_t start = NowNs(CLOCK_MONOTONIC);
    int64_t end = start + static_cast<int64_t>(options_.seconds * 1e9);
    const double interval_ns = 1e9 / options_.rate;
    uint64_t next = 0;
    int64_t last_timeout_scan = start;
    std::vector<epoll_event> events(256);
    for (;;) {
      const int64_t now = NowNs(CLOCK_MONOTONIC);
      // Asked to stop: nothing more falls due, and what is due or under
      // way is still sent and answered (or timed out), as vegeta does.
      if (stop_requested != 0) end = std::min(end, now);
      for (;; ++next) {
        const int64_t due = start + static_cast<int64_t>(static_cast<double>(next) * interval_ns);
        if (due > now || due >= end) break;
        waiting_.push_back(next);
      }
      SendWaiting();
      if (now - last_timeout_scan > 10'000'000) {
        ExpireLate(now);
        last_timeout_scan = now;
      }
      const int64_t next_due =
          start + static_cast<int64_t>(static_cast<double>(next) * interval_ns);
      if (next_due >= end && waiting_.empty() && free_.size() == connections_.size()) break;
      const int64_t sleep_ns =
          std::clamp<int64_t>(next_due - NowNs(CLOCK_MONOTONIC), 0, 10'000'000);
      const timespec timeout{0, static_cast<long>(sleep_ns)};
      const int ready = epoll_pwait2(epoll_.get(), events.data(), static_cast<int>(events.size()),
                                     &timeout, nullptr);
      if (ready < 0 && errno != EINTR) {
        perror("epoll_pwait2");
        std::exit(1);
      }
      for (int i = 0; i < ready; ++i)
        Serve(static_cast<size_t>(events[static_cast<size_t>(i)].data.u64));
    }
  }

  void Print() const {
    for (const Record& r : records_) {
      std::printf("%lld,%d,%lld,,,,,,%llu\n", static_cast<long long>(r.sent_wall_ns), r.code,
                  static_cast<long long>(r.latency_ns), static_cast<unsigned long long>(r.seq));
    }
  }

 private:
  void SendWaiting() {
    while (!waiting_.empty() && !free_.empty()) {
      const size_t index = free_.back();
      free_.pop_back();
      const uint64_t seq = waiting_.front();
      waiting_.pop_front();
      Send(index, seq);
    }
  }

  void Send(size_t index, uint64_t seq) {
    Connection& c = connections_[index];
    c.seq = seq;
    c.sent_ns = NowNs(CLOCK_MONOTONIC);
    c.sent_wall_ns = NowNs(CLOCK_REALTIME);
    if (!c.fd.valid() && !Connect(index)) return Finish(index, 0);
    c.out = "GET /risk/score/u" + std::to_string(random_() % options_.users) +
            " HTTP/1.1\r\nHost: " + options_.host + "\r\n\r\n";
    c.written = 0;
    c.in.clear();
    Write(index);
  }

  bool Connect(size_t index) {
    Connection& c = connections_[index];
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    const int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Loopback connects at once or is refused: a server not yet listening
    // fails the request now, as vegeta's would.
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0 &&
        errno != EINPROGRESS) {
      return false;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
    event.data.u64 = index;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &event) != 0) return false;
    c.fd = std::move(fd);
    return true;
  }

  void Write(size_t index) {
    Connection& c = connections_[index];
    while (c.written < c.out.size()) {
      const ssize_t n =
          send(c.fd.get(), c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN) return;  // EPOLLOUT resumes it
        return Fail(index);
      }
      c.written += static_cast<size_t>(n);
    }
  }

  void Serve(size_t index) {
    Connection& c = connections_[index];
    if (!c.fd.valid()) return;
    if (c.seq && c.written < c.out.size()) Write(index);
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(c.fd.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        c.in.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) break;
      // Closed by the server (or failed): an answer still owed is lost.
      if (c.seq && !Complete(index)) return Fail(index);
      Close(index);
      return;
    }
    if (c.seq) Complete(index);
  }

  // Finishes the request when its whole answer is in.
  bool Complete(size_t index) {
    Connection& c = connections_[index];
    int code = 0;
    const std::optional<size_t> length = AnswerLength(c.in, code);
    if (!length || c.in.size() < *length) return false;
    Finish(index, code);
    return true;
  }

  void Finish(size_t index, int code) {
    Connection& c = connections_[index];
    records_.push_back({*c.seq, c.sent_wall_ns, NowNs(CLOCK_MONOTONIC) - c.sent_ns, code});
    c.seq.reset();
    c.in.clear();
    free_.push_back(index);
  }

  void Fail(size_t index) {
    Close(index);
    Finish(index, 0);
  }

  void Close(size_t index) { connections_[index].fd = Fd(); }

  void ExpireLate(int64_t now) {
    for (size_t i = 0; i < connections_.size(); ++i) {
      const Connection& c = connections_[i];
      if (c.seq && now - c.sent_ns > options_.timeout_ns) Fail(i);
    }
  }

  const Options options_;
  Fd epoll_;
  sockaddr_in address_{};
  std::vector<Connection> connections_;
  std::vector<size_t> free_;      // connections carrying no request
  std::deque<uint64_t> waiting_;  // due, not yet sent: every connection busy
  std::vector<Record> records_;
  std::mt19937_64 random_;
};

template <typename T>
bool Parse(const char* text, T& value) {
  const std::string_view view(text);
  return std::from_chars(view.data(), view.data() + view.size(), value).ec == std::errc();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int64_t timeout_ms = 0;
  if (argc != 8 || !Parse(argv[2], options.port) || !Parse(argv[3], options.users) ||
      !Parse(argv[4], options.rate) || !Parse(argv[5], options.seconds) ||
      !Parse(argv[6], options.connections) || !Parse(argv[7], timeout_ms) || options.users == 0 ||
      options.rate <= 0 || options.connections == 0) {
    std::fprintf(stderr,
                 "usage: open_loop_load HOST PORT USERS RATE SECONDS CONNECTIONS TIMEOUT_MS\n");
    return 2;
  }
  options.host = argv[1];
  options.timeout_ns = timeout_ms * 1'000'000;
  std::signal(SIGINT, [](int) { stop_requested = 1; });
  std::signal(SIGTERM, [](int) { stop_requested = 1; });
  std::signal(SIGPIPE, SIG_IGN);
  Load load(options);
  load.Run();
  load.Print();
  return 0;
}
