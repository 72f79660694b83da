// The configuration file's scalar resolution on arbitrary texts, against a
// restatement of the YAML 1.1 table with regular expressions; and whole
// documents through ConfigStore::Parse, which must answer or refuse but
// never crash.
//
// Input: the first byte picks a yaml-cpp tag for the scalar in the rest, or
// (the fifth choice) takes the rest as a whole configuration file.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "internal/config/config_store.h"
#include "internal/config/yaml_scalar.h"

namespace {

[[noreturn]] void Fail(std::string_view text, const std::string& got, const std::string& want) {
  std::fprintf(stderr, "scalar fault on \"%.*s\"\n  service:   %s\n  reference: %s\n",
               static_cast<int>(text.size()), text.data(), got.c_str(), want.c_str());
  std::abort();
}

bool OneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (const std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

// Digits of `digits` in `base` as an exact value, or nullopt when it needs
// more than 126 bits.
std::optional<unsigned __int128> Exact(const std::string& digits, int base) {
  unsigned __int128 value = 0;
  for (const char c : digits) {
    const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (value >> 120) return std::nullopt;
    value = value * base + d;
  }
  return value;
}

std::string Decimal(unsigned __int128 value) {
  std::string text;
  do {
    text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return text;
}

// What a plain scalar reads as; for an integer too large to compute here,
// the shape its text must have.
struct Expected {
  std::string text;
  bool big_integer = false;
  bool negative = false;
  bool is_float = false;
  double float_value = 0;
};

Expected ReferencePlain(std::string_view text) {
  if (OneOf(text, {"", "~", "null", "Null", "NULL"})) return {""};
  if (OneOf(text, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    return {"true"};
  }
  if (OneOf(text, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    return {"false"};
  }
  if (OneOf(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return {"+Inf"};
  if (OneOf(text, {"-.inf", "-.Inf", "-.INF"})) return {"-Inf"};
  if (OneOf(text, {".nan", ".NaN", ".NAN"})) return {"NaN"};
  // Numbers start with a digit, a sign or a point; the underscores that
  // may follow are ignored.
  if (std::string_view("0123456789+-.").find(text[0]) == std::string_view::npos) {
    return {std::string(text)};
  }
  std::string plain;
  for (const char c : text) {
    if (c != '_') plain += c;
  }
  static const std::regex kInteger(
      R"(([-+]?)(?:0[xX]([0-9a-fA-F]+)|0[bB]([01]+)|0([0-7]+)|([0-9]+)))");
  static const std::regex kFloat(R"([-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?)");
  std::smatch m;
  if (std::regex_match(plain, m, kInteger) &&
      (m[5].matched ? m[5].str() == "0" || m[5].str()[0] != '0' : true)) {
    const int group = m[2].matched ? 2 : m[3].matched ? 3 : m[4].matched ? 4 : 5;
    const int base = group == 2 ? 16 : group == 3 ? 2 : group == 4 ? 8 : 10;
    Expected expected;
    const std::optional<unsigned __int128> value = Exact(m[group].str(), base);
    expected.negative = m[1].str() == "-" && (!value || *value != 0);
    if (!value) {
      expected.big_integer = true;
    } else {
      expected.text = (expected.negative ? "-" : "") + Decimal(*value);
    }
    return expected;
  }
  if (std::regex_match(plain, kFloat) && plain.find_first_of(".eE") != std::string::npos) {
    errno = 0;
    const double value = std::strtod(plain.c_str(), nullptr);
    // Beyond the range of a double, or a non-zero number that underflows
    // to zero: kept as written.
    if (std::isinf(value) || (value == 0 && errno == ERANGE)) return {std::string(text)};
    Expected expected;
    expected.is_float = true;
    expected.float_value = value;
    return expected;
  }
  return {std::string(text)};
}

void CheckPlain(std::string_view text, const std::string& got) {
  const Expected want = ReferencePlain(text);
  if (want.big_integer) {
    static const std::regex kDecimal(R"(-?[1-9][0-9]{36,})");
    if (!std::regex_match(got, kDecimal) || (got[0] == '-') != want.negative) {
      Fail(text, got, "a decimal integer beyond 126 bits");
    }
    return;
  }
  if (!want.is_float) {
    if (got != want.text) Fail(text, got, want.text);
    return;
  }
  // A float: plain decimal digits, no exponent, that read back as the same
  // double, no longer than the shortest round-trip digits padded out.
  static const std::regex kPlainDecimal(R"(-?\d+(\.\d*[1-9])?)");
  const double back = std::strtod(got.c_str(), nullptr);
  if (!std::regex_match(got, kPlainDecimal) || back != want.float_value ||
      std::signbit(back) != std::signbit(want.float_value)) {
    Fail(text, got, "plain decimal of " + std::to_string(want.float_value));
  }
  char shortest[64];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(shortest, sizeof shortest, "%.*e", digits - 1, want.float_value);
    if (std::strtod(shortest, nullptr) == want.float_value) break;
  }
  const int exponent = std::atoi(std::strchr(shortest, 'e') + 1);
  const size_t significant = std::strchr(shortest, 'e') - shortest - (want.float_value < 0) -
                             (std::strchr(shortest, '.') ? 1 : 0);
  const size_t padded = (want.float_value < 0) +
                        (exponent >= 0 ? std::max<size_t>(significant, exponent + 1) +
                                             (significant > static_cast<size_t>(exponent) + 1)
                                       : 2 + (-exponent - 1) + significant);
  if (got.size() > padded) Fail(text, got, "at most " + std::to_string(padded) + " characters");
}

void CheckDocument(std::string_view text) {
  const riskd::Result<riskd::config::ConfigStore> store = riskd::config::ConfigStore::Parse(text);
  if (!store.ok()) return;
  for (const char* key :
       {"kafka_endpoint", "KAFKA_PORT", "ssl_key_password", "log_level", "a.b", ".", ""}) {
    (void)store.value().Text(key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0] % 5;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static constexpr std::string_view kTags[] = {"?", "tag:yaml.org,2002:int", "!",
                                               "tag:yaml.org,2002:str"};
  if (choice == 4) {
    CheckDocument(text);
    return 0;
  }
  const std::string got = riskd::config::ScalarText(kTags[choice], text);
  if (choice >= 2) {
    if (got != text) Fail(text, got, "the text as written");
    return 0;
  }
  CheckPlain(text, got);
  return 0;
}
