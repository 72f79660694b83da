// The value of the "Date" header every answer carries.
#pragma once

#include <ctime>
#include <string>

namespace riskd::rest {

// IMF-fixdate, always in GMT: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::time_t time);

// HttpDate of the current second, formatted at most once per second and
// thread (answers are written on several threads at once).
const std::string& CurrentHttpDate();

}  // namespace riskd::rest
