#include "internal/rest/raw_header.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace riskd::rest {
namespace {

// Fed a byte at a time, resuming where the last call stopped, the end is
// found wherever the blank line falls, also when it straddles two calls.
TEST(RawHeader, EndIsFoundByteByByte) {
  const std::string header = "GET / HTTP/1.1\r\nHost: x\r\n";
  const std::string received = header + "\r\nbody";
  std::optional<size_t> end;
  size_t scanned = 0;
  for (size_t size = 0; size <= received.size() && !end; ++size) {
    end = FindHeaderEnd(std::string_view(received).substr(0, size), scanned);
    if (!end) scanned = size;
  }
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, header.size());
  EXPECT_EQ(FindHeaderEnd("GET / HTTP/1.1\r\nHost: x\r\n", 0), std::nullopt);
  EXPECT_EQ(FindHeaderEnd("\r\n\r\n", 0), 2u);
}

TEST(RawHeader, ObsFoldIsALineThatBeginsWithABlank) {
  struct Case {
    const char* header;
    bool fold;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", false},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a b\t c\r\n", false},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n", true},
      {"GET / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n", true},
      {"GET / HTTP/1.1\r\n Host: x\r\n", true},  // blank before the first field
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasObsFold(c.header), c.fold) << c.header;
  }
}

}  // namespace
}  // namespace riskd::rest
