/*
 * Sends one score request on the caller's connection and checks the answer; a failed ASSERT
 * returns from this helper only, so the calling test runs on.
 */
#include "tests/support/expect_served.h"

#include <gtest/gtest.h>

#include <optional>

namespace riskd::testing {

void ExpectServed(RawHttpConnection& connection, const std::string& id) {
  ASSERT_TRUE(connection.Send(GetRequest("/risk/score/" + id))) << id;
  const std::optional<HttpAnswer> answer = connection.ReadAnswer();
  ASSERT_TRUE(answer.has_value()) << "no answer for " << id;
  EXPECT_EQ(answer->status, 200) << id;
  EXPECT_EQ(answer->body, DefaultRecord(id));
}

}  // namespace riskd::testing
