/*
 * Builds the event text by appending to one string, the level as a bare number between two escaped
 * texts, and formats times through the reentrant gmtime_r.
 */
#include "bench/ingest/event_json.h"

#include "internal/json/json_string.h"

namespace riskd::bench {

std::string EventJson(std::string_view user_id, int64_t risk_level, std::string_view timestamp) {
  std::string out = "{\"user_id\":";
  json::AppendString(out, user_id);
  out += ",\"risk_level\":";
  out += std::to_string(risk_level);
  out += ",\"timestamp\":";
  json::AppendString(out, timestamp);
  out += '}';
  return out;
}

std::string UtcTimestamp(std::time_t seconds) {
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  // A four-digit year gives 20 characters, well within the buffer.
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

}  // namespace riskd::bench
