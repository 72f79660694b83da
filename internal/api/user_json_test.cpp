/*
 * Compares UserJson's output byte for byte with the expected text, for default and stored records,
 * empty texts, the limits of the level and characters that need escaping.
 */
#include "internal/api/user_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace riskd::api {
namespace {

TEST(UserJson, WritesTheFourMembersInOrder) {
  struct Case {
    const char* name;
    structs::User user;
    std::string want;
  };
  const Case cases[] = {
      {"default record", DefaultUser("nobody"),
       R"({"user_id":"nobody","first_added":"0000-00-00T00:00:00.000Z",)"
       R"("last_update":"0000-00-00T00:00:00.000Z","risk_level":-1})"},
      {"stored user",
       {"u-1", "2020-03-01T12:00:00Z", "2020-03-01T14:30:15.25+02:00", 7},
       R"({"user_id":"u-1","first_added":"2020-03-01T12:00:00Z",)"
       R"("last_update":"2020-03-01T14:30:15.25+02:00","risk_level":7})"},
      {"empty texts and zero",
       {"", "", "", 0},
       R"({"user_id":"","first_added":"","last_update":"","risk_level":0})"},
      {"extreme levels low",
       {"a", "", "", std::numeric_limits<int64_t>::min()},
       R"({"user_id":"a","first_added":"","last_update":"","risk_level":-9223372036854775808})"},
      {"extreme levels high",
       {"a", "", "", std::numeric_limits<int64_t>::max()},
       R"({"user_id":"a","first_added":"","last_update":"","risk_level":9223372036854775807})"},
      {"escaped id", DefaultUser("q\"<>&\n\xff\x7f/'; DROP"),
       "{\"user_id\":\"q\\\"\\u003c\\u003e\\u0026\\n\\ufffd\x7f/'; DROP\","
       R"("first_added":"0000-00-00T00:00:00.000Z",)"
       R"("last_update":"0000-00-00T00:00:00.000Z","risk_level":-1})"},
      {"escaped times",
       {"a", "x\ty", "\xe2\x80\xa8", 1},
       R"({"user_id":"a","first_added":"x\ty","last_update":"\u2028","risk_level":1})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UserJson(c.user), c.want) << c.name;
  }
}

}  // namespace
}  // namespace riskd::api
