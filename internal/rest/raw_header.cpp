#include "internal/rest/raw_header.h"

namespace riskd::rest {
namespace {

constexpr std::string_view kCrlf = "\r\n";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// RFC 9110's tchar.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool CannotBeginRequestLine(std::string_view received) {
  const std::string_view start = received.substr(0, kJudgedRequestStart);
  size_t at = 0;
  while (at < start.size() && IsLineBreak(start[at])) ++at;
  const size_t method = at;
  while (at < start.size() && IsTokenChar(start[at])) ++at;
  if (at == start.size()) return false;  // all could still fit
  return start[at] != ' ' || at == method;
}

std::optional<size_t> FindHeaderEnd(std::string_view received, size_t scanned) {
  constexpr std::string_view kEnd = "\r\n\r\n";
  const size_t from = scanned >= kEnd.size() - 1 ? scanned - (kEnd.size() - 1) : 0;
  const size_t at = received.find(kEnd, from);
  if (at == std::string_view::npos) return std::nullopt;
  return at + 2;
}

bool HasObsFold(std::string_view header) {
  for (size_t at = header.find(kCrlf); at != std::string_view::npos;
       at = header.find(kCrlf, at + 2)) {
    if (at + 2 < header.size() && IsBlank(header[at + 2])) return true;
  }
  return false;
}

bool HasOversizedField(std::string_view header) {
  // The request line comes first; every line after it is a field.
  size_t at = header.find(kCrlf);
  while (at != std::string_view::npos && at + 2 < header.size()) {
    const size_t begin = at + 2;
    at = header.find(kCrlf, begin);
    const std::string_view line =
        header.substr(begin, at == std::string_view::npos ? std::string_view::npos : at - begin);
    // A line too short to matter needs no closer look.
    if (line.size() <= kLongestField) continue;
    const size_t colon = line.find(':');
    // Without a colon the parser refuses the line as a whole.
    if (colon == std::string_view::npos) continue;
    if (colon > kLongestField || TrimBlanks(line.substr(colon + 1)).size() > kLongestField) {
      return true;
    }
  }
  return false;
}

HeaderVerdict JudgeHeader(std::string_view received, size_t scanned, size_t limit) {
  const std::optional<size_t> end = FindHeaderEnd(received, scanned);
  if (!end) {
    if (received.size() >= limit) return HeaderVerdict::kTooLarge;
    // A whole header goes to the parser, which refuses a bad request line
    // as before; only one that would otherwise be waited for is cut short.
    return CannotBeginRequestLine(received) ? HeaderVerdict::kBadStart : HeaderVerdict::kNeedMore;
  }
  if (*end + kCrlf.size() > limit) return HeaderVerdict::kTooLarge;
  const std::string_view header = received.substr(0, *end);
  if (HasObsFold(header)) return HeaderVerdict::kObsFold;
  if (HasOversizedField(header)) return HeaderVerdict::kTooLarge;
  return HeaderVerdict::kComplete;
}

}  // namespace riskd::rest
