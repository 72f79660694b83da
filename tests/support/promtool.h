// promtool's check of a Prometheus scrape, for tests of /metrics.
#pragma once

#include <string>
#include <utility>

namespace riskd::testing {

// `promtool check metrics` on `scrape`: its exit status and what it said
// (standard output and error together).
std::pair<int, std::string> PromtoolCheckMetrics(const std::string& scrape);

}  // namespace riskd::testing
