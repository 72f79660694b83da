// The configuration store: the loaded configuration file, answering text
// lookups by key.
//
//   Result<ConfigStore> store = ConfigStore::Parse("Kafka_Port: 9093\n");
//   store.value().Text("kafka_port");   // "9093"
//
// Keys are lower-cased at every depth when the file is parsed and lookups
// lower-case their key, so letter case never matters. A key with full stops
// also addresses nested mappings ("a.b" is b inside a). When two keys of one
// mapping differ only in case, the later one wins.
//
// Thread safety: immutable after Parse; any number of threads may call Text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/status/status.h"

namespace riskd::config {

class ConfigStore {
 public:
  // Parses one YAML document whose top level is a mapping; an empty document
  // (or one of comments only) is an empty mapping. The error text is the YAML
  // reader's, naming the line of the problem. Documents past a bound are
  // refused with a text naming it: "too many nodes (limit 100000)" (each
  // use of an alias counting as a copy of what it names), "nesting too deep
  // (...)", "nesting deeper than 2000 levels once aliases are expanded".
  static Result<ConfigStore> Parse(std::string_view yaml);

  ConfigStore() = default;

  // The value of `key` as text (see ScalarText); empty text when the key is
  // absent, null, or names a sequence or a mapping.
  std::string Text(std::string_view key) const;

  // Ok when `key` is absent, null or one value; otherwise an error naming
  // the key and what it holds: "database_url: expected a single value,
  // found a list" (or "found a mapping"). For keys that take one value,
  // which Text would otherwise read as absent.
  Status CheckSingleValue(std::string_view key) const;

  // The values of a key that takes a list: a sequence of single values, or
  // one value counting as a list of one; empty when the key is absent or
  // null. An entry that is itself a list or a mapping, or a mapping in
  // place of the list, is an error naming the key: "http_client_names:
  // expected a value or a list of values, found a mapping".
  Result<std::vector<std::string>> List(std::string_view key) const;

  // The keys of the top-level mapping, lower-cased, in sorted order.
  std::vector<std::string> Keys() const;

  // Everything a value of the file is, once read.
  struct Value {
    enum class Kind { kNull, kScalar, kSequence, kMapping };
    Kind kind = Kind::kNull;
    std::string text;                                   // scalars only
    // Sequences only: the text of each entry, in order, while every entry
    // is a scalar or null; `nested` once one is not.
    std::vector<std::string> items;
    bool nested = false;
    std::map<std::string, Value, std::less<>> entries;  // mappings only
  };

 private:
  explicit ConfigStore(Value root) : root_(std::move(root)) {}

  Value root_;
};

}  // namespace riskd::config
