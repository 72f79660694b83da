// A slow decoder of the JSON form of Message, written straight from its
// rules and sharing no code with the service's, so that the fuzz target can
// hold connector::DecodeMessage to it byte for byte.
//
// It builds a whole JSON value first (RFC 8259, nothing lenient), then maps
// the top-level object onto the three fields. Only the verdict and the
// fields count: its fault texts are not the service's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace riskd::fuzz {

struct ReferenceMessage {
  std::string user_id;
  int64_t risk_level = 0;
  std::string timestamp;
};

// nullopt when the value must be refused.
std::optional<ReferenceMessage> ReferenceDecodeMessage(std::string_view text);

// Containers nested deeper than this are refused, as the service refuses
// them (a bound on its recursion and simdjson's own default).
inline constexpr int kReferenceMaxDepth = 1024;

}  // namespace riskd::fuzz
