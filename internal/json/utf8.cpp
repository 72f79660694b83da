/*
 * Converts between UTF-8 bytes and code points, one code point per call. DecodeRune takes the
 * length and top bits from the first byte, then checks and folds in six bits from each further
 * byte. AppendRune goes the other way, choosing the length by the size of the code point.
 */
#include "internal/json/utf8.h"

namespace riskd::json {

DecodedRune DecodeRune(std::string_view text, size_t pos) {
  constexpr DecodedRune kInvalid{U'\uFFFD', 1, false};
  const auto byte = [&](size_t i) {
    return static_cast<unsigned char>(text[pos + i]);
  };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};

  size_t width;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t rune;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return kInvalid;
  }
  // Must come before the loop, which reads up to byte(width - 1).
  if (pos + width > text.size()) return kInvalid;
  for (size_t i = 1; i < width; ++i) {
    const unsigned char b = byte(i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return kInvalid;
    // For e2 82 ac, rune goes 0x2, 0x82, 0x20AC.
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, width, true};
}

// For example, 0xE9 is below 0x800 and becomes c3 a9.
void AppendRune(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

}  // namespace riskd::json
