// The slow path of event decoding: a strict walk over a JSON text that
// simdjson refused, which either says exactly what is wrong and where, or
// gives back an equivalent text that simdjson will accept.
//
// simdjson refuses three kinds of well-formed input that events must survive:
//   - bytes inside strings that are not valid UTF-8: each becomes U+FFFD;
//   - \u escapes of unpaired surrogates: each becomes \ufffd;
//   - numbers it cannot hold (integers beyond 64 bits, doubles that
//     overflow): an integer becomes 18446744073709551615, a fraction or
//     exponent 0e0. Either stand-in is refused as "risk_level" for the same
//     reason as the original, and skipped like the original anywhere else.
//
// Grammar: RFC 8259. White space is space, tab, line feed and carriage return.
#pragma once

#include <string>
#include <string_view>

#include "internal/status/status.h"

namespace riskd::connector {

// The text with the repairs above, or the first fault, e.g.
//   "unexpected end of JSON input"
//   "invalid JSON at byte 9: unexpected 'x' after the top-level value"
Result<std::string> RepairJson(std::string_view text);

// Nesting deeper than this is refused (simdjson's own default limit).
inline constexpr int kMaxJsonDepth = 1024;

}  // namespace riskd::connector
