// Where the configuration file is looked for, and how it is read.
#pragma once

#include <string>
#include <string_view>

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

// The whole content of the file at `path`; the error names the failed
// operation, the path and the system's reason.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace riskd::config
