/*
 * Runs two tables through the parser: texts that must split into a host and port, and texts that
 * must be refused for a stated reason.
 */
#include "internal/rest/listen_address.h"

#include <gtest/gtest.h>

namespace riskd::rest {
namespace {

TEST(ListenAddress, EachFormGivesItsHostAndPort) {
  const struct {
    const char* text;
    const char* host;
    uint16_t port;
  } cases[] = {
      {":8080", "", 8080},
      {"127.0.0.1:18080", "127.0.0.1", 18080},
      {"localhost:9", "localhost", 9},
      {"[::1]:8081", "::1", 8081},
      {"[::]:0", "::", 0},
      {":65535", "", 65535},
  };
  for (const auto& c : cases) {
    const Result<ListenAddress> address = ParseListenAddress(c.text);
    // An assertion, not an expectation, because the lines after it read value().
    ASSERT_TRUE(address.ok()) << c.text << ": " << address.status().text();
    EXPECT_EQ(address.value().host, c.host) << c.text;
    EXPECT_EQ(address.value().port, c.port) << c.text;
    EXPECT_EQ(address.value().text, c.text);
  }
}

// Some cases look alike but fail at different checks: "host:65536" is out of range, while
// "host:808080" has too many digits and is never converted. "[]:8080" fails because brackets need
// something between them.
TEST(ListenAddress, RefusesWhatNamesNoAddressWithTheReason) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"8080", "missing port in address"},
      {"", "missing port in address"},
      {"::1:8080", "an IPv6 address needs brackets"},
      {"[::1:8080", "malformed brackets"},
      {"[::1]]:8080", "malformed brackets"},
      {"[]:8080", "malformed brackets"},
      {"host:", "the port is not a number from 0 to 65535"},
      {"host:65536", "the port is not a number from 0 to 65535"},
      {"host:http", "the port is not a number from 0 to 65535"},
      {"host:+80", "the port is not a number from 0 to 65535"},
      {"host:808080", "the port is not a number from 0 to 65535"},
  };
  for (const auto& c : cases) {
    const Result<ListenAddress> address = ParseListenAddress(c.text);
    ASSERT_FALSE(address.ok()) << c.text;
    // With position 0, rfind can match only at the start, so this tests a prefix that quotes the
    // input, even an empty one.
    EXPECT_EQ(address.status().text().rfind(std::string("listen address ") + c.text + ": ", 0), 0u)
        << address.status().text();
    // A substring search, as some table entries hold only the beginning of the reason.
    EXPECT_NE(address.status().text().find(c.why), std::string::npos) << address.status().text();
  }
}

}  // namespace
}  // namespace riskd::rest
