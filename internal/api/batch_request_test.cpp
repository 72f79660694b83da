// What a POST /risk/scores body asks for, and what each bad one is answered.
#include "internal/api/batch_request.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace riskd::api {
namespace {

constexpr char kJson[] = "application/json";

// A refusal is recorded as a non-fatal failure and answered with an empty list, so a test that
// expects no ids still fails when its body is refused.
std::vector<std::string> Ids(std::string_view content_type, std::string_view body) {
  auto parsed = ParseBatchRequest(content_type, body);
  if (auto* why = std::get_if<BadBatch>(&parsed)) {
    ADD_FAILURE() << body << " refused: " << RefuseBatch(*why).body;
    return {};
  }
  return std::get<std::vector<std::string>>(parsed);
}

TEST(BatchRequest, TakesIdsAsTheyDecodeInOrderWithRepeats) {
  EXPECT_EQ(Ids(kJson, R"({"user_ids":["b","a","b"]})"),
            (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(Ids(kJson, R"({"user_ids":[]})"), std::vector<std::string>{});
  // Escapes decode; percent signs stay: the ids are in no path.
  EXPECT_EQ(Ids(kJson, R"({"user_ids":["a%2Fb","\u00e9\n","","a/b"]})"),
            (std::vector<std::string>{"a%2Fb", "\xc3\xa9\n", "", "a/b"}));
  // The media type is cut at the semicolon and compared without regard to case; the spaces around
  // the object and its extra member do not matter.
  EXPECT_EQ(Ids("Application/JSON; charset=utf-8", R"( {"other":1,"user_ids":["x"]} )"),
            std::vector<std::string>{"x"});
  // Well-formed JSON simdjson alone refuses is read as an event would be:
  // a number past 64 bits elsewhere is no fault, and a byte that is not
  // UTF-8 becomes U+FFFD, as in the id the consumer stored.
  EXPECT_EQ(Ids(kJson, R"({"n":-22937135598907570159353856,"user_ids":["x"]})"),
            std::vector<std::string>{"x"});
  // An ordinary literal, because \xff must reach the parser as one raw byte; in a raw string it
  // would stay four characters.
  EXPECT_EQ(Ids(kJson, "{\"user_ids\":[\"a\xff\"]}"), std::vector<std::string>{"a\xef\xbf\xbd"});
}

TEST(BatchRequest, EachBadRequestGetsItsStatusAndSaysWhy) {
  const std::string many = [] {
    std::string body = R"({"user_ids":[)";
    // The bound is inclusive, so this makes 1001 ids, one over the limit. The body is only about 4
    // kB, so the size check, which runs earlier, cannot be what refuses it.
    for (size_t i = 0; i <= kMaxBatchIds; ++i) body += i == 0 ? "\"u\"" : ",\"u\"";
    return body + "]}";
  }();
  const struct {
    std::string_view content_type;
    std::string body;
    int status;
    std::string_view error;
  } cases[] = {
      {"", R"({"user_ids":[]})", 415, R"({"error":"Content-Type must be application/json"})"},
      {"text/plain", R"({"user_ids":[]})", 415,
       R"({"error":"Content-Type must be application/json"})"},
      {"application/jsonx", R"({"user_ids":[]})", 415,
       R"({"error":"Content-Type must be application/json"})"},
      {kJson, "", 400, R"({"error":"request body is not JSON"})"},
      {kJson, R"({"user_ids":["a"])", 400, R"({"error":"request body is not JSON"})"},
      {kJson, R"({"user_ids":["a"],})", 400, R"({"error":"request body is not JSON"})"},
      {kJson, R"(["a"])", 400, R"({"error":"request body is not a JSON object"})"},
      {kJson, R"("a")", 400, R"({"error":"request body is not a JSON object"})"},
      {kJson, R"({})", 400, R"({"error":"user_ids is missing"})"},
      {kJson, R"({"user_id":["a"]})", 400, R"({"error":"user_ids is missing"})"},
      {kJson, R"({"user_ids":"a"})", 400, R"({"error":"user_ids is not a list of strings"})"},
      {kJson, R"({"user_ids":null})", 400, R"({"error":"user_ids is not a list of strings"})"},
      {kJson, R"({"user_ids":["a",1]})", 400,
       R"({"error":"user_ids is not a list of strings"})"},
      {kJson, R"({"user_ids":[["a"]]})", 400,
       R"({"error":"user_ids is not a list of strings"})"},
      {kJson, many, 413, R"({"error":"more than 1000 user_ids"})"},
      {kJson, std::string(kMaxBatchBodyBytes + 1, ' '), 413,
       R"({"error":"request body larger than 1048576 bytes"})"},
  };
  // The parser stops at the first check that fails: media type, size, JSON, object, member, list,
  // count, then the items. The body of spaces therefore gets 413 for its size, although it is not
  // JSON either.
  for (const auto& c : cases) {
    auto parsed = ParseBatchRequest(c.content_type, c.body);
    // Must be fatal: std::get below would throw on a list of ids. Only 80 characters are printed
    // because one body is over 1 MiB.
    ASSERT_TRUE(std::holds_alternative<BadBatch>(parsed)) << c.body.substr(0, 80);
    const Reply reply = RefuseBatch(std::get<BadBatch>(parsed));
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(reply.body, c.error) << c.body.substr(0, 80);
    EXPECT_EQ(reply.content_type, kJsonContentType);
    // Allow is set for kMethod alone, which ParseBatchRequest never returns.
    EXPECT_EQ(reply.allow, "");
  }
}

// The limit itself is accepted: the loop stops at 1000 ids, one fewer than the refused body above.
TEST(BatchRequest, ExactlyTheLimitOfIdsIsTaken) {
  std::string body = R"({"user_ids":[)";
  for (size_t i = 0; i < kMaxBatchIds; ++i) body += i == 0 ? "\"u\"" : ",\"u\"";
  EXPECT_EQ(Ids(kJson, body + "]}").size(), kMaxBatchIds);
}

TEST(BatchRequest, AnotherMethodIsToldToPost) {
  // The parser is never told the HTTP method, so this refusal is asked for directly.
  const Reply reply = RefuseBatch(BadBatch::kMethod);
  EXPECT_EQ(reply.status, 405);
  EXPECT_EQ(reply.allow, "POST");
  EXPECT_EQ(reply.body, R"({"error":"method not allowed: use POST"})");
}

}  // namespace
}  // namespace riskd::api
