// fileExists: whether the configuration file is there, logged either way.
#pragma once

#include <string>

#include "internal/status/status.h"

namespace riskd::config {

// True when `path` (links followed) names an entry that is not a folder.
// Logs "Configuration file was not found." when nothing is there and
// "Configuration file found." when something is (a folder included, which
// then gives false). Any other failure to look (no permission to search a
// folder on the way, a file where a folder should be) is an error.
Result<bool> fileExists(const std::string& path);

}  // namespace riskd::config
