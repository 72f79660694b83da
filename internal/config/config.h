// Configuration bootstrap and the configuration store.
//
// InitConfig makes sure ./config/config.yaml exists (downloading it from
// CONFIG_URL when missing), loads it, and keeps its keys (lower-cased) for
// settingText. Any failure ends the process with its text on standard error
// and exit status 2.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/status/status.h"

namespace riskd::config {

// REQUIRES: called once, first, on the main thread.
void InitConfig();

// Writes a warning record for each top-level key riskd does not read
// (kSettingKeys, setting_keys.h), naming the nearest known key when one is
// close: "Unknown key ops_adress in the configuration, ignored; did you
// mean ops_address?". Then ends the process with a fatal record (status 1)
// naming the first one-value key that holds a list or a mapping:
// "http_address: expected a single value, found a list".
// REQUIRES: InitConfig and log set-up have run; called on the main thread
// before anything reads those keys' values.
void CheckSettings();

// The text value of a top-level key (matched without regard to case); empty
// text when absent. Safe from any thread once InitConfig has returned.
std::string settingText(std::string_view key);

// The values of a key that takes a list (ConfigStore::List): empty when
// absent. Safe from any thread once InitConfig has returned.
Result<std::vector<std::string>> settingList(std::string_view key);

}  // namespace riskd::config
