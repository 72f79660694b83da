// Looks at a request's header as the bytes arrived, before Beast's parser
// takes it. The parser joins an obs-fold line (a line that begins with a
// blank) to the field before it and keeps no trace of the fold, yet a
// proxy in front may read the same bytes as another field: such a request
// must be refused, and only the raw bytes show it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace riskd::rest {

// The length of the header in `received` up to and including the CRLF of
// its last line (the blank line after it not counted), once the blank line
// has arrived. Bytes before `scanned` were looked at by an earlier call
// and held no end, so the search resumes near there: a header that comes
// in a byte at a time costs linear time, not quadratic.
inline std::optional<size_t> FindHeaderEnd(std::string_view received, size_t scanned) {
  constexpr std::string_view kEnd = "\r\n\r\n";
  const size_t from = scanned >= kEnd.size() - 1 ? scanned - (kEnd.size() - 1) : 0;
  const size_t at = received.find(kEnd, from);
  if (at == std::string_view::npos) return std::nullopt;
  return at + 2;
}

// True when a line of `header` (from FindHeaderEnd) begins with a space or
// a tab: an obs-fold, or whitespace between the request line and the first
// field. Both are refused (400).
inline bool HasObsFold(std::string_view header) {
  for (size_t at = header.find("\r\n"); at != std::string_view::npos;
       at = header.find("\r\n", at + 2)) {
    if (at + 2 < header.size() && (header[at + 2] == ' ' || header[at + 2] == '\t')) return true;
  }
  return false;
}

}  // namespace riskd::rest
