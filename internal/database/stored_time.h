// How a stored time is turned into the text the store returns.
//
// Times are stored as they arrived (TEXT, or INTEGER when the text was a
// whole number); reading them back parses TEXT against nine fixed forms and
// counts INTEGER from the Unix epoch, then renders the point in time as
//   YYYY-MM-DDThh:mm:ss[.fraction](Z|±HH:MM)
// e.g. TEXT "2020-03-01 14:30:15.250+02:00" -> "2020-03-01T14:30:15.25+02:00",
//      INTEGER 1583064000000 (milliseconds) -> "2020-03-01T12:00:00Z".
// Anything that fits no form is the zero time, "0001-01-01T00:00:00Z".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace riskd::database {

// A date and clock at a fixed offset from UTC, fields as written (no
// conversion to UTC). The default is the zero time.
struct CivilTime {
  int64_t year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int offset_minutes = 0;  // east of UTC; 0 is UTC
};

// One of the nine forms, tried in this order; the first that fits the whole
// text with a date and clock that exist gives the time (no offset: UTC):
//   1 YYYY-MM-DD hh:mm:ss[.F]±HH:MM   2 YYYY-MM-DDThh:mm:ss[.F]±HH:MM
//   3 YYYY-MM-DD hh:mm:ss[.F]         4 YYYY-MM-DDThh:mm:ss[.F]
//   5 YYYY-MM-DD hh:mm:ss             6 YYYY-MM-DDThh:mm:ss
//   7 YYYY-MM-DD hh:mm                8 YYYY-MM-DDThh:mm
//   9 YYYY-MM-DD
// hh has one or two digits, F one to nine. No trailing "Z" is accepted here.
std::optional<CivilTime> ParseTimeForms(std::string_view text);

// A stored TEXT: one trailing upper-case "Z" removed, then the forms; the
// zero time when none fits.
CivilTime TimeFromStoredText(std::string_view text);

// A stored INTEGER: milliseconds since 1970-01-01T00:00:00Z when beyond
// ±1000000000000, else seconds; in UTC.
CivilTime TimeFromStoredInteger(int64_t value);

// YYYY-MM-DDThh:mm:ss, the year with at least four digits, the fraction
// without trailing zeros (none when zero), then Z or ±HH:MM.
std::string RenderTime(const CivilTime& time);

}  // namespace riskd::database
