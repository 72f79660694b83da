#include "internal/config/nearest_key.h"

#include <gtest/gtest.h>

#include <string>

namespace riskd::config {
namespace {

constexpr std::string_view kKnown[] = {"kafka_endpoint", "kafka_port", "log_level", "ops_address",
                                       "http_address"};

TEST(NearestKey, NamesTheKeyAFewEditsAwayAndNothingFurther) {
  struct Case {
    std::string_view key;
    std::string_view want;  // empty: no suggestion
  };
  const Case cases[] = {
      {"ops_adress", "ops_address"},         // a letter left out
      {"kafka_endpiont", "kafka_endpoint"},  // two letters swapped
      {"log-level", "log_level"},            // a hyphen for the underscore
      {"loglevel", "log_level"},
      {"kafka_host", ""},   // a different word, not a slip
      {"port", ""},         // short: two edits would be half of it
      {"database", ""},
      {"http_adress", "http_address"},
      {"kafka_endpnit", "kafka_endpoint"},  // two edits in a long key
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> got = NearestKey(c.key, kKnown);
    EXPECT_EQ(got.value_or(""), c.want) << c.key;
  }
}

TEST(NearestKey, CountsASwapOfNeighboursAsOneEdit) {
  EXPECT_EQ(EditDistance("ab", "ba"), 1u);
  EXPECT_EQ(EditDistance("", "abc"), 3u);
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3u);
}

}  // namespace
}  // namespace riskd::config
