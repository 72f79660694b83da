#include "internal/config/yaml_scalar.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace riskd::config {
namespace {

constexpr std::string_view kTrueWords[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                           "True", "TRUE", "on",  "On",  "ON"};
constexpr std::string_view kFalseWords[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                            "False", "FALSE", "off", "Off", "OFF"};
constexpr std::string_view kNullWords[] = {"", "~", "null", "Null", "NULL"};

struct SpecialFloat {
  std::string_view word;
  std::string_view text;
};
// The texts are how the service has always written these values.
constexpr SpecialFloat kSpecialFloats[] = {
    {".inf", "+Inf"},  {".Inf", "+Inf"},  {".INF", "+Inf"},  {"+.inf", "+Inf"},
    {"+.Inf", "+Inf"}, {"+.INF", "+Inf"}, {"-.inf", "-Inf"}, {"-.Inf", "-Inf"},
    {"-.INF", "-Inf"}, {".nan", "NaN"},   {".NaN", "NaN"},   {".NAN", "NaN"},
};

// Explicit tags that name a type the plain rules can produce.
constexpr std::string_view kResolvedTags[] = {
    "tag:yaml.org,2002:int", "tag:yaml.org,2002:float", "tag:yaml.org,2002:bool",
    "tag:yaml.org,2002:null"};

template <size_t N>
bool IsOneOf(const std::string_view (&words)[N], std::string_view text) {
  return std::find(std::begin(words), std::end(words), text) != std::end(words);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// `digits` in `base` as decimal text, without a limit on the size.
std::string ToDecimal(std::string_view digits, int base) {
  std::vector<int> decimal{0};  // least significant digit first
  for (char c : digits) {
    int carry = DigitValue(c);
    for (int& d : decimal) {
      const int v = d * base + carry;
      d = v % 10;
      carry = v / 10;
    }
    for (; carry > 0; carry /= 10) decimal.push_back(carry % 10);
  }
  while (decimal.size() > 1 && decimal.back() == 0) decimal.pop_back();
  std::string text;
  for (auto it = decimal.rbegin(); it != decimal.rend(); ++it) text += static_cast<char>('0' + *it);
  return text;
}

// REQUIRES: `text` holds no underscores.
std::optional<std::string> ResolveInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (DigitValue(c) >= base) return std::nullopt;
  }
  std::string decimal = ToDecimal(text, base);
  if (negative && decimal != "0") decimal.insert(0, 1, '-');
  return decimal;
}

size_t CountDigits(std::string_view text, size_t pos) {
  size_t n = 0;
  while (pos + n < text.size() && IsDigit(text[pos + n])) ++n;
  return n;
}

// Sign, then digits with a decimal point and/or an exponent: 1.5, .5, 2.,
// 1e3, -1.5E-3. REQUIRES: `text` holds no underscores.
bool IsFloatShape(std::string_view text) {
  size_t pos = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  const size_t whole = CountDigits(text, pos);
  pos += whole;
  bool point = false;
  size_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    point = true;
    fraction = CountDigits(text, pos + 1);
    pos += 1 + fraction;
  }
  if (whole == 0 && fraction == 0) return false;
  bool exponent = false;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const size_t digits = CountDigits(text, pos);
    if (digits == 0) return false;
    pos += digits;
    exponent = true;
  }
  return pos == text.size() && (point || exponent);
}

// REQUIRES: `text` holds no underscores.
std::optional<std::string> ResolveFloat(std::string_view text) {
  if (!IsFloatShape(text)) return std::nullopt;
  if (text[0] == '+') text.remove_prefix(1);  // from_chars takes no plus sign
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Fixed notation of the smallest subnormal needs about 330 characters.
  char buffer[512];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, written.ptr);
}

bool MayBeNumber(char first) { return IsDigit(first) || first == '+' || first == '-' || first == '.'; }

}  // namespace

std::string ResolvePlainScalar(std::string_view text) {
  if (IsOneOf(kNullWords, text)) return "";
  if (IsOneOf(kTrueWords, text)) return "true";
  if (IsOneOf(kFalseWords, text)) return "false";
  for (const SpecialFloat& special : kSpecialFloats) {
    if (special.word == text) return std::string(special.text);
  }
  if (!MayBeNumber(text[0])) return std::string(text);

  std::string plain(text);
  std::erase(plain, '_');
  if (std::optional<std::string> integer = ResolveInteger(plain)) return *integer;
  if (std::optional<std::string> real = ResolveFloat(plain)) return *real;
  return std::string(text);
}

std::string ScalarText(std::string_view tag, std::string_view text) {
  if (tag == "?" || IsOneOf(kResolvedTags, tag)) return ResolvePlainScalar(text);
  return std::string(text);
}

}  // namespace riskd::config
