/*
 * Formats a double in exponent form first, reads the exponent back from that text, and formats
 * again in plain decimal when it lies from -4 to 5.
 */
#include "internal/database/real_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace riskd::database {
namespace {

std::string ToChars(double value, std::chars_format format) {
  char buffer[64];
  const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  return std::string(buffer, result.ptr);
}

}  // namespace

std::string ShortestRealText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Without a precision, to_chars gives the shortest round-tripping digits.
  std::string scientific = ToChars(value, std::chars_format::scientific);
  // atoi takes the sign and leading zeros: "5e-01" gives -1, so 0.5 becomes plain decimal.
  const int exponent = std::atoi(scientific.c_str() + scientific.find('e') + 1);
  if (exponent < -4 || exponent >= 6) return scientific;
  return ToChars(value, std::chars_format::fixed);
}

}  // namespace riskd::database
