/*
 * Checks Route through real target parsing: each case is a raw request target that is parsed and
 * then routed, and the test examines which alternative of the decision came back. The first test
 * covers the batch path, the second the paths that reach the score handler, and the third a table
 * of redirects and not-found answers. Two helpers carry the shared work, routing a raw target and
 * looking up a header in an answer.
 */
#include "internal/rest/router.h"

#include <gtest/gtest.h>

namespace riskd::rest {
namespace {

// A target that fails to parse is recorded as a failure without ending the test; an empty target
// is then routed, so value() is not called on a failed result.
RouteDecision RouteTarget(const char* method, const std::string& target) {
  Result<RequestTarget> parsed = ParseRequestTarget(target);
  EXPECT_TRUE(parsed.ok()) << target;
  return Route(method, parsed.ok() ? parsed.value() : RequestTarget{});
}

// Names are compared case-sensitively and the first match wins. A missing header gives a
// placeholder text, which tells it apart from one present with an empty value.
std::string HeaderValue(const Response& response, std::string_view name) {
  for (const Header& header : response.headers) {
    if (header.name == name) return header.value;
  }
  return "<none>";
}

// The batch path takes POST alone (its query ignored, a path that cleans
// to it redirected first); any other method is told which one to use.
TEST(Route, BatchPathTakesPostAndAnswersOtherMethods405) {
  for (const char* target : {"/risk/scores", "/risk/scores?x=1", "http://h/risk/scores"}) {
    RouteDecision decision = RouteTarget("POST", target);
    EXPECT_TRUE(std::holds_alternative<RiskScoresRoute>(decision)) << target;
  }
  for (const char* method : {"GET", "PUT", "DELETE", "PATCH", "OPTIONS", "BREW"}) {
    RouteDecision decision = RouteTarget(method, "/risk/scores");
    const auto* response = std::get_if<Response>(&decision);
    ASSERT_NE(response, nullptr) << method;
    EXPECT_EQ(response->status, 405) << method;
    EXPECT_EQ(HeaderValue(*response, "Allow"), "POST");
    EXPECT_EQ(HeaderValue(*response, "Content-Type"), "application/json; charset=UTF-8");
  }
  RouteDecision unclean = RouteTarget("POST", "/risk//scores");
  ASSERT_TRUE(std::holds_alternative<Response>(unclean));
  EXPECT_EQ(std::get<Response>(unclean).status, 301);
  // The batch path has no trailing-slash redirect: this path is clean, differs from /risk/scores,
  // and does not start with /risk/score/ because an s follows "score".
  RouteDecision slash = RouteTarget("POST", "/risk/scores/");
  ASSERT_TRUE(std::holds_alternative<Response>(slash));
  EXPECT_EQ(std::get<Response>(slash).status, 404);
}

// The expected ids are the decoded bytes: %0A becomes a newline, and %FF stays a lone byte that is
// not valid UTF-8. Three dots, written plainly or as %2e, are an ordinary segment that cleaning
// leaves alone, unlike the one and two dots in the next test.
TEST(Route, HandsMatchingPathsToRiskScore) {
  const std::pair<const char*, std::string> cases[] = {
      {"/risk/score/abc", "abc"},
      {"/risk/score/abc?user_id=zzz", "abc"},
      {"/risk/score/...", "..."},
      {"/risk/score/%2e%2e%2e", "..."},
      {"/risk/score/q%22%3C%3E%26%0A", "q\"<>&\n"},
      {"/risk/score/%FF%7F'%3B", "\xff\x7f';"},
      {"http://h/risk/score/abc", "abc"},
  };
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "BREW"}) {
    for (const auto& [target, user_id] : cases) {
      RouteDecision decision = RouteTarget(method, target);
      const auto* route = std::get_if<RiskScoreRoute>(&decision);
      ASSERT_NE(route, nullptr) << method << " " << target;
      EXPECT_EQ(route->user_id, user_id) << method << " " << target;
    }
  }
}

TEST(Route, AnswersRedirectsAndNotFound) {
  struct Case {
    const char* method;
    std::string target;
    int status;
    std::string location;
    std::string content_type;
    std::string body;
  };
  const std::string kNotFound = "404 page not found\n";
  const std::string kText = "text/plain; charset=utf-8";
  const std::string kHtml = "text/html; charset=utf-8";
  const std::string kNone = "<none>";
  // In the table, /risk/score/abc// is cleaned to /risk/score/abc/, which takes a second redirect
  // to lose its last slash. The id a%2Fb/ gets 404 rather than a redirect, because the slash
  // inside it is found first. Encoding the path anew escapes ! * ' ( ) but leaves $ & + , : ; = @
  // alone, while a query such as a=%zz is passed on undecoded, bad escape included.
  const Case cases[] = {
      {"GET", "/risk/score/abc/?x=1&y=2", 301, "/risk/score/abc?x=1&y=2", kHtml,
       "<a href=\"/risk/score/abc?x=1&amp;y=2\">Moved Permanently</a>.\n\n"},
      {"HEAD", "/risk/score/abc/?x=1&y=2", 301, "/risk/score/abc?x=1&y=2", kHtml, ""},
      {"POST", "/risk/score/abc/?x=1&y=2", 301, "/risk/score/abc?x=1&y=2", kNone, ""},
      {"GET", "/risk/score/a/?q=\"<'>", 301, "/risk/score/a?q=\"<'>", kHtml,
       "<a href=\"/risk/score/a?q=&#34;&lt;&#39;&gt;\">Moved Permanently</a>.\n\n"},
      {"GET", "/risk/score/a%20b%C3%A9/?", 301, "/risk/score/a%20b%C3%A9?", kHtml,
       "<a href=\"/risk/score/a%20b%C3%A9?\">Moved Permanently</a>.\n\n"},
      {"GET", "http://h:8080/risk/score/abc/", 301, "http://h:8080/risk/score/abc", kHtml,
       "<a href=\"http://h:8080/risk/score/abc\">Moved Permanently</a>.\n\n"},
      // Cleaning: a bare 301 for every method.
      {"GET", "/risk//score/abc", 301, "/risk/score/abc", kNone, ""},
      {"DELETE", "/risk//score/abc", 301, "/risk/score/abc", kNone, ""},
      {"GET", "/risk/score/x/../abc", 301, "/risk/score/abc", kNone, ""},
      {"GET", "/risk/score/abc//", 301, "/risk/score/abc/", kNone, ""},
      {"GET", "/risk/score/.", 301, "/risk/score", kNone, ""},
      {"GET", "/risk/score/./?a=%zz", 301, "/risk/score/?a=%zz", kNone, ""},
      {"GET", "/risk//score/a-._~$&+,:;=@!*'()%25%C3%A9?q", 301,
       "/risk/score/a-._~$&+,:;=@%21%2A%27%28%29%25%C3%A9?q", kNone, ""},
      {"GET", "HTTP://h/risk//score/abc", 301, "http://h/risk/score/abc", kNone, ""},
      {"GET", "http://h", 301, "http://h/", kNone, ""},
      {"GET", "*", 301, "/%2A", kNone, ""},
      // Not found, for every method.
      {"GET", "/risk/score/", 404, kNone, kText, kNotFound},
      {"GET", "/risk/score", 404, kNone, kText, kNotFound},
      {"PUT", "/risk/score/a%2Fb", 404, kNone, kText, kNotFound},
      {"GET", "/risk/score/a%2Fb/", 404, kNone, kText, kNotFound},
      {"GET", "/", 404, kNone, kText, kNotFound},
      {"OPTIONS", "/risk/Score/abc", 404, kNone, kText, kNotFound},
  };
  for (const Case& c : cases) {
    RouteDecision decision = RouteTarget(c.method, c.target);
    const auto* response = std::get_if<Response>(&decision);
    ASSERT_NE(response, nullptr) << c.method << " " << c.target;
    EXPECT_EQ(response->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(HeaderValue(*response, "Location"), c.location) << c.method << " " << c.target;
    EXPECT_EQ(HeaderValue(*response, "Content-Type"), c.content_type)
        << c.method << " " << c.target;
    EXPECT_EQ(response->body, c.body) << c.method << " " << c.target;
    // Of the answers in this table the 404s alone carry the header, so the redirects are checked
    // for its absence.
    const std::string nosniff = c.status == 404 ? "nosniff" : kNone;
    EXPECT_EQ(HeaderValue(*response, "X-Content-Type-Options"), nosniff) << c.target;
  }
}

}  // namespace
}  // namespace riskd::rest
