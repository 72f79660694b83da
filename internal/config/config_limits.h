// Bounds of the configuration file, shared by the download and the reading
// of config/config.yaml.
//
// Four keys fit in a few hundred bytes; the bound only has to stop a server
// or a file that never ends (an endless body, a link to /dev/zero) from
// filling memory or the disk before start-up can refuse it.
#pragma once

#include <cstddef>
#include <string>

namespace riskd::config {

inline constexpr size_t kMaxConfigBytes = size_t{1} << 20;  // 1 MiB

// The cause written when a configuration passes its limit.
inline std::string TooLargeText(size_t limit = kMaxConfigBytes) {
  return "larger than " + std::to_string(limit) + " bytes, the limit of a configuration file";
}

}  // namespace riskd::config
