/*
 * Parses the whole text into a tree of Value nodes, then reads the message fields off the members
 * of the top-level object. Parser is a recursive descent over one cursor, pos_: a parsing method
 * starts at the cursor and leaves it just past what it accepted. A nullopt or false passes
 * straight up and refuses the whole text, so a syntax error inside an ignored member still counts.
 * Malformed UTF-8 and lone surrogates are no errors; they become U+FFFD while strings are decoded,
 * which lets the key comparison assume valid UTF-8.
 */
#include "fuzz/reference_message_decoder.h"

#include <memory>
#include <utility>
#include <vector>

namespace riskd::fuzz {
namespace {

// Declared ahead because Value and Member contain each other; std::vector accepts an incomplete
// element type as long as it is completed before the vector is used.
struct Member;

// A parsed JSON value. Numbers keep their literal; strings are decoded.
struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  // ParseValue returns a fresh Value for "null" and relies on this default.
  Kind kind = Kind::kNull;
  std::string text;  // number literal or decoded string
  // In document order with duplicates kept, since the mapping onto fields depends on both.
  std::vector<Member> members;
  std::vector<Value> elements;
};

struct Member {
  std::string key;
  Value value;
};

// Expects a code point of at most U+10FFFF that is no surrogate, which RawCharacter and Escaped
// both guarantee. For example, U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// Good for one Document call, as the cursor is not rewound. It borrows the text, which must
// outlive it.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  std::optional<Value> Document() {
    SkipSpace();
    std::optional<Value> value = ParseValue(1);
    if (!value) return std::nullopt;
    SkipSpace();
    // Anything but white space after the value refuses the text, so "{}{}" fails here.
    if (pos_ != in_.size()) return std::nullopt;
    return value;
  }

 private:
  bool More() const { return pos_ < in_.size(); }
  // Needs More() to hold. The cast keeps bytes from 0x80 up positive, so the range comparisons on
  // them work where char is signed.
  unsigned char Peek() const { return static_cast<unsigned char>(in_[pos_]); }

  void SkipSpace() {
    while (More() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++pos_;
  }

  bool Consume(std::string_view word) {
    // substr stops at the end of the text, so a cut-off word such as "tru" merely compares
    // unequal. The cursor moves only on a match.
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // The outermost value has depth 1 and each container adds one. Only containers are checked,
  // before recursing, so 1024 nested arrays pass, with scalars in the innermost, and the 1025th is
  // refused.
  std::optional<Value> ParseValue(int depth) {
    SkipSpace();
    if (!More()) return std::nullopt;
    Value value;
    switch (Peek()) {
      case '{':
        if (depth > kReferenceMaxDepth) return std::nullopt;
        return ParseObject(depth);
      case '[':
        if (depth > kReferenceMaxDepth) return std::nullopt;
        return ParseArray(depth);
      case '"': {
        value.kind = Value::Kind::kString;
        if (!ParseString(value.text)) return std::nullopt;
        return value;
      }
      case 't':
      case 'f':
        value.kind = Value::Kind::kBool;
        if (!Consume("true") && !Consume("false")) return std::nullopt;
        return value;
      case 'n':
        // What follows the word is left to the caller: in "nullx" the x is neither a separator, a
        // closing bracket nor the end.
        if (!Consume("null")) return std::nullopt;
        return value;
      // Any other first byte lands here, including a stray ']' or '}', and ParseNumber refuses it
      // unless it is a digit or a minus sign.
      default:
        value.kind = Value::Kind::kNumber;
        if (!ParseNumber(value.text)) return std::nullopt;
        return value;
    }
  }

  std::optional<Value> ParseObject(int depth) {
    Value object;
    object.kind = Value::Kind::kObject;
    ++pos_;
    SkipSpace();
    // The empty object is accepted only here. Inside the loop a key must follow each comma, so
    // {"a":1,} is refused.
    if (More() && Peek() == '}') {
      ++pos_;
      return object;
    }
    for (;;) {
      SkipSpace();
      std::string key;
      if (!More() || Peek() != '"' || !ParseString(key)) return std::nullopt;
      SkipSpace();
      if (!More() || Peek() != ':') return std::nullopt;
      ++pos_;
      std::optional<Value> member = ParseValue(depth + 1);
      if (!member) return std::nullopt;
      object.members.push_back(Member{std::move(key), std::move(*member)});
      SkipSpace();
      if (!More()) return std::nullopt;
      if (Peek() == '}') {
        ++pos_;
        return object;
      }
      if (Peek() != ',') return std::nullopt;
      ++pos_;
    }
  }

  std::optional<Value> ParseArray(int depth) {
    Value array;
    array.kind = Value::Kind::kArray;
    ++pos_;
    SkipSpace();
    if (More() && Peek() == ']') {
      ++pos_;
      return array;
    }
    for (;;) {
      // After a comma ParseValue must find a value, so "[1,]" fails on the closing bracket.
      std::optional<Value> element = ParseValue(depth + 1);
      if (!element) return std::nullopt;
      array.elements.push_back(std::move(*element));
      SkipSpace();
      if (!More()) return std::nullopt;
      if (Peek() == ']') {
        ++pos_;
        return array;
      }
      if (Peek() != ',') return std::nullopt;
      ++pos_;
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool ParseNumber(std::string& literal) {
    const size_t start = pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (More() && Peek() >= '0' && Peek() <= '9') ++pos_;
      return pos_ - from;
    };
    if (More() && Peek() == '-') ++pos_;
    // A leading zero ends the integer part. In "01" the 1 stays unread and the caller refuses it.
    if (More() && Peek() == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return false;
    }
    if (More() && Peek() == '.') {
      ++pos_;
      if (digits() == 0) return false;
    }
    if (More() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (More() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (digits() == 0) return false;
    }
    // Keeps the literal as written, because Int64Literal must still tell 1 from 1.0 and 1e0.
    literal = std::string(in_.substr(start, pos_ - start));
    return true;
  }

  // Four hex digits at pos_ (consumed), or nullopt.
  std::optional<uint32_t> Hex4() {
    // On a bad digit the cursor stays past it; ParseString then gives up, and Escaped restores its
    // own mark.
    if (pos_ + 4 > in_.size()) return std::nullopt;
    uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = in_[pos_++];
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      unit = unit * 16 + digit;
    }
    return unit;
  }

  // One raw UTF-8 character at pos_, or U+FFFD for its first byte alone when
  // it is not a valid, shortest, non-surrogate encoding of at most U+10FFFF.
  uint32_t RawCharacter() {
    // Called only for bytes from 0x80 up. The lead byte sets the width, its payload bits and the
    // least code point that needs that width; stray continuation bytes and leads from 0xF8 up take
    // the last branch.
    const unsigned char lead = Peek();
    size_t width;
    uint32_t cp;
    uint32_t least;
    if (lead >= 0xC0 && lead < 0xE0) {
      width = 2, cp = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      width = 3, cp = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF8) {
      width = 4, cp = lead & 0x07, least = 0x10000;
    } else {
      ++pos_;
      return kReplacement;
    }
    if (pos_ + width > in_.size()) {
      ++pos_;
      return kReplacement;
    }
    for (size_t i = 1; i < width; ++i) {
      const auto next = static_cast<unsigned char>(in_[pos_ + i]);
      // Only the lead is skipped on a mismatch, so a quote after a truncated sequence still closes
      // the string.
      if ((next & 0xC0) != 0x80) {
        ++pos_;
        return kReplacement;
      }
      cp = cp << 6 | (next & 0x3F);
    }
    // C0 AF decodes to 0x2F, below the least 0x80 for two bytes, so C0 becomes U+FFFD and AF, then
    // read alone, another.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      ++pos_;
      return kReplacement;
    }
    pos_ += width;
    return cp;
  }

  // Starts on the opening quote and appends to out, which callers pass empty.
  bool ParseString(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (!More()) return false;
      const unsigned char c = Peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Control characters must be escaped in JSON; 0x7F is not among them and passes.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        AppendUtf8(out, RawCharacter());
        continue;
      }
      ++pos_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (!More()) return false;
      const char e = in_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          const std::optional<uint32_t> unit = Hex4();
          if (!unit) return false;
          AppendUtf8(out, Escaped(*unit));
          break;
        }
        default:
          return false;
      }
    }
  }

  // The character of a \u escape whose unit is given: a high surrogate
  // followed by a \u low surrogate is a pair; any other surrogate is U+FFFD.
  uint32_t Escaped(uint32_t unit) {
    if (unit < 0xD800 || unit > 0xDFFF) return unit;
    if (unit <= 0xDBFF && in_.substr(pos_, 2) == "\\u") {
      const size_t mark = pos_;
      pos_ += 2;
      const std::optional<uint32_t> low = Hex4();
      // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        return 0x10000 + ((unit - 0xD800) << 10) + (*low - 0xDC00);
      }
      pos_ = mark;  // the next escape stands on its own
    }
    return kReplacement;
  }

  std::string_view in_;
  // Never passes in_.size(), which the substr calls depend on to not throw.
  size_t pos_ = 0;
};

// Decodes one character of valid UTF-8 (the parser's output always is).
uint32_t NextCharacter(std::string_view text, size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // The shift leaves the payload bits of the lead: 0x1F for width 2, 0x0F for 3 and 0x07 for 4.
  uint32_t cp = width == 1 ? lead : lead & (0x7F >> width);
  for (size_t i = 1; i < width; ++i)
    cp = cp << 6 | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  pos += width;
  return cp;
}

// Case-insensitive as simple Unicode case folding has it: besides the
// upper-case ASCII letter, only the long s (U+017F) folds onto "s" and the
// Kelvin sign (U+212A) onto "k".
bool SameKey(std::string_view key, std::string_view name) {
  // Walks both strings one character at a time; name must be lower-case ASCII, while key may use
  // several bytes for one character.
  size_t pos = 0;
  for (const char want : name) {
    if (pos == key.size()) return false;
    const uint32_t got = NextCharacter(key, pos);
    // Without this guard '_' would also match '?', which lies 32 below it just as upper-case
    // letters lie below lower-case ones.
    const bool letter = want >= 'a' && want <= 'z';
    const bool same = got == static_cast<uint32_t>(want) ||
                      (letter && got == static_cast<uint32_t>(want - 'a' + 'A')) ||
                      (want == 's' && got == 0x17F) || (want == 'k' && got == 0x212A);
    if (!same) return false;
  }
  // Refuses a key that merely starts with the name, such as "user_ids".
  return pos == key.size();
}

// An integer literal (no fraction, no exponent) within int64.
std::optional<int64_t> Int64Literal(const std::string& literal) {
  if (literal.find_first_of(".eE") != std::string::npos) return std::nullopt;
  // ParseNumber never yields an empty literal, so the first character exists.
  const bool negative = literal[0] == '-';
  __int128 value = 0;
  for (size_t i = negative ? 1 : 0; i < literal.size(); ++i) {
    value = value * 10 + (literal[i] - '0');
    // Stopping past 2^63 keeps a literal of any length from overflowing the 128 bits. 2^63 itself
    // must pass, as it is the magnitude of INT64_MIN; without a minus sign the range check below
    // refuses it.
    if (value > (static_cast<__int128>(1) << 63)) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT64_MAX || value < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(value);
}

}  // namespace

std::optional<ReferenceMessage> ReferenceDecodeMessage(std::string_view text) {
  std::optional<Value> root = Parser(text).Document();
  if (!root) return std::nullopt;
  ReferenceMessage message;
  // A bare null is accepted and leaves all fields at their defaults, as {} does.
  if (root->kind == Value::Kind::kNull) return message;
  if (root->kind != Value::Kind::kObject) return std::nullopt;
  for (const auto& [key, value] : root->members) {
    // A null leaves the field as it stands: {"risk_level":5,"risk_level":null} keeps 5.
    if (value.kind == Value::Kind::kNull) {
      if (SameKey(key, "user_id") || SameKey(key, "risk_level") || SameKey(key, "timestamp"))
        continue;
    }
    // Later duplicates overwrite earlier ones, whatever their letter case:
    // {"user_id":"a","USER_ID":"b"} gives "b". A wrong type refuses the message even if a later
    // duplicate would fit. Unknown keys match no branch and are ignored.
    if (SameKey(key, "user_id") || SameKey(key, "timestamp")) {
      if (value.kind != Value::Kind::kString) return std::nullopt;
      (SameKey(key, "user_id") ? message.user_id : message.timestamp) = value.text;
    } else if (SameKey(key, "risk_level")) {
      if (value.kind != Value::Kind::kNumber) return std::nullopt;
      const std::optional<int64_t> level = Int64Literal(value.text);
      if (!level) return std::nullopt;
      message.risk_level = *level;
    }
  }
  return message;
}

}  // namespace riskd::fuzz
