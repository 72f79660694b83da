// UTF-8 decoding with the strict validity rules the service applies
// everywhere text leaves it: no overlong forms, no surrogates, nothing past
// U+10FFFF. An invalid sequence counts as one bad byte, so the caller can
// replace exactly that byte with U+FFFD and resynchronise on the next one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace riskd::json {

struct DecodedRune {
  char32_t rune;  // the code point, or U+FFFD for an invalid byte
  size_t width;   // bytes consumed: 1..4; 1 for an invalid byte
  bool valid;
};

// REQUIRES: pos < text.size()
DecodedRune DecodeRune(std::string_view text, size_t pos);

// Appends the UTF-8 encoding of a valid code point.
void AppendRune(std::string& out, char32_t rune);

}  // namespace riskd::json
