// The one JSON string writer of the service, shared by log records and HTTP
// bodies so that both escape text the same way:
//   " and \ as \" and \\; line feed, carriage return, tab as \n \r \t;
//   other bytes below 0x20 and < > & as \u00XX (lower-case hex);
//   U+2028 and U+2029 as \u2028 and \u2029;
//   each byte that is not part of valid UTF-8 as \ufffd;
//   everything else, DEL and valid non-ASCII included, unchanged.
#pragma once

#include <string>
#include <string_view>

namespace riskd::json {

// Appends `text` to `out` as a JSON string, quotes included.
void AppendString(std::string& out, std::string_view text);

}  // namespace riskd::json
