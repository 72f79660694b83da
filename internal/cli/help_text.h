// The --help text: what riskd does, how it is started, each configuration
// key in one line, the signals it takes and its exit statuses.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace riskd::cli {

struct KeyHelp {
  std::string_view key;
  std::string_view meaning;
};

// Every key of config.yaml riskd reads, with its one-line meaning, in the
// order the help lists them.
std::span<const KeyHelp> ConfigKeys();

std::string HelpText();

}  // namespace riskd::cli
