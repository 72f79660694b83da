// The timestamp read-back rule on arbitrary stored values: TEXT against the
// nine forms (restated here as nine regular expressions), INTEGER against
// the C library's calendar, REAL against the shortest round-trip digits
// found by trial. Rendered times must read back as the same time.
//
// Input: the first byte picks the storage class; TEXT takes the rest as
// is, INTEGER and REAL the next eight bytes.
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "internal/database/real_text.h"
#include "internal/database/stored_time.h"

namespace {

using riskd::database::CivilTime;

[[noreturn]] void Fail(const std::string& what, const std::string& got, const std::string& want) {
  std::fprintf(stderr, "read-back fault: %s\n  service:   %s\n  reference: %s\n", what.c_str(),
               got.c_str(), want.c_str());
  std::abort();
}

std::string Describe(const CivilTime& t) {
  char text[160];
  std::snprintf(text, sizeof text, "%lld-%d-%d %d:%d:%d.%09d %+d min",
                static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute, t.second,
                t.nanosecond, t.offset_minutes);
  return text;
}

bool Same(const CivilTime& a, const CivilTime& b) { return Describe(a) == Describe(b); }

bool LeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool DateAndClockExist(const CivilTime& t) {
  static const int kDays[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.month < 1 || t.month > 12 || t.day < 1) return false;
  const int days = t.month == 2 && LeapYear(t.year) ? 29 : kDays[t.month];
  return t.day <= days && t.hour <= 23 && t.minute <= 59 && t.second <= 59;
}

// The nine forms in their order. Groups: date, clock, [fraction], [sign,
// offset hours, offset minutes].
const std::regex& Form(int i) {
  static const std::regex kForms[] = {
      std::regex(
          R"((\d{4})-(\d{2})-(\d{2}) (\d{1,2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?([+-])(\d{2}):(\d{2}))"),
      std::regex(
          R"((\d{4})-(\d{2})-(\d{2})T(\d{1,2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?([+-])(\d{2}):(\d{2}))"),
      std::regex(R"((\d{4})-(\d{2})-(\d{2}) (\d{1,2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?)"),
      std::regex(R"((\d{4})-(\d{2})-(\d{2})T(\d{1,2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?)"),
      std::regex(R"((\d{4})-(\d{2})-(\d{2}) (\d{1,2}):(\d{2}):(\d{2}))"),
      std::regex(R"((\d{4})-(\d{2})-(\d{2})T(\d{1,2}):(\d{2}):(\d{2}))"),
      std::regex(R"((\d{4})-(\d{2})-(\d{2}) (\d{1,2}):(\d{2}))"),
      std::regex(R"((\d{4})-(\d{2})-(\d{2})T(\d{1,2}):(\d{2}))"),
      std::regex(R"((\d{4})-(\d{2})-(\d{2}))"),
  };
  return kForms[i];
}

int Group(const std::smatch& m, size_t i) {
  return i < m.size() && m[i].matched ? std::stoi(m[i].str()) : 0;
}

CivilTime ReferenceFromText(std::string text) {
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  if (text.size() > 40) return CivilTime{};  // longer than any form
  for (int i = 0; i < 9; ++i) {
    std::smatch m;
    if (!std::regex_match(text, m, Form(i))) continue;
    CivilTime t;
    t.year = Group(m, 1), t.month = Group(m, 2), t.day = Group(m, 3);
    t.hour = Group(m, 4), t.minute = Group(m, 5), t.second = Group(m, 6);
    if (m.size() > 7 && m[7].matched)
      t.nanosecond = std::stoi((m[7].str() + "00000000").substr(0, 9));
    if (m.size() > 8 && m[8].matched) {
      t.offset_minutes = (m[8].str() == "-" ? -1 : 1) * (Group(m, 9) * 60 + Group(m, 10));
    }
    if (DateAndClockExist(t)) return t;
  }
  return CivilTime{};
}

void CheckText(std::string_view text) {
  const CivilTime got = riskd::database::TimeFromStoredText(text);
  const CivilTime want = ReferenceFromText(std::string(text));
  if (!Same(got, want)) Fail("TEXT \"" + std::string(text) + "\"", Describe(got), Describe(want));
  // The rendered form is form 2 or 4 with a Z, so it reads back the same,
  // unless the offset (never range-checked) has more than two digits of
  // hours: +99:99 renders as +100:39.
  if (std::abs(got.offset_minutes) >= 100 * 60) return;
  const std::string rendered = riskd::database::RenderTime(got);
  const CivilTime again = riskd::database::TimeFromStoredText(rendered);
  if (!Same(again, got))
    Fail("rendered TEXT does not read back: " + rendered, Describe(again), Describe(got));
}

void CheckInteger(int64_t value) {
  const CivilTime got = riskd::database::TimeFromStoredInteger(value);
  if (!DateAndClockExist(got) || got.offset_minutes != 0 || got.nanosecond % 1000000 != 0 ||
      got.nanosecond < 0 || got.nanosecond >= 1000000000) {
    Fail("INTEGER " + std::to_string(value) + " gives no valid time", Describe(got), "");
  }
  const bool milliseconds = value > 1000000000000 || value < -1000000000000;
  const __int128 wide = value;
  const __int128 unit = milliseconds ? 1000 : 1;
  __int128 seconds = wide / unit;
  if (seconds * unit > wide) --seconds;  // floor
  const time_t since_epoch = static_cast<time_t>(seconds);
  tm calendar{};
  if (gmtime_r(&since_epoch, &calendar) == nullptr) return;  // year beyond the C library's int
  CivilTime want;
  want.year = static_cast<int64_t>(calendar.tm_year) + 1900;
  want.month = calendar.tm_mon + 1, want.day = calendar.tm_mday;
  want.hour = calendar.tm_hour, want.minute = calendar.tm_min, want.second = calendar.tm_sec;
  want.nanosecond = static_cast<int>(wide - seconds * unit) * 1000000;
  if (!Same(got, want)) Fail("INTEGER " + std::to_string(value), Describe(got), Describe(want));
  if (got.year >= 0 && got.year <= 9999) {
    const std::string rendered = riskd::database::RenderTime(got);
    if (!Same(riskd::database::TimeFromStoredText(rendered), got)) {
      Fail("rendered INTEGER time does not read back", rendered, Describe(got));
    }
  }
}

// Shortest digits by trial: for one significant digit, then two, ..., the
// correctly rounded digits or their neighbours one unit away in the last
// place (the shortest text that reads back need not be the correctly
// rounded one), the first that reads back as the value.
std::string ReferenceRealText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  const bool negative = std::signbit(value);
  const double magnitude = std::fabs(value);
  if (magnitude == 0) return negative ? "-0" : "0";
  uint64_t mantissa = 0;  // the value is mantissa * 10^power
  int power = 0;
  for (int digits = 1; digits <= 17 && mantissa == 0; ++digits) {
    char rounded[64];
    std::snprintf(rounded, sizeof rounded, "%.*e", digits - 1, magnitude);
    uint64_t m = 0;
    for (const char* c = rounded; *c != 'e'; ++c) {
      if (*c != '.') m = m * 10 + (*c - '0');
    }
    const int p = std::atoi(std::strchr(rounded, 'e') + 1) - (digits - 1);
    for (const uint64_t candidate : {m, m - 1, m + 1}) {
      const std::string text = std::to_string(candidate) + "e" + std::to_string(p);
      if (std::strtod(text.c_str(), nullptr) == magnitude) {
        mantissa = candidate, power = p;
        break;
      }
    }
  }
  std::string digits = std::to_string(mantissa);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back(), ++power;
  const int exponent = power + static_cast<int>(digits.size()) - 1;  // of the first digit
  std::string text = negative ? "-" : "";
  if (exponent < -4 || exponent >= 6) {
    text += digits.substr(0, 1);
    if (digits.size() > 1) text += "." + digits.substr(1);
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+',
                  std::abs(exponent));
    return text + exp_text;
  }
  if (exponent < 0) return text + "0." + std::string(-exponent - 1, '0') + digits;
  if (digits.size() < static_cast<size_t>(exponent) + 1)
    digits.append(exponent + 1 - digits.size(), '0');
  text += digits.substr(0, exponent + 1);
  if (digits.size() > static_cast<size_t>(exponent) + 1) text += "." + digits.substr(exponent + 1);
  return text;
}

void CheckReal(double value) {
  const std::string got = riskd::database::ShortestRealText(value);
  const std::string want = ReferenceRealText(value);
  if (got != want) Fail("REAL", got, want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t kind = data[0] % 3;
  ++data, --size;
  if (kind == 0) {
    CheckText(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
  }
  uint8_t bytes[8] = {};
  std::memcpy(bytes, data, size < 8 ? size : 8);
  if (kind == 1) {
    int64_t value;
    std::memcpy(&value, bytes, sizeof value);
    CheckInteger(value);
  } else {
    double value;
    std::memcpy(&value, bytes, sizeof value);
    CheckReal(value);
  }
  return 0;
}
