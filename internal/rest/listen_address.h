// Where the risk endpoint listens: the configuration key `http_address`,
// ":8080" when it is absent or empty.
//
// Forms: ":PORT" (every local address, IPv6 and IPv4), "HOST:PORT" (a name
// or an IPv4 address) and "[V6]:PORT". A port is decimal, 0 to 65535.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/status/status.h"

namespace riskd::rest {

inline constexpr std::string_view kDefaultListenAddress = ":8080";

struct ListenAddress {
  std::string host;  // empty: every local address; an IPv6 literal without brackets
  uint16_t port = 0;
  std::string text;  // as configured, for error texts
};

// The address `text` names, or why it names none, e.g.
// "listen address 8080: missing port in address".
Result<ListenAddress> ParseListenAddress(std::string_view text);

}  // namespace riskd::rest
