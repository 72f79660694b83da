/*
 * Writes text as a quoted JSON string in one forward pass. Runs of plain ASCII are copied in bulk,
 * other ASCII bytes are escaped in a switch, and bytes from 0x80 up go through DecodeRune, whose
 * width moves the position on. Each turn of the loop consumes at least one byte or ends it.
 */
#include "internal/json/json_string.h"

#include "internal/json/utf8.h"

namespace riskd::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// True for ASCII bytes that are copied as they are.
bool IsPlainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' &&
         c != '>' && c != '&';
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t pos = 0;
  while (pos < text.size()) {
    // Copy runs of plain ASCII in one go: most ids and messages are nothing else.
    size_t run = pos;
    while (run < text.size() && IsPlainAscii(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text, pos, run - pos);
    pos = run;
    if (pos >= text.size()) break;

    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendUnicodeEscape(out, c); break;
      }
      ++pos;
      continue;
    }
    const DecodedRune r = DecodeRune(text, pos);
    if (!r.valid) {
      // Here width is 1, so a cut-off e2 82 comes out as two replacements.
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      AppendUnicodeEscape(out, r.rune);
    } else {
      // The source bytes are already valid, so they are copied, not encoded again.
      out.append(text, pos, r.width);
    }
    pos += r.width;
  }
  out += '"';
}

}  // namespace riskd::json
