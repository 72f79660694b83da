#include "internal/config/config_store.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <vector>

#include "internal/config/ascii_lower.h"
#include "internal/config/yaml_scalar.h"

namespace riskd::config {
namespace {

using Value = ConfigStore::Value;

// yaml-cpp bounds the nesting it parses (500 levels of its parser, a flow
// collection counting as two), but an alias can name a mapping inside
// itself ("a: &a {b: *a}") or fan one out into exponentially many copies.
// Copying is bounded in depth and in size, so such a file is refused instead
// of overflowing the stack or filling memory; so is a plain file of too many
// keys, which no alias is needed for.
constexpr int kMaxParsedDepth = 500;  // yaml-cpp's own, named in our text
constexpr int kMaxDepth = 2000;
constexpr size_t kMaxValues = 100000;

// REQUIRES: `budget` counts the values still allowed. Throws
// YAML::ParserException when a bound is passed.
Value Convert(const YAML::Node& node, int depth, size_t& budget) {
  if (depth > kMaxDepth) {
    throw YAML::ParserException(node.Mark(), "nesting deeper than " + std::to_string(kMaxDepth) +
                                                 " levels once aliases are expanded");
  }
  if (budget == 0) {
    throw YAML::ParserException(node.Mark(),
                                "too many nodes (limit " + std::to_string(kMaxValues) + ")");
  }
  --budget;
  Value value;
  if (node.IsScalar()) {
    value.kind = Value::Kind::kScalar;
    value.text = ScalarText(node.Tag(), node.Scalar());
  } else if (node.IsSequence()) {
    value.kind = Value::Kind::kSequence;
    for (const auto& entry : node) {
      const Value item = Convert(entry, depth + 1, budget);
      if (item.kind == Value::Kind::kScalar || item.kind == Value::Kind::kNull) {
        value.items.push_back(item.text);
      } else {
        value.nested = true;
      }
    }
  } else if (node.IsMap()) {
    value.kind = Value::Kind::kMapping;
    for (const auto& entry : node) {
      // Only scalar keys can be named by a text lookup.
      if (!entry.first.IsScalar()) continue;
      value.entries.insert_or_assign(AsciiLower(entry.first.Scalar()),
                                     Convert(entry.second, depth + 1, budget));
    }
  }
  // Null and sequences read as empty text.
  return value;
}

std::vector<std::string_view> SplitPath(std::string_view key) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Looks `key` up in `mapping`, where a key may itself hold full stops: the
// longest run of leading path parts that names an entry is taken first.
const Value* Find(const Value& mapping, std::string_view key) {
  if (const auto it = mapping.entries.find(key); it != mapping.entries.end()) return &it->second;
  const std::vector<std::string_view> parts = SplitPath(key);
  for (size_t count = parts.size() - 1; count > 0; --count) {
    const size_t prefix_size = static_cast<size_t>(parts[count].data() - key.data()) - 1;
    const auto it = mapping.entries.find(key.substr(0, prefix_size));
    if (it == mapping.entries.end() || it->second.entries.empty()) continue;
    if (const Value* found = Find(it->second, key.substr(prefix_size + 1))) return found;
  }
  return nullptr;
}

}  // namespace

Result<ConfigStore> ConfigStore::Parse(std::string_view yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::DeepRecursion& e) {
    // Its own text is only "bad file".
    return Status::Error(
        YAML::ParserException(e.mark, "nesting too deep (the YAML reader stops at " +
                                          std::to_string(kMaxParsedDepth) +
                                          " levels, a flow collection counting as two)")
            .what());
  } catch (const YAML::Exception& e) {
    return Status::Error(e.what());
  }
  if (!root.IsNull() && !root.IsMap()) {
    return Status::Error(
        YAML::ParserException(root.Mark(), "the top level is not a mapping").what());
  }
  try {
    size_t budget = kMaxValues;
    return ConfigStore(Convert(root, 0, budget));
  } catch (const YAML::Exception& e) {
    return Status::Error(e.what());
  }
}

std::string ConfigStore::Text(std::string_view key) const {
  const Value* value = Find(root_, AsciiLower(key));
  return value ? value->text : std::string();
}

Status ConfigStore::CheckSingleValue(std::string_view key) const {
  const Value* value = Find(root_, AsciiLower(key));
  if (value == nullptr) return Status();
  switch (value->kind) {
    case Value::Kind::kSequence:
      return Status::Error(std::string(key) + ": expected a single value, found a list");
    case Value::Kind::kMapping:
      return Status::Error(std::string(key) + ": expected a single value, found a mapping");
    case Value::Kind::kNull:
    case Value::Kind::kScalar:
      break;
  }
  return Status();
}

std::vector<std::string> ConfigStore::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(root_.entries.size());
  for (const auto& [key, value] : root_.entries) keys.push_back(key);
  return keys;
}

Result<std::vector<std::string>> ConfigStore::List(std::string_view key) const {
  const Value* value = Find(root_, AsciiLower(key));
  if (value == nullptr) return std::vector<std::string>();
  const std::string expected = std::string(key) + ": expected a value or a list of values, found ";
  switch (value->kind) {
    case Value::Kind::kNull:
      return std::vector<std::string>();
    case Value::Kind::kScalar:
      return std::vector<std::string>{value->text};
    case Value::Kind::kMapping:
      return Status::Error(expected + "a mapping");
    case Value::Kind::kSequence:
      break;
  }
  if (value->nested) return Status::Error(expected + "a list or a mapping in the list");
  return value->items;
}

}  // namespace riskd::config
