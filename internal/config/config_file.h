// Where the configuration file is looked for, and how it is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/config/config_limits.h"
#include "internal/status/status.h"

namespace riskd::config {

// `path` without redundant separators and dot segments, lexically: "a//b/./c/.."
// gives "a/b", an empty path ".".
std::string CleanPath(std::string_view path);

// "./config" as an absolute, cleaned path against the working directory.
Result<std::string> ConfigFolder();

// The first of config.yaml and config.yml in `folder` that exists and is
// not a folder (links followed). Otherwise the error
// `Config File "config" Not Found in "[<folder>]"`.
Result<std::string> FindConfigFile(const std::string& folder);

// The whole content of the regular file at `path` (links followed), when it
// holds at most `limit` bytes. Errors name the operation and the path:
//   read <path>: not a regular file (a FIFO)    also devices and sockets,
//                                               refused before any read, so
//                                               start-up never waits on them
//   read <path>: larger than 1048576 bytes, ... never read past `limit`
//   open <path>: <system reason>                any failed system call
Result<std::string> ReadWholeFile(const std::string& path, size_t limit = kMaxConfigBytes);

}  // namespace riskd::config
