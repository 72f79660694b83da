// The JSON form of one risk event as the service reads it from the topic.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace riskd::bench {

// {"user_id":...,"risk_level":...,"timestamp":...}, texts escaped by the
// service's own JSON string writer.
std::string EventJson(std::string_view user_id, int64_t risk_level, std::string_view timestamp);

// `seconds` since the epoch as UTC RFC 3339 text, for example
// 2024-01-01T00:00:00Z.
std::string UtcTimestamp(std::time_t seconds);

}  // namespace riskd::bench
