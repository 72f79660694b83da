/*
 * Turns percent escapes into bytes and bytes into percent escapes. Unescaping what EscapePath
 * wrote gives the same bytes back, but not the other way round: "%2f" decodes to "/", which
 * EscapePath then leaves as it is.
 */
#include "internal/rest/percent_encoding.h"

#include <algorithm>

namespace riskd::rest {
namespace {

// The value of a hexadecimal digit, or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" is left out, so a literal "%41" is written as "%2541" and decodes to "%41" again. "?" and
// "#" are left out too, as they would end the path in a URL.
bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::string> UnescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // Every request's path passes here, mostly without a single escape:
    // what runs up to the next one is taken whole.
    const size_t escape = std::min(raw.find('%', i), raw.size());
    out.append(raw.substr(i, escape - i));
    i = escape;
    if (i == raw.size()) break;
    // A digit past the end counts as -1, like a wrong one, so a cut-off "%4" is an error.
    const int high = i + 1 < raw.size() ? HexValue(raw[i + 1]) : -1;
    const int low = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
    if (high < 0 || low < 0) {
      const std::string_view bad = raw.substr(i, 3);
      return Status::Error("invalid URL escape \"" + std::string(bad) + "\"");
    }
    out += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    // As a signed char, byte 0xC3 would give kHex a negative index; unsigned, it gives 12 and 3,
    // thus "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (KeptInPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace riskd::rest
