// The whole HTTP request path: arbitrary bytes from a client, through the
// server's session (Beast's parser, our header checks, the router and the
// RiskScore handler on the read pool, over a real store), must come back as
// well-formed answers with a status the server may give, followed by the
// end of the connection: never a crash, a hang or a malformed answer.
//
// Each input goes to the server on two connections at once: the server's
// side of each socket pair runs a session as the listener would start it,
// the client side writes the input, ends its half and reads until the
// server closes. Both must get the same answers (Date aside); the
// ThreadSanitizer build replays this with the sessions side by side.
//
// The target moves into a working directory of its own (the store's path
// is relative), so give libFuzzer absolute paths, as ./dev fuzz does.
//
// Input: the first byte 0xFF inserts a header line of just over 1 MiB
// after the first line of the rest (the header limit is beyond a fuzzed
// input's reach otherwise); any other first byte is dropped.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "internal/database/database.h"
#include "internal/logs/logger.h"
#include "internal/rest/io_threads.h"
#include "internal/rest/request_limits.h"
#include "internal/rest/session.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kHangAfter = std::chrono::seconds(5);

std::string_view g_input;  // for the failure report

[[noreturn]] void Fail(const std::string& what, std::string_view answers) {
  std::fprintf(stderr, "HTTP fault: %s\n  request bytes: %zu\n  answers: %.*s\n", what.c_str(),
               g_input.size(), static_cast<int>(std::min<size_t>(answers.size(), 2000)),
               answers.data());
  std::abort();
}

// The server as riskd runs it, but on a socket pair. Created once and never
// destroyed: its threads run until the process ends.
struct Server {
  riskd::rest::IoThreads io{2};
  riskd::rest::ReadPool read_pool{2};
  riskd::rest::HeaderBudget header_budget{riskd::rest::kHeaderBudget};
  riskd::rest::SessionShared shared{read_pool, header_budget};
};

Server* g_server = nullptr;

std::string g_work_dir;
void RemoveWorkDir() {
  std::error_code ignored;
  std::filesystem::remove_all(g_work_dir, ignored);
}

// A store in a fresh working directory, holding one known user.
void SetUpStore() {
  char dir[] = "/tmp/riskd-fuzz-http-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0 || mkdir("data", 0700) != 0) {
    std::perror("fuzz_http_server: work directory");
    std::abort();
  }
  g_work_dir = dir;
  std::atexit(RemoveWorkDir);
  // Records would only slow fuzzing: the store's failures still count as
  // faults through the answers they produce.
  static const int dev_null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int fds[] = {dev_null};
  riskd::logs::ServiceLogger().SetDestinationsForTest(fds, riskd::logs::LogLevel::kFatal);
  riskd::database::ConnectDatabase();
  riskd::database::StartWriter({});
  riskd::structs::Message known;
  known.UserID = "known";
  known.RiskLevel = 7;
  known.Timestamp = "2020-03-01T12:00:00.000Z";
  riskd::database::InsertRiskLevel(known);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!riskd::database::CheckIfUserExists("known")) {
    if (std::chrono::steady_clock::now() > deadline) Fail("the store never took its user", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void StartServer() {
  SetUpStore();
  g_server = new Server();
  g_server->io.Start();
}

// One client connection: its socket pair's client end and what went by.
struct Client {
  int fd = -1;
  size_t sent = 0;
  bool half_closed = false;
  bool done = false;
  std::string answers;
};

// Opens a connection whose server end runs a session.
Client Connect() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Fail("socketpair", "");
  tcp::socket server_side(g_server->io.Next());
  server_side.assign(tcp::v6(), fds[1]);
  riskd::rest::StartSession(std::move(server_side), g_server->shared, {});
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  Client client;
  client.fd = fds[0];
  return client;
}

// One step of a client: send what the server takes, end the sending half
// after the last byte, and read what it answers until it closes.
void Step(Client& client, const std::string& request, short revents) {
  if (!client.half_closed && (revents & (POLLOUT | POLLERR))) {
    const ssize_t n =
        send(client.fd, request.data() + client.sent, request.size() - client.sent, MSG_NOSIGNAL);
    if (n > 0) client.sent += n;
    if (n < 0 && errno != EAGAIN) client.sent = request.size();  // the server stopped reading
  }
  if (client.sent == request.size() && !client.half_closed) {
    shutdown(client.fd, SHUT_WR);
    client.half_closed = true;
  }
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    char buffer[65536];
    const ssize_t n = read(client.fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EAGAIN)) client.done = true;
    if (n > 0) client.answers.append(buffer, n);
  }
}

// Sends `request` on kConnections connections at once (their sessions run
// side by side on the I/O threads and the read pool) and returns what each
// got back once the server closed it.
constexpr int kConnections = 2;
std::array<std::string, kConnections> Exchange(const std::string& request) {
  std::array<Client, kConnections> clients;
  for (Client& client : clients) client = Connect();
  const auto deadline = std::chrono::steady_clock::now() + kHangAfter;
  for (;;) {
    std::array<pollfd, kConnections> polls;
    int open = 0;
    for (int i = 0; i < kConnections; ++i) {
      Client& client = clients[i];
      if (client.sent == request.size() && !client.half_closed) Step(client, request, 0);
      const short events = client.done ? 0 : POLLIN | (client.half_closed ? 0 : POLLOUT);
      polls[i] = pollfd{client.done ? -1 : client.fd, events, 0};
      open += client.done ? 0 : 1;
    }
    if (open == 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 ||
        poll(polls.data(), kConnections, static_cast<int>(left.count())) == 0) {
      Fail("the server neither answered nor closed within 5 s", clients[0].answers);
    }
    for (int i = 0; i < kConnections; ++i) {
      if (!clients[i].done) Step(clients[i], request, polls[i].revents);
    }
  }
  std::array<std::string, kConnections> answers;
  for (int i = 0; i < kConnections; ++i) {
    close(clients[i].fd);
    answers[i] = std::move(clients[i].answers);
  }
  return answers;
}

// The answers without their Date lines, which may differ by a second.
std::string WithoutDates(std::string_view answers) {
  std::string out;
  size_t pos = 0;
  while (pos < answers.size()) {
    const size_t date = answers.find("\r\nDate: ", pos);
    if (date == std::string_view::npos) break;
    out.append(answers.substr(pos, date - pos));
    pos = answers.find("\r\n", date + 2);
    if (pos == std::string_view::npos) pos = answers.size();
  }
  out.append(answers.substr(std::min(pos, answers.size())));
  return out;
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

struct Head {
  int status = 0;
  size_t content_length = 0;
  bool close = false;
  std::string content_type;
};

Head ParseHead(std::string_view head, std::string_view answers) {
  Head parsed;
  if (head.size() < 13 || !head.starts_with("HTTP/1.1 ") || head[12] != ' ') {
    Fail("malformed status line", answers);
  }
  parsed.status = std::atoi(std::string(head.substr(9, 3)).c_str());
  int lengths = 0, dates = 0;
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    pos += 2;
    const size_t end = std::min(head.find("\r\n", pos), head.size());
    const std::string_view line = head.substr(pos, end - pos);
    const size_t colon = line.find(": ");
    if (colon == 0 || colon == std::string_view::npos) Fail("malformed header line", answers);
    for (const char c : line.substr(0, colon)) {
      if (!IsTokenChar(c)) Fail("bad header name", answers);
    }
    const std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
    for (const char c : value) {
      if (c == '\r' || c == '\n' || c == '\0') Fail("control byte in a header value", answers);
    }
    if (name == "Content-Length") {
      ++lengths;
      parsed.content_length = std::strtoull(std::string(value).c_str(), nullptr, 10);
    }
    if (name == "Date") ++dates;
    if (name == "Connection" && value == "close") parsed.close = true;
    if (name == "Content-Type") parsed.content_type = value;
    pos = end == head.size() ? std::string_view::npos : end;
  }
  if (lengths != 1 || dates != 1) Fail("not one Content-Length and one Date", answers);
  return parsed;
}

void CheckBody(const Head& head, std::string_view body, std::string_view answers) {
  if (body.empty()) return;  // HEAD, or an empty answer
  switch (head.status) {
    case 404:
      if (body != "404 page not found\n") Fail("404 body", answers);
      break;
    case 400:
    case 431:
    case 505:
      if (!body.starts_with(std::to_string(head.status) + " ")) Fail("error body", answers);
      break;
    case 200:
      if (!body.starts_with("{\"user_id\":\"") || body.back() != '}' ||
          body.find("\",\"risk_level\":") == std::string_view::npos) {
        Fail("200 body is not a User", answers);
      }
      for (const char c : body) {
        if (static_cast<unsigned char>(c) < 0x20) Fail("unescaped control byte in JSON", answers);
      }
      break;
    default:
      break;
  }
}

// Every answer well-formed and allowed; nothing after an answer that closes
// the connection; the stream ends on an answer's boundary.
void CheckAnswers(std::string_view answers) {
  size_t pos = 0;
  bool closed = false;
  while (pos < answers.size()) {
    if (closed) Fail("bytes after an answer that closed the connection", answers);
    const size_t head_end = answers.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) Fail("answer cut short in its header", answers);
    const Head head = ParseHead(answers.substr(pos, head_end - pos), answers);
    switch (head.status) {
      case 200:
      case 301:
      case 404:
        break;
      case 400:
      case 431:
      case 505:
        if (!head.close) Fail("a refused request leaves the connection open", answers);
        break;
      default:
        Fail("unexpected status " + std::to_string(head.status), answers);
    }
    if (head.close) closed = true;
    const size_t body = head_end + 4;
    const auto boundary = [&](size_t at) {
      return at == answers.size() || answers.substr(at).starts_with("HTTP/1.1 ");
    };
    if (body + head.content_length <= answers.size() && boundary(body + head.content_length)) {
      CheckBody(head, answers.substr(body, head.content_length), answers);
      pos = body + head.content_length;
    } else if (boundary(body)) {
      pos = body;  // an answer to HEAD: the length of the GET, no body
    } else {
      Fail("body does not match Content-Length", answers);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_server == nullptr) StartServer();
  if (size == 0) return 0;
  std::string request(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0xFF) {
    const size_t line_end = request.find("\r\n");
    const size_t at = line_end == std::string::npos ? 0 : line_end + 2;
    request.insert(at, "X-Fill: " + std::string(riskd::rest::kHeaderLimit, 'a') + "\r\n");
  }
  g_input = request;
  const std::array<std::string, kConnections> answers = Exchange(request);
  for (const std::string& connection : answers) CheckAnswers(connection);
  // The server keeps nothing between connections and the store does not
  // change: the same bytes get the same answers on every connection.
  for (int i = 1; i < kConnections; ++i) {
    if (WithoutDates(answers[i]) != WithoutDates(answers[0])) {
      Fail("two connections got different answers to the same bytes", answers[i]);
    }
  }
  return 0;
}
