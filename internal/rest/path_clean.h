// Lexical path cleaning as the router applies it before matching.
#pragma once

#include <string>
#include <string_view>

namespace riskd::rest {

// The shortest path equivalent to `path` by purely lexical processing: runs
// of "/" become one, "." segments go, each ".." goes with the segment before
// it, ".." at the root goes, and a trailing "/" goes unless the result is
// "/". An empty input gives ".". (Go's path.Clean.)
std::string CleanPath(std::string_view path);

// The form the router redirects to: "/" for an empty path; otherwise the path
// made absolute, cleaned, and given back its trailing "/" when it had one and
// the result is not "/".
std::string CleanRoutePath(std::string_view path);

// True when CleanRoutePath(path) is `path` itself, as for nearly every
// request: rooted, no empty segment but a trailing one, no "." or ".."
// segment. Tells so without building the cleaned path.
bool IsCleanRoutePath(std::string_view path);

}  // namespace riskd::rest
