/*
 * Checks ParseRequestTarget against two tables: targets that must parse, compared field by field,
 * and targets that must be refused, compared by exact error text. Each check prints its target,
 * which identifies the failing row. The refusals cover both bad escapes and targets of no accepted
 * form.
 */
#include "internal/rest/request_target.h"

#include <gtest/gtest.h>

namespace riskd::rest {
namespace {

TEST(ParseRequestTarget, SplitsAndDecodes) {
  struct Case {
    const char* target;
    const char* origin;
    // A std::string, unlike the other fields, because the "/%00" row expects a NUL byte inside the
    // path, where a C string would end.
    std::string path;
    bool has_query;
    const char* raw_query;
  };
  const Case cases[] = {
      {"/risk/score/abc", "", "/risk/score/abc", false, ""},
      {"/risk/score/a%2Fb?x=1&y=%20", "", "/risk/score/a/b", true, "x=1&y=%20"},
      {"/a?", "", "/a", true, ""},
      {"/a?b?c", "", "/a", true, "b?c"},
      {"/a+b%20c%7e%7F", "", "/a+b c~\x7f", false, ""},
      {"/%ff%FF", "", "/\xff\xff", false, ""},
      {"/%00", "", std::string("/\0", 2), false, ""},
      {"HTTP://Example.com:80/a%41?q", "http://Example.com:80", "/aA", true, "q"},
      {"http://host", "http://host", "", false, ""},
      {"*", "", "*", false, ""},
  };
  for (const Case& c : cases) {
    Result<RequestTarget> parsed = ParseRequestTarget(c.target);
    // Stops the test at a refused target, before the checks below ask for a value that is not
    // there.
    ASSERT_TRUE(parsed.ok()) << c.target << ": " << parsed.status().text();
    EXPECT_EQ(parsed.value().origin, c.origin) << c.target;
    EXPECT_EQ(parsed.value().path, c.path) << c.target;
    EXPECT_EQ(parsed.value().has_query, c.has_query) << c.target;
    EXPECT_EQ(parsed.value().raw_query, c.raw_query) << c.target;
  }
}

TEST(ParseRequestTarget, RefusesWhatCannotBeParsed) {
  // The error quotes the bad escape alone, at most three characters from the percent sign:
  // "/a%g1b" reports "%g1".
  const std::pair<const char*, const char*> cases[] = {
      {"/a%zz", "invalid URL escape \"%zz\""},
      {"/a%4", "invalid URL escape \"%4\""},
      {"/a%", "invalid URL escape \"%\""},
      {"/a%g1b", "invalid URL escape \"%g1\""},
      {"abc", "invalid URI for request"},
      {"", "invalid URI for request"},
      {"example.com:80", "invalid URI for request"},
      {"http:/x", "invalid URI for request"},
  };
  for (const auto& [target, error] : cases) {
    Result<RequestTarget> parsed = ParseRequestTarget(target);
    ASSERT_FALSE(parsed.ok()) << target;
    EXPECT_EQ(parsed.status().text(), error) << target;
  }
}

}  // namespace
}  // namespace riskd::rest
