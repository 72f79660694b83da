// TLS load for bench/http/tls.sh, against riskd and nginx alike:
//
//   tls_load handshakes HOST PORT PATH CA_FILE SECONDS CONNECTIONS
//     CONNECTIONS threads, each in a loop: a new TCP connection, a full
//     TLS 1.3 handshake (no session resumption: every handshake does the
//     key exchange and the certificate signature), one GET of PATH, close.
//     Prints "handshakes/s handshakes failures".
//   tls_load idle HOST PORT PATH CA_FILE COUNT
//     COUNT connections, each with a finished handshake and one GET
//     answered, then silent. Prints "held COUNT" once they all are, and
//     closes them when standard input ends.
//
// Why not h2load or wrk: wrk keeps its connections alive, and h2load opens
// its clients up front, each carrying a share of the requests, so a new
// connection per request means every connection at once (a burst that
// overflows the listen queue) or an open-loop connection rate that has to
// be guessed. Here a fixed number of connections is under way at any time,
// each replaced once answered, which gives the handshake rate a server
// sustains at that concurrency.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/http/content_length.h"
#include "internal/config/unique_fd.h"
#include "internal/tls/openssl_handles.h"

namespace {

using Clock = std::chrono::steady_clock;

using CtxPtr = riskd::tls::UniqueSslContext;
using SslPtr = riskd::tls::UniqueSsl;
using Fd = riskd::config::UniqueFd;

struct Target {
  std::string host;
  int port = 0;
  std::string path;
};

// A client context that checks the server's chain against `ca_file` and its
// address; no session cache, so nothing is resumed. `tls13_only` for the
// handshake rate; the idle connections take what the server offers and
// drop their buffers while silent.
CtxPtr MakeContext(const std::string& ca_file, bool tls13_only) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) {
    ERR_print_errors_fp(stderr);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(ctx.get(), tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

Fd Connect(const Target& target) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(target.port));
  if (fd.get() < 0 || ::inet_pton(AF_INET, target.host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fd();
  }
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One GET of the target on `ssl`, answered 200 with its whole body.
bool Get(SSL* ssl, const Target& target) {
  const std::string request =
      "GET " + target.path + " HTTP/1.1\r\nHost: " + target.host + "\r\n\r\n";
  if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) return false;
  std::string answer;
  char buffer[4096];
  for (;;) {
    const size_t head_end = answer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::optional<size_t> length =
          riskd::bench::ContentLength(answer.substr(0, head_end + 2));
      if (!length) return false;
      if (answer.size() >= head_end + 4 + *length) return answer.starts_with("HTTP/1.1 200 ");
    }
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    answer.append(buffer, static_cast<size_t>(n));
  }
}

// A new connection with a finished handshake and one answered GET.
struct Connection {
  Fd fd;
  SslPtr ssl;
};
std::optional<Connection> Open(SSL_CTX* ctx, const Target& target) {
  Connection c{Connect(target), SslPtr(SSL_new(ctx))};
  if (c.fd.get() < 0 || !c.ssl) return std::nullopt;
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl.get()), target.host.c_str());
  SSL_set_fd(c.ssl.get(), c.fd.get());
  if (SSL_connect(c.ssl.get()) != 1 || !Get(c.ssl.get(), target)) return std::nullopt;
  return c;
}

int Handshakes(const Target& target, const std::string& ca_file, int seconds, int connections) {
  const CtxPtr ctx = MakeContext(ca_file, true);
  if (!ctx) return 1;
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::jthread> workers;
  for (int i = 0; i < connections; ++i) {
    workers.emplace_back([&] {
      while (Clock::now() < end) {
        std::optional<Connection> c = Open(ctx.get(), target);
        if (!c) {
          ++failed;
          continue;
        }
        SSL_shutdown(c->ssl.get());  // close_notify, not waiting for the server's
        ++done;
      }
    });
  }
  workers.clear();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.0f %ld %ld\n", static_cast<double>(done) / elapsed, done.load(), failed.load());
  return failed > done / 100 ? 1 : 0;
}

// Lets this process hold `count` sockets.
bool RaiseDescriptorLimit(rlim_t count) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_max < count) return false;
  files.rlim_cur = files.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

int Idle(const Target& target, const std::string& ca_file, int count) {
  if (!RaiseDescriptorLimit(static_cast<rlim_t>(count) + 100)) {
    std::fprintf(stderr, "cannot hold %d descriptors\n", count);
    return 1;
  }
  const CtxPtr ctx = MakeContext(ca_file, false);
  if (!ctx) return 1;
  std::vector<Connection> held;
  held.reserve(static_cast<size_t>(count));
  while (held.size() < static_cast<size_t>(count)) {
    std::optional<Connection> c = Open(ctx.get(), target);
    if (!c) {
      std::fprintf(stderr, "connection %zu failed\n", held.size());
      ERR_print_errors_fp(stderr);
      return 1;
    }
    held.push_back(std::move(*c));
  }
  std::printf("held %d\n", count);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int Number(const char* text) {
  int value = 0;
  const std::string_view s(text);
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  return error == std::errc() && end == s.data() + s.size() ? value : -1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: tls_load handshakes HOST PORT PATH CA_FILE SECONDS CONNECTIONS\n"
               "       tls_load idle HOST PORT PATH CA_FILE COUNT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) return Usage();
  const std::string_view mode = argv[1];
  const Target target{argv[2], Number(argv[3]), argv[4]};
  const std::string ca_file = argv[5];
  if (target.port <= 0) return Usage();
  if (mode == "handshakes" && argc == 8 && Number(argv[6]) > 0 && Number(argv[7]) > 0) {
    return Handshakes(target, ca_file, Number(argv[6]), Number(argv[7]));
  }
  if (mode == "idle" && argc == 7 && Number(argv[6]) > 0) {
    return Idle(target, ca_file, Number(argv[6]));
  }
  return Usage();
}
