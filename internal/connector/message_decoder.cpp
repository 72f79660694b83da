#include "internal/connector/message_decoder.h"

#include <simdjson.h>

#include <cstdint>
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

}  // namespace

Result<structs::Message> DecodeMessage(std::string_view value) {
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
