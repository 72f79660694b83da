#include "tests/support/promtool.h"

#include <chrono>

#include "tests/support/subprocess.h"

namespace riskd::testing {

std::pair<int, std::string> PromtoolCheckMetrics(const std::string& scrape) {
  ProcessOptions options;
  options.argv = {"promtool", "check", "metrics"};
  options.stdin_text = scrape;
  std::string output;
  const int status = RunToEnd(options, std::chrono::seconds(60), &output);
  return {status, output};
}

std::pair<int, std::string> PromtoolTestRules(const std::string& path) {
  ProcessOptions options;
  options.argv = {"promtool", "test", "rules", path};
  std::string output;
  const int status = RunToEnd(options, std::chrono::seconds(60), &output);
  return {status, output};
}

}  // namespace riskd::testing
