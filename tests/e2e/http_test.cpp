// Whole-process tests of the risk score endpoint: the real riskd, a
// ./data/local.db prepared with rows before it starts, and raw bytes over a
// socket, so that no client cleans paths or rewrites requests on the way.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/raw_http.h"
#include "tests/support/riskd_process.h"
#include "tests/support/sized_request.h"

namespace riskd::testing {
namespace {

// Drives riskd over TCP on loopback and compares status, headers, body and connection state with
// literal expectations. Tests in the HttpAnswers suite share one process: its database file is
// filled first, then the process starts, and each test opens its own connections to it. The client
// keeps unread bytes between reads, which lets one connection carry several answers, pipelined or
// in turn. The HttpStart tests launch processes of their own to check a taken port, a moved
// address and a bad address. Port 8080 is fixed, so two copies of these tests cannot run side by
// side on one host.
constexpr int kPort = 8080;

// --- a raw HTTP/1.x client -------------------------------------------------

struct RawResponse {
  int status = 0;
  // Kept as a list in arrival order, not as a map, so that a repeated header stays visible to
  // Header().
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the only header `name` (any case); nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const {
    // The scan goes on after a match so that a second header of the same name is noticed. That
    // fails the test without stopping it, and the later value is returned.
    std::optional<std::string> found;
    for (const auto& [key, value] : headers) {
      if (key.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < key.size(); ++i) {
        // The casts matter: std::tolower is undefined for negative values, which a plain char
        // above 0x7F can be.
        same = same && std::tolower(static_cast<unsigned char>(key[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (!same) continue;
      EXPECT_FALSE(found.has_value()) << "header twice: " << name;
      found = value;
    }
    return found;
  }
};

// One blocking connection to kPort, opened by the constructor and closed by the destructor. Calls
// must pair up: every answer has to be read in the order its request was sent, because answers are
// cut one after another from the same buffer.
class RawConnection {
 public:
  RawConnection() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // When the ten seconds pass, recv returns -1: Receive() then reports false, ReadResponse()
    // gives nullopt and ClosedByPeer() is false.
    timeval timeout{10, 0};  // a missing answer fails the test, it does not hang it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // A constructor cannot use the ASSERT_ macros, which return from the function, so a refused
    // connection is only recorded here and the object still comes into being.
    EXPECT_TRUE(connected_) << "connect to port " << kPort;
  }
  ~RawConnection() { ::close(fd_); }
  // A copy would close the same descriptor a second time, perhaps after the number had been
  // reused.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // send may take only part of the bytes, so the loop drops what was accepted and offers the rest
  // until nothing is left.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has already closed would raise
      // SIGPIPE and end the whole test program instead of failing one test.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "send failed";
        return;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // One answer, framed by its Content-Length; `head`: no body follows.
  std::optional<RawResponse> ReadResponse(bool head = false) {
    // Gathers bytes until the blank line, parses the header, then takes exactly the body. Bytes
    // past the body stay in pending_ for the next call. Returns nullopt when the connection ends,
    // fails or times out first, or when the status line does not match.
    size_t header_end;
    while ((header_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Receive()) return std::nullopt;
    }
    RawResponse response;
    // The two extra bytes keep the CRLF of the last header line, so every line that getline splits
    // at the newline still ends in a carriage return, as the regex and the value length below
    // expect.
    std::istringstream lines(pending_.substr(0, header_end + 2));
    std::string line;
    std::getline(lines, line);
    std::smatch status;
    // The version must be HTTP/1.1 even in answers to HTTP/1.0 requests. The reason phrase may be
    // empty, but the space before it may not be missing.
    if (!std::regex_match(line, status, std::regex("HTTP/1\\.1 (\\d{3}) [^\r]*\r"))) {
      ADD_FAILURE() << "status line: " << line;
      return std::nullopt;
    }
    response.status = std::stoi(status[1]);
    while (std::getline(lines, line) && line != "\r") {
      const size_t colon = line.find(": ");
      // The 3 stands for the colon, the space and the trailing carriage return. For "Age: 15" plus
      // that return, the size is 8 and the colon is at 3, so the value starts at 5 and is 8 - 3 -
      // 3 = 2 long.
      response.headers.emplace_back(line.substr(0, colon),
                                    line.substr(colon + 2, line.size() - colon - 3));
    }
    // Removes the header and its four-byte terminator, so pending_ now begins with the body.
    pending_.erase(0, header_end + 4);
    const std::optional<std::string> length = response.Header("Content-Length");
    EXPECT_TRUE(length.has_value()) << "no Content-Length";
    // An answer to HEAD states the length of a body it does not send; waiting for those bytes
    // would run into the timeout. A missing length has already failed the test and counts as an
    // empty body.
    const size_t body_size = head || !length ? 0 : std::stoul(*length);
    while (pending_.size() < body_size) {
      if (!Receive()) return std::nullopt;
    }
    response.body = pending_.substr(0, body_size);
    // Only the body goes. One recv may have brought the start of the next pipelined answer, which
    // must remain.
    pending_.erase(0, body_size);
    return response;
  }

  // True when the server closes the connection with nothing more to read.
  bool ClosedByPeer() {
    char byte;
    // Leftover bytes mean the server sent more than the answer. Otherwise recv returns 0 only for
    // an orderly close; a further byte gives 1, and a timeout or reset gives -1, so all of these
    // count as not closed. This may block for the full timeout.
    return pending_.empty() && ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  bool Receive() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // An orderly close, an error and a timeout all look the same to the caller: no more bytes.
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  // Bytes received but not yet handed out as part of an answer.
  std::string pending_;
};

// Builds an HTTP/1.1 request without checking it, so that malformed ones can be made too. Each
// line in `extra_headers` must bring its own CRLF, since the blank line is appended straight after
// it.
std::string Request(std::string_view method, std::string_view target, std::string_view body = "",
                    std::string_view extra_headers = "") {
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + std::string(extra_headers);
  // No length is written for an empty body, which leaves callers free to put their own framing in
  // `extra_headers` and append the body bytes to the result.
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "\r\n" + std::string(body);
}

// --- the prepared store ----------------------------------------------------

struct Row {
  // The level is a string as well, so that a row can hold one that is not a number.
  std::string user_id, first_added, last_update, risk_level;
};

// The users table exactly as the service creates it, filled with `rows`;
// every value is bound as text and SQLite's column affinity decides.
void PrepareStore(const std::string& db_path, const std::vector<Row>& rows) {
  // A failed ASSERT_ below returns from this function only; the caller carries on.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  // From here on the database is closed on every way out, including the early return of a failed
  // ASSERT_.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
  // The column types decide what is stored. INT turns the text "7" into the integer 7 but leaves
  // "high" as text. DATETIME has numeric affinity, so "1583064000" becomes an integer while
  // "2020-03-01" stays text.
  const char* schema =
      "\n\t\tCREATE TABLE IF NOT EXISTS users (\n\t\t    user_id TEXT NOT NULL, \n\t\t    "
      "first_added DATETIME NOT NULL, \n\t\t    last_update DATETIME NOT NULL, \n\t\t    "
      "risk_level INT NOT NULL\n\t\t);\n\t";
  ASSERT_EQ(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  for (const Row& row : rows) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO users VALUES (?, ?, ?, ?)", -1, &stmt, nullptr),
              SQLITE_OK);
    const std::string* values[] = {&row.user_id, &row.first_added, &row.last_update,
                                   &row.risk_level};
    for (int i = 0; i < 4; ++i) {
      // Parameters count from 1, the array from 0. SQLITE_TRANSIENT makes SQLite take its own copy
      // of the text.
      sqlite3_bind_text(stmt, i + 1, values[i]->data(), static_cast<int>(values[i]->size()),
                        SQLITE_TRANSIENT);
    }
    // EXPECT rather than ASSERT, so that the statement is finalized even after a failed insert;
    // sqlite3_close refuses to close a database with open statements.
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
  }
}

// Bodies are compared byte for byte, so field order and the lack of spaces matter. `id_json` goes
// in as it is and must already be JSON-escaped; `level` is put in without quotes, as a number.
std::string UserBody(std::string_view id_json, std::string_view first, std::string_view last,
                     std::string_view level) {
  return "{\"user_id\":\"" + std::string(id_json) + "\",\"first_added\":\"" + std::string(first) +
         "\",\"last_update\":\"" + std::string(last) + "\",\"risk_level\":" + std::string(level) +
         "}";
}

// The answer expected for an id that has no row: zero dates and level -1.
std::string DefaultBody(std::string_view id_json) {
  return UserBody(id_json, "0000-00-00T00:00:00.000Z", "0000-00-00T00:00:00.000Z", "-1");
}

// What the "known-1" row must look like once read and written again: the ".000" fraction is gone,
// the space between date and time has become a T, and the half second and the +02:00 offset are
// kept.
const std::string kKnownBody =
    UserBody("known-1", "2020-03-01T12:00:00Z", "2021-06-30T08:15:00.5+02:00", "7");

// --- one riskd for the table of answers -----------------------------------

class HttpAnswers : public ::testing::Test {
 protected:
  // The order is fixed: create the object without starting the process, fill the database at the
  // path it gives, start, then wait until HTTP answers so that the first test does not race the
  // start-up.
  static void SetUpTestSuite() {
    RiskdProcess::Options options;
    options.start = false;
    riskd_ = new RiskdProcess(options);
    // The rows cover several stored forms of a time. 1583064000 is a count of Unix seconds and
    // must come back as 2020-03-01T12:00:00Z; a bare date must come back as midnight UTC.
    PrepareStore(riskd_->Path("data/local.db"),
                 {
                     {"known-1", "2020-03-01T12:00:00.000Z", "2021-06-30 08:15:00.5+02:00", "7"},
                     {"o'brien; DROP TABLE users;--", "2020-03-01", "1583064000", "2"},
                     {"twice", "2020-01-01T00:00:00Z", "2020-01-01T00:00:00Z", "1"},
                     {"twice", "2022-01-01T00:00:00Z", "2022-01-01T00:00:00Z", "9"},
                     // A level that is no number: the row cannot be read.
                     {"broken", "2020-01-01", "2020-01-01", "high"},
                 });
    riskd_->Start();
    ASSERT_TRUE(riskd_->WaitForHttp()) << riskd_->process().Stderr();
  }
  static void TearDownTestSuite() {
    // The HttpStart tests need port 8080 free, so the shared process must not outlive this suite.
    delete riskd_;
    riskd_ = nullptr;
  }

  // Static because googletest makes a new fixture object for each test, while the process has to
  // last for the whole suite.
  static RiskdProcess* riskd_;
};

RiskdProcess* HttpAnswers::riskd_ = nullptr;

using Headers = std::vector<std::pair<std::string, std::optional<std::string>>>;
// Equal to what Header() returns for a name that is not there, so one comparison checks both
// values and absence.
constexpr std::nullopt_t kAbsent = std::nullopt;  // the header must be missing
const char* const kJson = "application/json; charset=UTF-8";
const char* const kHtml = "text/html; charset=utf-8";
const char* const kText = "text/plain; charset=utf-8";

// One request and the answer it must get. The last two flags default to the common case, an answer
// with a body on a connection that stays open.
struct Case {
  std::string name;
  std::string request;
  int status;
  // Only the headers listed here are checked; others in the answer are ignored.
  Headers headers;
  std::string body;
  // Must be set for HEAD requests, or ReadResponse() waits for a body that never comes.
  bool head = false;
  bool closes = false;  // else the connection must serve another request
};

std::vector<Case> AnswerCases() {
  // 19 bytes with the newline, which is the Content-Length the HEAD row for a missing page
  // expects.
  const std::string not_found = "404 page not found\n";
  const Headers not_found_headers = {
      {"Content-Type", kText}, {"X-Content-Type-Options", "nosniff"}, {"Location", kAbsent}};
  return {
      {"known user",
       Request("GET", "/risk/score/known-1"),
       200,
       {{"Content-Type", kJson}},
       kKnownBody},
      {"unknown user",
       Request("GET", "/risk/score/nobody"),
       200,
       {{"Content-Type", kJson}},
       DefaultBody("nobody")},
      {"earliest of two rows",
       Request("GET", "/risk/score/twice"),
       200,
       {{"Content-Type", kJson}},
       UserBody("twice", "2020-01-01T00:00:00Z", "2020-01-01T00:00:00Z", "1")},
      {"id that reads like SQL",
       Request("GET", "/risk/score/o'brien;%20DROP%20TABLE%20users;--"),
       200,
       {{"Content-Type", kJson}},
       UserBody("o'brien; DROP TABLE users;--", "2020-03-01T00:00:00Z", "2020-03-01T12:00:00Z",
                "2")},
      {"row that cannot be read",
       Request("GET", "/risk/score/broken"),
       503,
       {{"Content-Type", kJson}, {"Retry-After", "1"}},
       R"({"error":"risk store unavailable"})"},
      {"escaped id",
       Request("GET", "/risk/score/q%22%3C%3E%26%0Ax"),
       200,
       {{"Content-Type", kJson}},
       DefaultBody("q\\\"\\u003c\\u003e\\u0026\\nx")},
      {"byte 0xFF",
       Request("GET", "/risk/score/a%FFb"),
       200,
       {{"Content-Type", kJson}},
       DefaultBody("a\\ufffdb")},
      {"DEL byte",
       Request("GET", "/risk/score/a%7Fb"),
       200,
       {{"Content-Type", kJson}},
       DefaultBody("a\x7f"
                   "b")},
      {"three dots are an id",
       Request("GET", "/risk/score/..."),
       200,
       {{"Content-Type", kJson}},
       DefaultBody("...")},
      {"query plays no part",
       Request("GET", "/risk/score/known-1?user_id=zzz"),
       200,
       {{"Content-Type", kJson}},
       kKnownBody},
      {"HEAD",
       Request("HEAD", "/risk/score/known-1"),
       200,
       {{"Content-Type", kJson}, {"Content-Length", std::to_string(kKnownBody.size())}},
       "",
       true},
      {"POST", Request("POST", "/risk/score/known-1"), 200, {{"Content-Type", kJson}}, kKnownBody},
      {"PUT with a body",
       Request("PUT", "/risk/score/known-1", "{\"risk_level\":99}"),
       200,
       {{"Content-Type", kJson}},
       kKnownBody},
      {"DELETE with a chunked body",
       Request("DELETE", "/risk/score/known-1", "", "Transfer-Encoding: chunked\r\n") +
           "5\r\nhello\r\n0\r\n\r\n",
       200,
       {{"Content-Type", kJson}},
       kKnownBody},
      {"trailing slash, GET",
       Request("GET", "/risk/score/abc/?x=1&y=2"),
       301,
       {{"Location", "/risk/score/abc?x=1&y=2"}, {"Content-Type", kHtml}},
       "<a href=\"/risk/score/abc?x=1&amp;y=2\">Moved Permanently</a>.\n\n"},
      {"trailing slash, HEAD",
       Request("HEAD", "/risk/score/abc/?x=1&y=2"),
       301,
       {{"Location", "/risk/score/abc?x=1&y=2"}, {"Content-Type", kHtml}, {"Content-Length", "62"}},
       "",
       true},
      {"trailing slash, POST",
       Request("POST", "/risk/score/abc/?x=1&y=2"),
       301,
       {{"Location", "/risk/score/abc?x=1&y=2"},
        {"Content-Type", kAbsent},
        {"Content-Length", "0"}},
       ""},
      {"doubled slash",
       Request("GET", "/risk//score/abc"),
       301,
       {{"Location", "/risk/score/abc"}, {"Content-Type", kAbsent}, {"Content-Length", "0"}},
       ""},
      {"dot-dot segment",
       Request("PUT", "/risk/score/x/../abc"),
       301,
       {{"Location", "/risk/score/abc"}, {"Content-Type", kAbsent}, {"Content-Length", "0"}},
       ""},
      {"two trailing slashes",
       Request("GET", "/risk/score/abc//"),
       301,
       {{"Location", "/risk/score/abc/"}, {"Content-Type", kAbsent}},
       ""},
      {"dot segment", Request("GET", "/risk/score/."), 301, {{"Location", "/risk/score"}}, ""},
      {"absolute form",
       Request("GET", "http://example.com/risk//score/abc?q"),
       301,
       {{"Location", "http://example.com/risk/score/abc?q"}},
       ""},
      {"empty id", Request("GET", "/risk/score/"), 404, not_found_headers, not_found},
      {"no id", Request("GET", "/risk/score"), 404, not_found_headers, not_found},
      {"encoded slash", Request("GET", "/risk/score/a%2Fb"), 404, not_found_headers, not_found},
      {"HEAD of not found",
       Request("HEAD", "/nothing"),
       404,
       {{"Content-Type", kText}, {"Content-Length", "19"}},
       "",
       true},
      {"OPTIONS *",
       Request("OPTIONS", "*"),
       200,
       {{"Content-Length", "0"}, {"Content-Type", kAbsent}},
       ""},
      {"OPTIONS on the route",
       Request("OPTIONS", "/risk/score/nobody"),
       200,
       {{"Content-Type", kJson}},
       DefaultBody("nobody")},
      {"HTTP/1.0",
       "GET /risk/score/known-1 HTTP/1.0\r\n\r\n",
       200,
       {{"Content-Type", kJson}, {"Connection", kAbsent}},
       kKnownBody,
       false,
       true},
      {"HTTP/1.0 keep-alive",
       "GET /risk/score/known-1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       200,
       {{"Connection", "keep-alive"}},
       kKnownBody},
      {"HTTP/1.1 close",
       Request("GET", "/risk/score/known-1", "", "Connection: close\r\n"),
       200,
       {{"Connection", "close"}},
       kKnownBody,
       false,
       true},
      {"header over 1 MiB",
       Request("GET", "/risk/score/abc", "", "X-Big: " + std::string(1 << 20, 'a') + "\r\n"),
       431,
       {{"Connection", "close"}},
       "431 Request Header Fields Too Large",
       false,
       true},
      // The header limit counts the request line, the fields and the blank
      // line after them.
      {"header of exactly 1 MiB in small fields",
       GetWithHeaderSize("/risk/score/nobody", 1 << 20),
       200,
       {{"Content-Type", kJson}},
       DefaultBody("nobody")},
      {"header of 1 MiB and one byte",
       GetWithHeaderSize("/risk/score/nobody", (1 << 20) + 1),
       431,
       {{"Connection", "close"}},
       "431 Request Header Fields Too Large",
       false,
       true},
      // Beast's fields hold values of at most 65,533 bytes.
      {"field value of 65,533 bytes",
       Request("GET", "/risk/score/nobody", "", "X-Big: " + std::string(65533, 'a') + "\r\n"),
       200,
       {{"Content-Type", kJson}},
       DefaultBody("nobody")},
      {"field value of 65,534 bytes",
       Request("GET", "/risk/score/nobody", "", "X-Big: " + std::string(65534, 'a') + "\r\n"),
       431,
       {{"Connection", "close"}},
       "431 Request Header Fields Too Large",
       false,
       true},
      {"field value of 70,000 bytes",
       Request("GET", "/risk/score/nobody", "", "X-Big: " + std::string(70000, 'a') + "\r\n"),
       431,
       {{"Connection", "close"}},
       "431 Request Header Fields Too Large",
       false,
       true},
      {"malformed request line",
       "GET /risk/score/abc\r\n\r\n",
       400,
       {{"Connection", "close"}},
       "400 Bad Request",
       false,
       true},
      {"raw control byte in the target",
       "GET /risk/score/a\x01"
       "b HTTP/1.1\r\nHost: x\r\n\r\n",
       400,
       {},
       "400 Bad Request",
       false,
       true},
      {"bad %-escape", Request("GET", "/risk/score/a%zz"), 400, {}, "400 Bad Request", false, true},
      {"missing Host",
       "GET /risk/score/abc HTTP/1.1\r\n\r\n",
       400,
       {},
       "400 Bad Request",
       false,
       true},
      {"Content-Length and Transfer-Encoding",
       Request("POST", "/risk/score/abc", "",
               "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n") +
           "abc",
       400,
       {},
       "400 Bad Request",
       false,
       true},
      {"Content-Length twice",
       Request("POST", "/risk/score/abc", "", "Content-Length: 3\r\nContent-Length: 3\r\n") + "abc",
       400,
       {},
       "400 Bad Request",
       false,
       true},
      {"HTTP/2.0 request line",
       "GET /risk/score/abc HTTP/2.0\r\nHost: x\r\n\r\n",
       400,
       {},
       "400 Bad Request",
       false,
       true},
  };
}

// Each case gets a new connection, so one that ends in a close cannot disturb the next. A wrong
// value is recorded and the loop goes on, but an answer that cannot be read ends the test and the
// remaining cases do not run.
TEST_F(HttpAnswers, AnswersEachRequestAsSpecified) {
  // The date changes from run to run, so only its shape is checked, as in "Sun, 01 Mar 2020
  // 12:00:00 GMT".
  const std::regex imf_fixdate(
      "[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT");
  for (const Case& c : AnswerCases()) {
    SCOPED_TRACE(c.name);
    RawConnection connection;
    connection.Send(c.request);
    const std::optional<RawResponse> response = connection.ReadResponse(c.head);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(response->Header(name), value) << name;
    }
    // Required on every answer, errors included: a missing Date becomes the empty string, which
    // does not match.
    EXPECT_TRUE(std::regex_match(response->Header("Date").value_or(""), imf_fixdate));
    EXPECT_EQ(response->body, c.body);
    if (c.closes) {
      EXPECT_TRUE(connection.ClosedByPeer());
      continue;
    }
    // Still open: the next request on the connection is served.
    connection.Send(Request("GET", "/risk/score/nobody"));
    const std::optional<RawResponse> next = connection.ReadResponse();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, DefaultBody("nobody"));
  }
}

TEST_F(HttpAnswers, AnswersPipelinedRequestsInOrder) {
  RawConnection connection;
  // All three requests go out before any answer is read. With HEAD in the middle, the third answer
  // must begin right after the second one's blank line.
  connection.Send(Request("GET", "/risk/score/known-1") + Request("HEAD", "/risk/score/nobody") +
                  Request("GET", "/risk/score/nobody"));
  const std::optional<RawResponse> first = connection.ReadResponse();
  const std::optional<RawResponse> second = connection.ReadResponse(/*head=*/true);
  const std::optional<RawResponse> third = connection.ReadResponse();
  // Checked together before any of them is dereferenced.
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, kKnownBody);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->Header("Content-Length"), std::to_string(DefaultBody("nobody").size()));
  EXPECT_EQ(third->body, DefaultBody("nobody"));
}

TEST_F(HttpAnswers, LogsTheFailedReadOfARow) {
  RawConnection connection;
  connection.Send(Request("GET", "/risk/score/broken"));
  ASSERT_TRUE(connection.ReadResponse().has_value());
  // Column index 3 counts from 0 and is risk_level, where the "broken" row holds the text "high".
  // The client sees only a 503, so the cause has to be looked for in the log.
  EXPECT_TRUE(riskd_->WaitForLog(
      "\"msg\":\"There was an error while retrieving the user: sql: Scan error on column index 3"))
      << riskd_->EventsLog();
}

// --- start-up and the accept loop -------------------------------------------

// A socket that holds 127.0.0.1:8080's port on every address for its life.
class PortHolder {
 public:
  PortHolder() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;  // connections of earlier tests may linger in TIME_WAIT
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Bound to every address so that it collides with a server that listens on ":8080".
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port busy";
    // Listening is needed as well: Linux lets two sockets with SO_REUSEADDR share a port as long
    // as neither of them listens.
    EXPECT_EQ(::listen(fd_, 1), 0);
  }
  ~PortHolder() { ::close(fd_); }

 private:
  int fd_;
};

TEST(HttpStart, PortTakenIsOneFatalRecordAndStatus1) {
  // Declared before riskd, so the port is taken before that process exists and is given up only
  // after it has been destroyed.
  PortHolder holder;
  RiskdProcess riskd;
  // Waiting for the exit first means the log is no longer growing when the fatal records are
  // counted.
  EXPECT_EQ(riskd.process().Wait(std::chrono::seconds(30)), 1) << riskd.process().Stderr();
  int fatal_records = 0;
  for (const std::string& line : Lines(riskd.EventsLog())) {
    if (line.find("\"level\":\"fatal\"") == std::string::npos) continue;
    ++fatal_records;
    EXPECT_NE(line.find("\"msg\":\"listen tcp :8080: bind: address already in use\""),
              std::string::npos)
        << line;
  }
  EXPECT_EQ(fatal_records, 1) << riskd.EventsLog();
}

// `http_address` moves the endpoint: it answers there and nothing listens
// on 8080. An address that names none stops riskd like a port it cannot
// bind.
TEST(HttpStart, HttpAddressMovesTheEndpointAndABadOneIsFatal) {
  RiskdProcess::Options moved;
  // Appended as a further top-level line, so the default configuration has to end in a newline.
  moved.config_yaml = RiskdProcess::DefaultConfig() + "http_address: 127.0.0.1:18080\n";
  {
    // The inner scope destroys this process before the one with the bad address is made.
    RiskdProcess riskd(moved);
    ASSERT_TRUE(WaitUntil([&] { return PortAcceptsConnections(18080); }, std::chrono::seconds(30)))
        << riskd.process().Stderr();
    RawHttpConnection connection(18080);
    ASSERT_TRUE(connection.Send(GetRequest("/risk/score/nobody")));
    const std::optional<HttpAnswer> answer = connection.ReadAnswer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find("\"risk_level\":-1"), std::string::npos) << answer->body;
    // Checked after the answer on 18080 and while the process is still running, so a closed 8080
    // cannot just mean that riskd has not come up yet.
    EXPECT_FALSE(PortAcceptsConnections(kPort));
  }

  RiskdProcess::Options bad;
  // The quotes make the YAML value a string. Having no colon, it is read as an address without a
  // port, not as port 8080, as the message below shows.
  bad.config_yaml = RiskdProcess::DefaultConfig() + "http_address: \"8080\"\n";
  RiskdProcess riskd(bad);
  EXPECT_EQ(riskd.process().Wait(std::chrono::seconds(30)), 1) << riskd.process().Stderr();
  EXPECT_TRUE(
      riskd.WaitForLog(R"("level":"fatal","msg":"listen address 8080: missing port in address")"))
      << riskd.EventsLog();
}

}  // namespace
}  // namespace riskd::testing
