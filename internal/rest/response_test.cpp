/*
 * Pins the date format and the exact bytes of whole answers. Dates are checked on fixed
 * timestamps. Since an answer carries the current time, WithoutDate first checks that its Date
 * line is well formed and then removes it, so that the rest can be compared as one string.
 */
#include "internal/rest/response.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/rest/http_date.h"

namespace riskd::rest {
namespace {

TEST(HttpDate, IsImfFixdate) {
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // A leap day in a century year: 2000 has one because it divides by 400.
  EXPECT_EQ(HttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

// The Date value varies; everything else is exact.
std::string WithoutDate(const std::string& wire) {
  static const std::regex kDate(
      "Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  // Checked before the removal, or an answer lacking its Date header would still compare equal.
  EXPECT_TRUE(std::regex_search(wire, kDate)) << wire;
  return std::regex_replace(wire, kDate, "");
}

TEST(WireForm, FramesEveryAnswer) {
  const Response json{200, {{"Content-Type", "application/json; charset=UTF-8"}}, "{}"};
  struct Case {
    const char* name;
    Response response;
    WireOptions options;
    std::string want;
  };
  // The lengths are those of the body: "{}" is 2, also for HEAD, where nothing follows the blank
  // line; the 431 text is 3 digits, a space and 31 characters, so 35.
  const Case cases[] = {
      {"body",
       json,
       {},
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
       "Content-Length: 2\r\n\r\n{}"},
      {"head keeps the length",
       json,
       {.head = true, .connection = "keep-alive"},
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
       "Content-Length: 2\r\nConnection: keep-alive\r\n\r\n"},
      {"empty",
       Response{},
       {.connection = "close"},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"431",
       PlainTextError(431),
       {},
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 35\r\n\r\n431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithoutDate(WireForm(c.response, c.options)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace riskd::rest
