/*
 * Compares TextForm's output with literal strings, one per row.
 */
#include "internal/structs/message.h"

#include <gtest/gtest.h>

#include <limits>

namespace riskd::structs {
namespace {

TEST(MessageTextForm, WritesFieldsVerbatim) {
  struct Case {
    Message message;
    const char* want;
  };
  // Empty texts keep both spaces, braces and quotes inside a text pass through unescaped, and the
  // int64_t minimum is the longest number, at 20 characters.
  const Case cases[] = {
      {{"u-17", 3, "2020-06-01T10:00:00Z"}, "{u-17 3 2020-06-01T10:00:00Z}"},
      {{"", 0, ""}, "{ 0 }"},
      {{"u1", -1, "t"}, "{u1 -1 t}"},
      {{"a b", 2, "t"}, "{a b 2 t}"},
      {{"{x}", 7, "\"q\""}, "{{x} 7 \"q\"}"},
      {{"m", std::numeric_limits<int64_t>::min(), "t"},
       "{m -9223372036854775808 t}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextForm(c.message), c.want);
  }
}

}  // namespace
}  // namespace riskd::structs
