/*
 * Pins the accepted values, both bounds included, and the exact error text for refused ones.
 */
#include "internal/service/shutdown_drain.h"

#include <gtest/gtest.h>

namespace riskd::service {
namespace {

TEST(ShutdownDrain, WholeSecondsWithinTheBoundElseAnErrorNamingTheKey) {
  EXPECT_EQ(ParseShutdownDrain("").value(), std::chrono::seconds(0));
  EXPECT_EQ(ParseShutdownDrain("0").value(), std::chrono::seconds(0));
  EXPECT_EQ(ParseShutdownDrain("15").value(), std::chrono::seconds(15));
  EXPECT_EQ(ParseShutdownDrain("60").value(), std::chrono::seconds(60));
  // "61" and "-1" miss the range, "2.5" and "15s" leave characters unread, "ten" and " 5" start
  // with no digit (from_chars skips no spaces), and the last overflows int64_t.
  for (const char* bad : {"61", "-1", "2.5", "15s", "ten", " 5", "99999999999999999999"}) {
    const Result<std::chrono::seconds> drain = ParseShutdownDrain(bad);
    ASSERT_FALSE(drain.ok()) << bad;
    EXPECT_EQ(drain.status().text(), std::string("shutdown_drain ") + bad +
                                         ": not a whole number of seconds from 0 to 60");
  }
}

}  // namespace
}  // namespace riskd::service
