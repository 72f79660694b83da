#include "internal/config/redacted_url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace riskd::config {
namespace {

constexpr char kMask[] = "***";

struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

struct CurlTextFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextFree>;

// Parsed by libcurl: nothing when it cannot parse `url`; `url` itself when it
// holds no password.
std::optional<std::string> RedactedByCurl(const std::string& url) {
  CurlUrl handle(curl_url());
  if (!handle) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  char* raw_password = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_PASSWORD, &raw_password, 0) != CURLUE_OK) return url;
  CurlText password(raw_password);
  if (curl_url_set(handle.get(), CURLUPART_PASSWORD, kMask, 0) != CURLUE_OK) return std::nullopt;
  char* raw_redacted = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &raw_redacted, CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  CurlText redacted(raw_redacted);
  return std::string(redacted.get());
}

// For an address libcurl refused (a bad port, say), which may still hold a
// password: the user information is what lies between "//" and the last "@"
// before the path.
std::string RedactedByHand(std::string url) {
  const size_t slashes = url.find("//");
  if (slashes == std::string::npos) return url;
  const size_t start = slashes + 2;
  const size_t end = url.find_first_of("/?#", start);
  const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
  if (at == std::string::npos || at < start) return url;
  const size_t colon = url.find(':', start);
  if (colon > at) return url;
  return url.replace(colon + 1, at - colon - 1, kMask);
}

}  // namespace

std::string RedactedUrl(std::string_view url) {
  const std::string text(url);
  if (text.find('@') == std::string::npos) return text;  // no user information
  std::optional<std::string> redacted = RedactedByCurl(text);
  return redacted ? *std::move(redacted) : RedactedByHand(text);
}

}  // namespace riskd::config
