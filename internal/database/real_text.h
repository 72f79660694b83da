// The text of a stored REAL.
#pragma once

#include <string>

namespace riskd::database {

// The shortest decimal that reads back as the same double: exponent form
// (mantissa, "e", sign, at least two exponent digits) when the decimal
// exponent is below -4 or at least 6, plain decimal otherwise. Infinities
// are "+Inf" and "-Inf", NaN is "NaN".
//   1583064000.5 -> "1.5830640005e+09", 0.5 -> "0.5", 1e6 -> "1e+06"
std::string ShortestRealText(double value);

}  // namespace riskd::database
