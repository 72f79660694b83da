// The HTTP layer's own lines on standard error (accept failures, a fault in
// one request). They are not service log records: plain text, each prefixed
// with the local date and time, "2006/01/02 15:04:05 ".
#pragma once

#include <string_view>

namespace riskd::rest {

// Writes the prefix, `text` and a line feed in one write; safe from any
// thread.
void WriteErrorLine(std::string_view text);

}  // namespace riskd::rest
