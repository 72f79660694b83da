// promtool's checks, for tests of /metrics and of the shipped rules.
#pragma once

#include <string>
#include <utility>

namespace riskd::testing {

// `promtool check metrics` on `scrape`: its exit status and what it said
// (standard output and error together).
std::pair<int, std::string> PromtoolCheckMetrics(const std::string& scrape);

// `promtool test rules` on the rule test file at `path` (its rule_files
// relative to its folder): its exit status and what it said.
std::pair<int, std::string> PromtoolTestRules(const std::string& path);

}  // namespace riskd::testing
