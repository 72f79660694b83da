#include "internal/connector/message_decoder.h"

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/connector/json_repair.h"
#include "internal/json/utf8.h"

namespace riskd::connector {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

enum class Field { kNone, kUserID, kRiskLevel, kTimestamp };

// Simple case folding onto the lower-case ASCII of our key names: besides
// A-Z, only U+017F (long s) and U+212A (Kelvin sign) fold to ASCII letters.
char32_t FoldToAscii(char32_t rune) {
  if (rune >= U'A' && rune <= U'Z') return rune - U'A' + U'a';
  if (rune == U'\u017F') return U's';
  if (rune == U'\u212A') return U'k';
  return rune;
}

// REQUIRES: name is lower-case ASCII.
bool KeyMatches(std::string_view key, std::string_view name) {
  size_t pos = 0;
  for (const char want : name) {
    if (pos >= key.size()) return false;
    // Keys are nearly always ASCII, which needs no decoding.
    if (const auto byte = static_cast<unsigned char>(key[pos]); byte < 0x80) {
      if (FoldToAscii(byte) != static_cast<char32_t>(want)) return false;
      ++pos;
      continue;
    }
    const json::DecodedRune rune = json::DecodeRune(key, pos);
    if (FoldToAscii(rune.rune) != static_cast<char32_t>(want)) return false;
    pos += rune.width;
  }
  return pos == key.size();
}

Field FieldOf(std::string_view key) {
  if (KeyMatches(key, "user_id")) return Field::kUserID;
  if (KeyMatches(key, "risk_level")) return Field::kRiskLevel;
  if (KeyMatches(key, "timestamp")) return Field::kTimestamp;
  return Field::kNone;
}

const char* KindOf(const element& value) {
  switch (value.type()) {
    case element_type::ARRAY:
      return "an array";
    case element_type::OBJECT:
      return "an object";
    case element_type::STRING:
      return "a string";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return "a number";
    case element_type::BOOL:
      return "a boolean";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "an unknown value";
}

Status WrongValue(std::string_view key, std::string_view wanted, std::string_view found) {
  return Status::Error("value of \"" + std::string(key) + "\" must be " + std::string(wanted) +
                       ", found " + std::string(found));
}

Status SetText(std::string_view key, const element& value, std::string& field) {
  if (value.is_null()) return Status();
  if (!value.is_string()) return WrongValue(key, "a string or null", KindOf(value));
  field = std::string_view(value.get_string().value_unsafe());
  return Status();
}

Status SetLevel(std::string_view key, const element& value, int64_t& field) {
  constexpr std::string_view kWanted = "an integer in the signed 64-bit range";
  switch (value.type()) {
    case element_type::NULL_VALUE:
      return Status();
    case element_type::INT64:
      field = value.get_int64().value_unsafe();
      return Status();
    case element_type::UINT64:
      return WrongValue(key, kWanted, "an integer out of that range");
    case element_type::DOUBLE:
      return WrongValue(key, kWanted, "a number with a fraction or an exponent");
    default:
      return WrongValue(key, kWanted, KindOf(value));
  }
}

Result<structs::Message> FromElement(const element& root) {
  structs::Message message;
  if (root.is_null()) return message;
  if (!root.is_object()) {
    return Status::Error(std::string("the JSON value is ") + KindOf(root) + ", not an object");
  }
  const simdjson::dom::object object = root.get_object().value_unsafe();
  for (const simdjson::dom::key_value_pair member : object) {
    Status set;
    switch (FieldOf(member.key)) {
      case Field::kUserID:
        set = SetText(member.key, member.value, message.UserID);
        break;
      case Field::kRiskLevel:
        set = SetLevel(member.key, member.value, message.RiskLevel);
        break;
      case Field::kTimestamp:
        set = SetText(member.key, member.value, message.Timestamp);
        break;
      case Field::kNone:
        break;
    }
    if (!set.ok()) return set;
  }
  return message;
}

// The plain form nearly every event has: an object of members whose keys
// and texts are printable ASCII without escapes and whose values are such
// texts, integers of at most 18 digits, or null. Read in one pass with no
// parser, a tenth of the parser's instructions for an event of a hundred
// bytes. Anything else (escapes, other bytes, other values or nesting, a
// field given a value of the wrong kind, a fault anywhere) answers false,
// and the whole JSON path decodes it as ever; so this pass never accepts
// what that path refuses, nor reads a value differently.
class PlainEvent {
 public:
  explicit PlainEvent(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool Decode(structs::Message& message) {
    SkipSpace();
    if (!Take('{')) return false;
    SkipSpace();
    if (Take('}')) return AtEnd();
    for (;;) {
      std::string_view key;
      if (!Text(key)) return false;
      SkipSpace();
      if (!Take(':')) return false;
      SkipSpace();
      if (!Member(FieldOfPlain(key), message)) return false;
      SkipSpace();
      if (Take('}')) return AtEnd();
      if (!Take(',')) return false;
      SkipSpace();
    }
  }

 private:
  bool Member(Field field, structs::Message& message) {
    if (at_ == end_) return false;
    if (*at_ == 'n') return Null();
    if (*at_ == '"') {
      std::string_view text;
      if (!Text(text)) return false;
      if (field == Field::kUserID) message.UserID = text;
      if (field == Field::kTimestamp) message.Timestamp = text;
      return field != Field::kRiskLevel;
    }
    int64_t level = 0;
    if (!Integer(level)) return false;
    if (field == Field::kRiskLevel) message.RiskLevel = level;
    return field == Field::kRiskLevel || field == Field::kNone;
  }

  bool Text(std::string_view& text) {
    if (!Take('"')) return false;
    const char* const start = at_;
    const void* const quote = std::memchr(start, '"', static_cast<size_t>(end_ - start));
    if (quote == nullptr) return false;
    at_ = static_cast<const char*>(quote);
    text = std::string_view(start, static_cast<size_t>(at_ - start));
    ++at_;
    // One pass without early exits, which the compiler can widen: any byte
    // outside printable ASCII, or a backslash, leaves the text to the parser.
    unsigned char odd = 0;
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      odd |= static_cast<unsigned char>(static_cast<unsigned char>(byte - 0x20) >= 0x60) |
             static_cast<unsigned char>(byte == '\\');
    }
    return odd == 0;
  }

  // The three names as they are nearly always written, else folded.
  static Field FieldOfPlain(std::string_view key) {
    if (key == "user_id") return Field::kUserID;
    if (key == "risk_level") return Field::kRiskLevel;
    if (key == "timestamp") return Field::kTimestamp;
    return FieldOf(key);
  }

  // -0 and numbers of 19 digits or more are left to the parser.
  static constexpr std::ptrdiff_t kMaxDigits = 18;
  bool Integer(int64_t& value) {
    const bool negative = Take('-');
    const char* const start = at_;
    int64_t magnitude = 0;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
      if (at_ - start < kMaxDigits) magnitude = magnitude * 10 + (*at_ - '0');
      ++at_;
    }
    const auto digits = at_ - start;
    if (digits == 0 || digits > kMaxDigits || (*start == '0' && (digits > 1 || negative))) {
      return false;
    }
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
    value = negative ? -magnitude : magnitude;
    return true;
  }

  bool Null() {
    if (end_ - at_ < 4 || std::string_view(at_, 4) != "null") return false;
    at_ += 4;
    return true;
  }

  bool Take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  void SkipSpace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  bool AtEnd() {
    SkipSpace();
    return at_ == end_;
  }

  const char* at_;
  const char* const end_;
};

}  // namespace

Result<structs::Message> DecodeMessage(std::string_view value) {
  if (structs::Message message; PlainEvent(value).Decode(message)) return message;
  return DecodeMessageInFull(value);
}

Result<structs::Message> DecodeMessageInFull(std::string_view value) {
  thread_local simdjson::dom::parser parser;
  element root;
  if (!value.empty() && parser.parse(value.data(), value.size()).get(root) == simdjson::SUCCESS) {
    return FromElement(root);
  }
  // Rare: find the fault, or mend what simdjson cannot take, and try again.
  Result<std::string> repaired = RepairJson(value);
  if (!repaired.ok()) return repaired.status();
  const simdjson::error_code again = parser.parse(repaired.value()).get(root);
  if (again != simdjson::SUCCESS) {
    return Status::Error(std::string("invalid JSON: ") + simdjson::error_message(again));
  }
  return FromElement(root);
}

}  // namespace riskd::connector
