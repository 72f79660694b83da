/*
 * Splits a listen address at its last colon, checks the host's brackets and then the port, and
 * returns the parts or an error that quotes the text. Host names are not looked up here.
 */
#include "internal/rest/listen_address.h"

namespace riskd::rest {
namespace {

Status Refused(std::string_view text, std::string_view why) {
  std::string message = "listen address ";
  message += text;
  message += ": ";
  message += why;
  return Status::Error(std::move(message));
}

bool ParsePort(std::string_view digits, uint16_t& port) {
  // Five digits give at most 99999, so the sum cannot overflow before the range check.
  if (digits.empty() || digits.size() > 5) return false;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Refused(text, "missing port in address");
  std::string_view host = text.substr(0, colon);
  // For "[::1]" the first bracket after the opening one is at index 3 of "::1]", which equals size
  // 5 - 2. In "[::1]]" it is also at 3, but 6 - 2 is 4, so that is refused.
  if (!host.empty() && host.front() == '[') {
    // Only an IPv6 literal needs brackets, and its colons are inside them.
    if (host.size() < 3 || host.back() != ']' ||
        host.substr(1).find_first_of("[]") != host.size() - 2) {
      return Refused(text, "malformed brackets in address");
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return Refused(text, "an IPv6 address needs brackets, as in [::1]:8080");
  }
  ListenAddress address;
  if (!ParsePort(text.substr(colon + 1), address.port)) {
    return Refused(text, "the port is not a number from 0 to 65535");
  }
  address.host = std::string(host);
  address.text = std::string(text);
  return address;
}

}  // namespace riskd::rest
