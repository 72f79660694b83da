// The Content-Length of an HTTP answer's header, for the bench's own HTTP
// clients (tls_load, open_loop_load).
#pragma once

#include <cctype>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string_view>

namespace riskd::bench {

// The Content-Length in `head`, a whole header from the status line on
// (the blank line after it may be left off), or nullopt when it has none
// or no number there. The name's letter case does not matter.
inline std::optional<size_t> ContentLength(std::string_view head) {
  constexpr std::string_view kName = "\r\ncontent-length:";
  for (size_t i = 0; i + kName.size() <= head.size(); ++i) {
    bool match = true;
    for (size_t j = 0; j < kName.size() && match; ++j) {
      match = std::tolower(static_cast<unsigned char>(head[i + j])) == kName[j];
    }
    if (!match) continue;
    size_t at = i + kName.size();
    while (at < head.size() && head[at] == ' ') ++at;
    size_t value = 0;
    const auto [end, error] = std::from_chars(head.data() + at, head.data() + head.size(), value);
    if (error != std::errc()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace riskd::bench
