// Requests and answers of POST /risk/scores for whole-process tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace riskd::testing {

// POST /risk/scores with `body` as application/json (or `content_type`),
// framed by its Content-Length, with `extra_headers` (each ending in CRLF).
inline std::string BatchRequest(std::string_view body,
                                std::string_view content_type = "application/json",
                                std::string_view extra_headers = "") {
  std::string request = "POST /risk/scores HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
  if (!content_type.empty()) request += "Content-Type: " + std::string(content_type) + "\r\n";
  request += std::string(extra_headers);
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return request + std::string(body);
}

// {"user_ids":[...]} of ids that need no JSON escaping.
inline std::string BatchBody(const std::vector<std::string>& ids) {
  std::string body = R"({"user_ids":[)";
  for (size_t i = 0; i < ids.size(); ++i) body += (i ? ",\"" : "\"") + ids[i] + "\"";
  return body + "]}";
}

// {"users":[...]} of the single route's bodies, in order.
inline std::string BatchAnswer(const std::vector<std::string>& records) {
  std::string body = R"({"users":[)";
  for (size_t i = 0; i < records.size(); ++i) body += (i ? "," : "") + records[i];
  return body + "]}";
}

}  // namespace riskd::testing
