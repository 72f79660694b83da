// The --help text: what riskd does, how it is started, each configuration
// key in one line, the signals it takes and its exit statuses.
#pragma once

#include <string>
#include <string_view>

namespace riskd::cli {

// Each key's line comes from config::kSettingKeys (setting_keys.h).
std::string HelpText();

}  // namespace riskd::cli
