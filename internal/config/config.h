// Configuration bootstrap and the configuration store.
//
// InitConfig makes sure ./config/config.yaml exists (downloading it from
// CONFIG_URL when missing), loads it, and keeps its keys (lower-cased) for
// settingText. Any failure ends the process with its text on standard error
// and exit status 2.
#pragma once

#include <string>
#include <string_view>

namespace riskd::config {

// REQUIRES: called once, first, on the main thread.
void InitConfig();

// The text value of a top-level key (matched without regard to case); empty
// text when absent. Safe from any thread once InitConfig has returned.
std::string settingText(std::string_view key);

}  // namespace riskd::config
