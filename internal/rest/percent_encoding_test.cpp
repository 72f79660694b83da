/*
 * Checks escaping and unescaping apart on tables of cases, and together in a round trip over all
 * 256 byte values.
 */
#include "internal/rest/percent_encoding.h"

#include <gtest/gtest.h>

namespace riskd::rest {
namespace {

TEST(EscapePath, KeepsOnlyThePathSafeSet) {
  // The inputs are std::string because one holds a NUL byte, where a plain C string would end.
  const std::pair<std::string, const char*> cases[] = {
      {"/risk/score/abc", "/risk/score/abc"},
      {"/AZaz09-._~$&+,/:;=@", "/AZaz09-._~$&+,/:;=@"},
      {"/ !\"#%'()*<>?[\\]^`{|}", "/%20%21%22%23%25%27%28%29%2A%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D"},
      {std::string("/\0\n\x7f\xc3\xa9\xff", 7), "/%00%0A%7F%C3%A9%FF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapePath(in), want) << in;
}

TEST(UnescapePath, RoundTripsEscapePath) {
  // Includes "%" itself, which has to come out as "%25" for the round trip to hold.
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  Result<std::string> back = UnescapePath(EscapePath(every_byte));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), every_byte);
}

TEST(UnescapePath, ResolvesEscapesAmongPlainRunsAndNamesABadOne) {
  struct Case {
    std::string_view raw;
    std::string_view want;  // the path, or the error's text
    bool ok;
  };
  const Case cases[] = {
      {"", "", true},
      {"/risk/score/abc", "/risk/score/abc", true},
      {"%41", "A", true},
      {"/a%2Fb%2fc/", "/a/b/c/", true},
      {"/%41%42%43", "/ABC", true},
      {"/a%", "invalid URL escape \"%\"", false},
      {"/a%4", "invalid URL escape \"%4\"", false},
      {"/a%4g/b", "invalid URL escape \"%4g\"", false},
      {"/ok%41/%zz", "invalid URL escape \"%zz\"", false},
  };
  for (const Case& c : cases) {
    const Result<std::string> path = UnescapePath(c.raw);
    // Stops at a mismatch: the next line reads the path or the error's text by c.ok, which fits
    // the result only once both agree.
    ASSERT_EQ(path.ok(), c.ok) << c.raw;
    EXPECT_EQ(c.ok ? path.value() : path.status().text(), c.want) << c.raw;
  }
}

}  // namespace
}  // namespace riskd::rest
