// RedactedUrl: an address as error texts may show it, without its password.
//
//   RedactedUrl("http://ops:s3cret@host/config.yaml") == "http://ops:***@host/config.yaml"
//   RedactedUrl("http://host/config.yaml")            == "http://host/config.yaml"
//
// CONFIG_URL and the Location of a redirect may carry credentials; a start-up
// failure goes to standard error and from there into whatever collects it.
#pragma once

#include <string>
#include <string_view>

namespace riskd::config {

// `url` with the password of its user information replaced by "***", the
// user name kept, as other HTTP clients print addresses. An address without
// a password comes back as written. libcurl parses it (any scheme); one it
// cannot parse still has whatever lies between the first colon after "//"
// and the "@" that ends the user information masked.
std::string RedactedUrl(std::string_view url);

}  // namespace riskd::config
