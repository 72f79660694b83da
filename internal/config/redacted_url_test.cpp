#include "internal/config/redacted_url.h"

#include <gtest/gtest.h>

namespace riskd::config {
namespace {

TEST(RedactedUrlTest, OnlyThePasswordIsMasked) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://ops:s3cret@host/config.yaml", "http://ops:***@host/config.yaml"},
      {"https://ops:s3cret@host:8443/a/b?x=1", "https://ops:***@host:8443/a/b?x=1"},
      {"http://ops:p%40ss@host/c.yaml", "http://ops:***@host/c.yaml"},
      {"http://:s3cret@host/c.yaml", "http://:***@host/c.yaml"},
      {"ftp://ops:s3cret@host/c.yaml", "ftp://ops:***@host/c.yaml"},
      // Not taken by libcurl, masked all the same.
      {"http://ops:s3cret@host:port/c.yaml", "http://ops:***@host:port/c.yaml"},
      {"http://ops:s3:cr@et@host:port/c.yaml", "http://ops:***@host:port/c.yaml"},
      // Nothing to hide: as written, not as libcurl would rewrite it.
      {"http://ops@host/c.yaml", "http://ops@host/c.yaml"},
      {"HTTP://Host", "HTTP://Host"},
      {"http://host/a@b", "http://host/a@b"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(RedactedUrl(url), shown) << url;
}

}  // namespace
}  // namespace riskd::config
