// Whole-process tests of POST /risk/scores: the real riskd against the test
// broker, users sent as events, and raw bytes over a socket. A batch must
// answer each id exactly as the single route does; every bad request gets
// its status and JSON error and, but for a body refused unread, leaves the
// connection serving.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/batch_request.h"
#include "tests/support/files.h"
#include "tests/support/raw_http.h"
#include "tests/support/riskd_process.h"
#include "tests/support/test_producer.h"
#include "tests/support/wait_until.h"

namespace riskd::testing {
namespace {

using std::chrono::seconds;

constexpr int kOpsPort = 9464;
constexpr char kJson[] = "application/json; charset=UTF-8";

std::optional<HttpAnswer> Ask(const std::string& request, int port = 8080) {
  RawHttpConnection connection(port);
  if (!connection.connected() || !connection.Send(request)) return std::nullopt;
  return connection.ReadAnswer();
}

class Batch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RiskdProcess::Options options;
    options.config_yaml = RiskdProcess::DefaultConfig() + "ops_address: \"127.0.0.1:" +
                          std::to_string(kOpsPort) + "\"\n";
    riskd_ = new RiskdProcess(options);
    ASSERT_TRUE(riskd_->WaitForHttp()) << riskd_->process().Stderr();
    users_ = new std::vector<std::string>{FreshId("batch-a"), FreshId("batch-b")};
    TestProducer producer;
    int level = 3;
    for (const std::string& user : *users_) {
      producer.Send(R"({"user_id":")" + user + R"(","risk_level":)" + std::to_string(level++) +
                        R"(,"timestamp":"2026-01-02T03:04:05Z"})",
                    user);
    }
    producer.Flush();
    const bool stored = WaitUntil(
        [] {
          for (const std::string& user : *users_) {
            if (Single(user) == DefaultRecord(user)) return false;
          }
          return true;
        },
        seconds(60));
    ASSERT_TRUE(stored) << Diagnostics(*riskd_);
  }
  static void TearDownTestSuite() {
    delete riskd_;
    delete users_;
  }

  // The single route's body for `id`.
  static std::string Single(const std::string& id) {
    const std::optional<HttpAnswer> answer = Ask(GetRequest("/risk/score/" + id));
    return answer ? answer->body : "<no answer>";
  }

  static inline RiskdProcess* riskd_ = nullptr;
  static inline std::vector<std::string>* users_ = nullptr;
};

TEST_F(Batch, AnswersEachIdAsTheSingleRouteInTheOrderAsked) {
  const std::string& a = (*users_)[0];
  const std::string& b = (*users_)[1];
  const std::vector<std::string> ids = {b, "never-seen-" + a, a, b};
  std::vector<std::string> records;
  for (const std::string& id : ids) records.push_back(Single(id));
  EXPECT_NE(records[0], DefaultRecord(b));

  RawHttpConnection connection;
  ASSERT_TRUE(connection.Send(BatchRequest(BatchBody(ids))));
  const std::optional<HttpAnswer> answer = connection.ReadAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->Header("Content-Type"), kJson);
  EXPECT_EQ(answer->body, BatchAnswer(records));

  // Kept alive: an empty batch, then the single route, on the same
  // connection, pipelined.
  ASSERT_TRUE(connection.Send(BatchRequest(R"({"user_ids":[]})") +
                              GetRequest("/risk/score/" + a)));
  const std::optional<HttpAnswer> empty = connection.ReadAnswer();
  const std::optional<HttpAnswer> single = connection.ReadAnswer();
  ASSERT_TRUE(empty && single);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, R"({"users":[]})");
  EXPECT_EQ(single->body, records[2]);
}

// Ids are taken as they decode: a percent sign or a slash is part of the
// id, never decoded or split as in a path.
TEST_F(Batch, TakesIdsAsTheyAreWithoutPercentDecoding) {
  const std::optional<HttpAnswer> answer =
      Ask(BatchRequest(R"({"user_ids":["a%2Fb","a/b","\u00e9"]})"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, BatchAnswer({DefaultRecord("a%2Fb"), DefaultRecord("a/b"),
                                       DefaultRecord("\xc3\xa9")}));
}

TEST_F(Batch, BadRequestsGetTheirStatusAndSayWhyAndTheConnectionServesOn) {
  const std::string too_many = [] {
    std::vector<std::string> ids(1001, "u");
    return BatchBody(ids);
  }();
  const struct {
    std::string name;
    std::string request;
    int status;
    std::string error;
  } cases[] = {
      {"no Content-Type", BatchRequest(R"({"user_ids":[]})", ""), 415,
       "Content-Type must be application/json"},
      {"text/plain", BatchRequest(R"({"user_ids":[]})", "text/plain"), 415,
       "Content-Type must be application/json"},
      {"not JSON", BatchRequest("user_ids=a"), 400, "request body is not JSON"},
      {"no body", BatchRequest(""), 400, "request body is not JSON"},
      {"not an object", BatchRequest(R"(["a"])"), 400, "request body is not a JSON object"},
      {"user_ids missing", BatchRequest(R"({"ids":["a"]})"), 400, "user_ids is missing"},
      {"user_ids a string", BatchRequest(R"({"user_ids":"a"})"), 400,
       "user_ids is not a list of strings"},
      {"a number among ids", BatchRequest(R"({"user_ids":["a",7]})"), 400,
       "user_ids is not a list of strings"},
      {"1001 ids", BatchRequest(too_many), 413, "more than 1000 user_ids"},
      {"GET", GetRequest("/risk/scores"), 405, "method not allowed: use POST"},
      {"PUT", "PUT /risk/scores HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405,
       "method not allowed: use POST"},
  };
  RawHttpConnection connection;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(connection.Send(c.request));
    const std::optional<HttpAnswer> answer = connection.ReadAnswer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->Header("Content-Type"), kJson);
    EXPECT_EQ(answer->body, R"({"error":")" + c.error + "\"}");
    EXPECT_EQ(answer->Header("Allow"),
              c.status == 405 ? std::optional<std::string>("POST") : std::nullopt);
  }
  // Served on: the same connection still answers a batch.
  ASSERT_TRUE(connection.Send(BatchRequest(BatchBody({"x"}))));
  const std::optional<HttpAnswer> after = connection.ReadAnswer();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body, BatchAnswer({DefaultRecord("x")}));
  // Each kind of refusal is logged once, not once per request.
  ASSERT_TRUE(connection.Send(BatchRequest("user_ids=b")));
  ASSERT_TRUE(connection.ReadAnswer().has_value());
  ASSERT_TRUE(riskd_->WaitForLog("refused with 400: request body is not JSON"));
  EXPECT_EQ(Count(riskd_->EventsLog(), "refused with 400: request body is not JSON"), 1u);
}

// A Content-Length past 1 MiB is refused before a byte of the body is
// sent; a chunked body is refused once it passes the limit. Both close the
// connection, as the rest of the body is never read.
TEST_F(Batch, BodyOverOneMebibyteIsRefusedBeforeItIsReadWhole) {
  const std::string refused = R"({"error":"request body larger than 1048576 bytes"})";
  RawHttpConnection declared;
  ASSERT_TRUE(declared.Send(
      "POST /risk/scores HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 1048577\r\n\r\n"));
  const std::optional<HttpAnswer> early = declared.ReadAnswer();
  ASSERT_TRUE(early.has_value()) << "no answer before the body";
  EXPECT_EQ(early->status, 413);
  EXPECT_EQ(early->body, refused);
  EXPECT_EQ(early->Header("Connection"), "close");

  RawHttpConnection chunked;
  std::string request =
      "POST /risk/scores HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(64 * 1024, ' ');
  for (int i = 0; i < 17; ++i) request += "10000\r\n" + chunk + "\r\n";
  chunked.Send(request);  // riskd may close before taking it all
  const std::optional<HttpAnswer> late = chunked.ReadAnswer();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->status, 413);
  EXPECT_EQ(late->body, refused);

  // Exactly the limit is read and answered (not JSON: blanks and a word).
  std::string at_limit(1 << 20, ' ');
  at_limit.replace(0, 1, "x");
  const std::optional<HttpAnswer> whole = Ask(BatchRequest(at_limit));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 400);
}

// A client that waits for "100 Continue" before sending the body (curl does
// for larger bodies) gets it, then the answer.
TEST_F(Batch, InvitesTheBodyAfterExpectContinue) {
  const std::string body = BatchBody({"x", "y"});
  RawHttpConnection connection;
  ASSERT_TRUE(connection.Send(
      "POST /risk/scores HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n"));
  const std::optional<HttpAnswer> interim = connection.ReadAnswer(/*head=*/true);
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(connection.Send(body));
  const std::optional<HttpAnswer> answer = connection.ReadAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, BatchAnswer({DefaultRecord("x"), DefaultRecord("y")}));
}

TEST_F(Batch, CountsTheRouteAndTheIdsPerBatch) {
  ASSERT_TRUE(Ask(BatchRequest(BatchBody({"m1", "m2", "m3"}))).has_value());
  ASSERT_TRUE(Ask(GetRequest("/risk/scores")).has_value());
  const std::optional<HttpAnswer> scrape = Ask(GetRequest("/metrics"), kOpsPort);
  ASSERT_TRUE(scrape.has_value());
  for (const char* sample :
       {R"(riskd_http_requests_total{code="200",route="/risk/scores"})",
        R"(riskd_http_requests_total{code="405",route="/risk/scores"})",
        R"(riskd_http_request_duration_seconds_count{route="/risk/scores"})",
        R"(riskd_http_batch_user_ids_bucket{le="5"})", "riskd_http_batch_user_ids_count"}) {
    EXPECT_NE(scrape->body.find(sample), std::string::npos) << sample;
  }
}

}  // namespace
}  // namespace riskd::testing
