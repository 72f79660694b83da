// AsciiLower: letter case folded the way configuration keys and URL schemes
// are compared (ASCII letters only).
#pragma once

#include <string>
#include <string_view>

namespace riskd::config {

inline std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace riskd::config
