/*
 * Turns a stored text or integer into calendar fields, and calendar fields into text. Text is read
 * strictly left to right: the date, then an optional clock with an optional offset, then a check
 * that such a date and clock exist. Integers are floor-divided into days and a second of the day,
 * and the days become a date by calendar arithmetic. Both ways end in CivilTime, which RenderTime
 * prints field by field without applying the offset. Nothing is kept between calls.
 */
#include "internal/database/stored_time.h"

#include <charconv>
#include <cstdlib>
#include <iterator>

namespace riskd::database {
namespace {

bool IsLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// REQUIRES: month in 1..12, as it indexes the table; Exists tests the month before calling this.
int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads fixed-width decimal fields off the front of a text.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  // Moves on only when the character matches, so a caller may try another one at the same place,
  // as with ' ' and then 'T'.
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  bool PeekDigit() const { return pos_ < text_.size() && IsDigit(text_[pos_]); }

  // Exactly `width` digits.
  bool Number(int width, int64_t& out) {
    // On failure `out` is untouched but the digits read so far are consumed; callers then give up
    // the whole text.
    int64_t value = 0;
    for (int i = 0; i < width; ++i) {
      if (!PeekDigit()) return false;
      value = value * 10 + (text_[pos_++] - '0');
    }
    out = value;
    return true;
  }
  bool Number(int width, int& out) {
    int64_t value;
    if (!Number(width, value)) return false;
    out = static_cast<int>(value);
    return true;
  }

  // One or two digits.
  bool ShortNumber(int& out) {
    if (!Number(1, out)) return false;
    // A third digit is left unread: "012:00" yields hour 1, and the "2" then fails where ':' must
    // stand.
    if (PeekDigit()) out = out * 10 + (text_[pos_++] - '0');
    return true;
  }

  // One to nine digits after the point, as nanoseconds.
  bool Fraction(int& nanoseconds) {
    int digits = 0;
    int value = 0;
    while (PeekDigit()) {
      // Refusing a tenth digit keeps the value below 10^9, which fits an int.
      if (++digits > 9) return false;
      value = value * 10 + (text_[pos_++] - '0');
    }
    if (digits == 0) return false;
    // Scales to nine digits: ".25" is 25 after two digits, and seven more factors of ten make
    // 250000000.
    for (int i = digits; i < 9; ++i) value *= 10;
    nanoseconds = value;
    return true;
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  std::string_view text_;
  size_t pos_ = 0;
};

bool ParseDate(Cursor& in, CivilTime& t) {
  return in.Number(4, t.year) && in.Take('-') && in.Number(2, t.month) && in.Take('-') &&
         in.Number(2, t.day);
}

// hh:mm, then optionally :ss[.F][±HH:MM], up to the end of the text. Forms 5
// and 6 are forms 3 and 4 without a fraction, so one path serves them all.
bool ParseClock(Cursor& in, CivilTime& t) {
  if (!(in.ShortNumber(t.hour) && in.Take(':') && in.Number(2, t.minute))) return false;
  if (in.AtEnd()) return true;
  if (!(in.Take(':') && in.Number(2, t.second))) return false;
  if (in.Take('.') && !in.Fraction(t.nanosecond)) return false;
  if (in.AtEnd()) return true;
  // Noted before Take consumes the sign.
  const bool negative = in.Peek('-');
  if (!in.Take('+') && !in.Take('-')) return false;
  int hours, minutes;
  if (!(in.Number(2, hours) && in.Take(':') && in.Number(2, minutes) && in.AtEnd())) return false;
  // The sign covers hours and minutes alike: "-05:30" becomes -330.
  t.offset_minutes = (negative ? -1 : 1) * (hours * 60 + minutes);
  return true;
}

bool Exists(const CivilTime& t) {
  return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= DaysInMonth(t.year, t.month) &&
         t.hour <= 23 && t.minute <= 59 && t.second <= 59;
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// civil_from_days), exact over the whole int64 range of seconds.
void CivilFromDays(int64_t days, CivilTime& t) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March, a leap day is the
  // last day of its year and shifts no other month.
  days += 719468;
  // An era is 400 years, or 146097 days. The correction makes the division round down for negative
  // days: -1 falls in era -1, not 0.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March, so 0 is March and 10 is January. January and February therefore
  // belong to the next calendar year, which the last line adds.
  const int64_t month_index = (5 * day_of_year + 2) / 153;
  t.day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  t.month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
  t.year = year_of_era + era * 400 + (t.month <= 2 ? 1 : 0);
}

// Floor division with a remainder in [0, b), free of overflow for any a.
// REQUIRES: b > 0.
int64_t FloorDivide(int64_t a, int64_t b, int64_t& remainder) {
  int64_t quotient = a / b;
  remainder = a % b;
  // Division in C++ truncates toward zero: -1 by 86400 gives 0 and -1, corrected here to -1 and
  // 86399, the last second of the day before.
  if (remainder < 0) {
    remainder += b;
    --quotient;
  }
  return quotient;
}

// Every answer of the HTTP endpoint renders two times: no string per field.
void AppendPadded(std::string& out, int64_t value, size_t width) {
  char digits[20];  // the longest int64, its sign included
  const size_t size =
      static_cast<size_t>(std::to_chars(std::begin(digits), std::end(digits), value).ptr - digits);
  // The width is a minimum: 7 at width 2 becomes "07", while the year 12345 at width 4 stays
  // whole.
  if (size < width) out.append(width - size, '0');
  out.append(digits, size);
}

}  // namespace

std::optional<CivilTime> ParseTimeForms(std::string_view text) {
  Cursor in(text);
  CivilTime t;
  if (!ParseDate(in, t)) return std::nullopt;
  if (!in.AtEnd()) {
    if (!in.Take(' ') && !in.Take('T')) return std::nullopt;
    if (!ParseClock(in, t)) return std::nullopt;
  }
  if (!Exists(t)) return std::nullopt;
  return t;
}

CivilTime TimeFromStoredText(std::string_view text) {
  // A second "Z" stays and makes the parse fail, while one after an offset, as in "+02:00Z", is
  // dropped.
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  return ParseTimeForms(text).value_or(CivilTime{});
}

CivilTime TimeFromStoredInteger(int64_t value) {
  constexpr int64_t kMillisecondsFrom = 1000000000000;
  int64_t seconds = value;
  int64_t milliseconds = 0;
  // Both comparisons are strict, so exactly ±10^12 still counts as seconds.
  if (value > kMillisecondsFrom || value < -kMillisecondsFrom) {
    seconds = FloorDivide(value, 1000, milliseconds);
  }
  int64_t second_of_day;
  const int64_t days = FloorDivide(seconds, 86400, second_of_day);
  CivilTime t;
  CivilFromDays(days, t);
  t.hour = static_cast<int>(second_of_day / 3600);
  t.minute = static_cast<int>(second_of_day / 60 % 60);
  t.second = static_cast<int>(second_of_day % 60);
  t.nanosecond = static_cast<int>(milliseconds) * 1000000;
  return t;
}

std::string RenderTime(const CivilTime& t) {
  std::string out;
  out.reserve(40);  // a fraction and an offset included
  if (t.year < 0) out += '-';
  AppendPadded(out, t.year < 0 ? -t.year : t.year, 4);
  out += '-';
  AppendPadded(out, t.month, 2);
  out += '-';
  AppendPadded(out, t.day, 2);
  out += 'T';
  AppendPadded(out, t.hour, 2);
  out += ':';
  AppendPadded(out, t.minute, 2);
  out += ':';
  AppendPadded(out, t.second, 2);
  if (t.nanosecond != 0) {
    std::string fraction;
    // Padding to nine digits first keeps leading zeros: 1 ns gives "000000001", and 250000000 is
    // cut to "25".
    AppendPadded(fraction, t.nanosecond, 9);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  if (t.offset_minutes == 0) {
    out += 'Z';
  } else {
    // The sign is written separately because -30 / 60 is 0 and would lose it.
    out += t.offset_minutes < 0 ? '-' : '+';
    const int minutes = std::abs(t.offset_minutes);
    AppendPadded(out, minutes / 60, 2);
    out += ':';
    AppendPadded(out, minutes % 60, 2);
  }
  return out;
}

}  // namespace riskd::database
