// Percent-encoding of URL paths, both ways.
#pragma once

#include <string>
#include <string_view>

#include "internal/status/status.h"

namespace riskd::rest {

// Resolves every %XX escape of a raw request path into its byte. "+" stays
// "+". A "%" not followed by two hexadecimal digits is an error whose text
// names the bad escape, like `invalid URL escape "%zz"`; the HTTP layer
// answers such a request with 400, as it does any request it cannot parse.
Result<std::string> UnescapePath(std::string_view raw);

// Writes a decoded path for a Location header: letters, digits and
// - . _ ~ $ & + , / : ; = @ stay; every other byte becomes %XX with
// upper-case hexadecimal digits.
std::string EscapePath(std::string_view path);

}  // namespace riskd::rest
