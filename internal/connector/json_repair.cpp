/*
 * Walks a JSON text once by recursive descent and builds the repaired text beside it. Run() drives
 * the walk: Value() picks a method by the first byte, and Object() and Array() call Value() again
 * one level deeper. The methods share pos_, the next unread byte, and out_, the output so far, so
 * whatever moves pos_ must also see to out_. The first fault goes into fault_, and false travels
 * up the calls to Run(), which returns the fault instead of a text.
 */
#include "internal/connector/json_repair.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "internal/json/utf8.h"

namespace riskd::connector {
namespace {

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementEscape = "\\ufffd";
// 2^64 - 1, the largest uint64_t, so still an integer that simdjson can hold.
constexpr std::string_view kIntegerStandIn = "18446744073709551615";
// The exponent keeps this a double for simdjson; a plain 0 would be read as an integer.
constexpr std::string_view kFractionStandIn = "0e0";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How a byte is named in a fault: 'x' when printable ASCII, else its value.
std::string Describe(char c) {
  // Where char is signed, a byte such as 0xFF would be negative without this cast. A space is
  // below the printable range used here and shows as byte 0x20.
  const auto byte = static_cast<unsigned char>(c);
  if (byte > 0x20 && byte < 0x7F) return std::string("'") + c + "'";
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "byte 0x%02x", byte);
  return buffer;
}

// One pass over the text, copying it to out_ with the repairs. Each method
// returns false once fault_ is set; the walk stops there.
class Walker {
 public:
  // A repair can lengthen the text (one bad byte becomes three), so this is a starting size, not a
  // bound.
  explicit Walker(std::string_view in) : in_(in) { out_.reserve(in.size() + 16); }

  Result<std::string> Run() {
    SkipSpace();
    if (AtEnd()) return Status::Error(std::string(kEndOfInput));
    // The outermost value has depth 1. Value() returns false only after fault_ is set, which the
    // dereference relies on.
    if (!Value(1)) return std::move(*fault_);
    SkipSpace();
    if (!AtEnd()) {
      Fail("unexpected " + Describe(in_[pos_]) + " after the top-level value");
      return std::move(*fault_);
    }
    return std::move(out_);
  }

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }

  // The message gives pos_ as a byte count from 0, so callers must leave pos_ where the fault is
  // to be reported.
  bool Fail(const std::string& what) {
    fault_ = Status::Error("invalid JSON at byte " + std::to_string(pos_) + ": " + what);
    return false;
  }
  bool EndOfInput() {
    fault_ = Status::Error(std::string(kEndOfInput));
    return false;
  }

  void SkipSpace() {
    while (!AtEnd() && IsSpace(in_[pos_])) out_ += in_[pos_++];
  }

  void Copy(size_t count) {
    out_.append(in_.substr(pos_, count));
    pos_ += count;
  }

  bool Value(int depth) {
    SkipSpace();
    if (AtEnd()) return EndOfInput();
    const char c = in_[pos_];
    switch (c) {
      case '{':
        return Object(depth);
      case '[':
        return Array(depth);
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        if (c == '-' || IsDigit(c)) return Number();
        return Fail("expected a value, found " + Describe(c));
    }
  }

  bool Object(int depth) {
    // This also bounds the recursion: 1024 nested containers pass and the next one fails. Scalars
    // are not counted.
    if (depth > kMaxJsonDepth) return Fail("nesting deeper than " + std::to_string(kMaxJsonDepth));
    Copy(1);
    SkipSpace();
    if (AtEnd()) return EndOfInput();
    if (in_[pos_] == '}') {
      Copy(1);
      return true;
    }
    // Each round starts on a byte that is neither space nor the end, so in_[pos_] can be read.
    // After a comma a key must follow, so {"a":1,} fails at the closing brace.
    for (;;) {
      if (in_[pos_] != '"') return Fail("expected a string key, found " + Describe(in_[pos_]));
      if (!String()) return false;
      SkipSpace();
      if (AtEnd()) return EndOfInput();
      if (in_[pos_] != ':')
        return Fail("expected ':' after an object key, found " + Describe(in_[pos_]));
      Copy(1);
      if (!Value(depth + 1)) return false;
      SkipSpace();
      if (AtEnd()) return EndOfInput();
      if (in_[pos_] == '}') {
        Copy(1);
        return true;
      }
      if (in_[pos_] != ',') {
        return Fail("expected ',' or '}' after an object member, found " + Describe(in_[pos_]));
      }
      Copy(1);
      SkipSpace();
      if (AtEnd()) return EndOfInput();
    }
  }

  bool Array(int depth) {
    if (depth > kMaxJsonDepth) return Fail("nesting deeper than " + std::to_string(kMaxJsonDepth));
    Copy(1);
    SkipSpace();
    if (AtEnd()) return EndOfInput();
    if (in_[pos_] == ']') {
      Copy(1);
      return true;
    }
    for (;;) {
      // Value() does not take ']' as a start, which is how [1,] is refused after its comma.
      if (!Value(depth + 1)) return false;
      SkipSpace();
      if (AtEnd()) return EndOfInput();
      if (in_[pos_] == ']') {
        Copy(1);
        return true;
      }
      if (in_[pos_] != ',') {
        return Fail("expected ',' or ']' after an array element, found " + Describe(in_[pos_]));
      }
      Copy(1);
    }
  }

  // Compares before copying, so pos_ stays on the first letter and "trux" is reported there, while
  // "tru" is an end of input. What follows the word is left to the caller.
  bool Literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= in_.size()) return EndOfInput();
      if (in_[pos_ + i] != word[i])
        return Fail("invalid literal, expected '" + std::string(word) + "'");
    }
    Copy(word.size());
    return true;
  }

  // The code unit of the \u escape at pos_; nothing (and the fault set)
  // when its four hex digits are not there.
  std::optional<char32_t> UnicodeEscape() {
    // Only reads ahead: pos_ stays on the backslash, so that Escape() can still choose between
    // copying and replacing.
    char32_t unit = 0;
    for (size_t i = 0; i < 4; ++i) {
      if (pos_ + 2 + i >= in_.size()) {
        EndOfInput();
        return std::nullopt;
      }
      const int digit = HexValue(in_[pos_ + 2 + i]);
      if (digit < 0) {
        Fail("invalid \\u escape in string");
        return std::nullopt;
      }
      unit = unit << 4 | static_cast<char32_t>(digit);
    }
    return unit;
  }

  // A look ahead that sets no fault: a cut off or malformed escape just answers false, and the
  // walk reports it on reaching it.
  bool IsLowSurrogateEscapeAt(size_t at) {
    if (at + 6 > in_.size() || in_[at] != '\\' || in_[at + 1] != 'u') return false;
    char32_t unit = 0;
    for (size_t i = 0; i < 4; ++i) {
      const int digit = HexValue(in_[at + 2 + i]);
      if (digit < 0) return false;
      unit = unit << 4 | static_cast<char32_t>(digit);
    }
    return unit >= 0xDC00 && unit <= 0xDFFF;
  }

  bool Escape() {
    if (pos_ + 1 >= in_.size()) return EndOfInput();
    const char e = in_[pos_ + 1];
    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
        e == 't') {
      Copy(2);
      return true;
    }
    if (e != 'u') return Fail("invalid escape '\\" + std::string(1, e) + "' in string");
    const std::optional<char32_t> unit = UnicodeEscape();
    if (!unit) return false;
    if (*unit >= 0xD800 && *unit <= 0xDBFF && IsLowSurrogateEscapeAt(pos_ + 6)) {
      Copy(12);
    } else if (*unit >= 0xD800 && *unit <= 0xDFFF) {
      out_ += kReplacementEscape;
      pos_ += 6;
    } else {
      Copy(6);
    }
    return true;
  }

  // Serves keys and values alike, so both get the same repairs. REQUIRES: pos_ on the opening
  // quote.
  bool String() {
    Copy(1);  // the opening quote
    for (;;) {
      if (AtEnd()) return EndOfInput();
      const char c = in_[pos_];
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"') {
        Copy(1);
        return true;
      }
      if (c == '\\') {
        if (!Escape()) return false;
      } else if (byte < 0x20) {
        // A raw control character is a grammar fault, not something to repair.
        return Fail("control character " + Describe(c) + " in string");
      } else if (byte < 0x80) {
        Copy(1);
      } else {
        const json::DecodedRune rune = json::DecodeRune(in_, pos_);
        if (rune.valid) {
          Copy(rune.width);
        } else {
          // Only one byte is passed over, so the byte after a bad one is judged by itself.
          out_ += kReplacementUtf8;
          pos_ += 1;
        }
      }
    }
  }

  // Digits from pos_; false when there is none.
  bool Digits() {
    // Moves pos_ without writing to out_; Number() appends the whole number once its end is known.
    const size_t start = pos_;
    while (!AtEnd() && IsDigit(in_[pos_])) ++pos_;
    return pos_ > start;
  }

  bool Number() {
    const size_t start = pos_;
    bool integer = true;
    if (in_[pos_] == '-') ++pos_;
    if (AtEnd()) return EndOfInput();
    // A leading zero ends the integer part, so in 01 the 1 is left over and the caller refuses it.
    if (in_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return Fail("invalid number");
    }
    if (!AtEnd() && in_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (AtEnd()) return EndOfInput();
      if (!Digits()) return Fail("invalid number: no digit after the decimal point");
    }
    if (!AtEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (!AtEnd() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (AtEnd()) return EndOfInput();
      if (!Digits()) return Fail("invalid number: no digit in the exponent");
    }
    // pos_ is already past the number, so only the output is still owed.
    out_ += StandInFor(in_.substr(start, pos_ - start), integer);
    return true;
  }

  // The number itself when simdjson can hold it, else its stand-in.
  static std::string_view StandInFor(std::string_view number, bool integer) {
    const char* first = number.data();
    const char* last = first + number.size();
    if (integer) {
      int64_t signed_value;
      if (std::from_chars(first, last, signed_value).ec == std::errc()) return number;
      uint64_t unsigned_value;
      if (std::from_chars(first, last, unsigned_value).ec == std::errc()) return number;
      return kIntegerStandIn;
    }
    double value;
    // 1e400 is out of range for a double and becomes 0e0.
    if (std::from_chars(first, last, value).ec == std::errc()) return number;
    return kFractionStandIn;
  }

  // A view, not a copy: the text must outlive the walker.
  std::string_view in_;
  size_t pos_ = 0;
  std::string out_;
  std::optional<Status> fault_;
};

}  // namespace

// A Walker serves one text, since Run() moves its output or fault out; hence a temporary for each
// call.
Result<std::string> RepairJson(std::string_view text) { return Walker(text).Run(); }

}  // namespace riskd::connector
