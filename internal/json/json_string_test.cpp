/*
 * Runs AppendString over a table of inputs and compares the whole output, quotes included. Encode
 * starts each case from an empty string, so cases do not affect one another.
 */
#include "internal/json/json_string.h"

#include <gtest/gtest.h>

namespace riskd::json {
namespace {

std::string Encode(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

TEST(JsonString, EscapesByTheServiceRules) {
  struct Case {
    // A std::string, not a char pointer, so that the input starting with a zero byte keeps its
    // five bytes.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain id-1/x", R"("plain id-1/x")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},               // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},       // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.in), c.want) << "input: " << c.in;
  }
}

}  // namespace
}  // namespace riskd::json
