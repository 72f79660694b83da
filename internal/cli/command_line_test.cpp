#include "internal/cli/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/cli/help_text.h"
#include "internal/config/setting_keys.h"

namespace riskd::cli {
namespace {

using Kind = Command::Kind;

TEST(CommandLineTest, ArgumentsGiveTheCommandOrTheArgumentRefused) {
  struct Case {
    std::vector<const char*> arguments;
    Kind kind;
    std::string refused;
  };
  const Case cases[] = {
      {{}, Kind::kRun, ""},
      {{"--version"}, Kind::kVersion, ""},
      {{"-V"}, Kind::kVersion, ""},
      {{"--help"}, Kind::kHelp, ""},
      {{"-h"}, Kind::kHelp, ""},
      // Near misses of the known ones are refused, not guessed at.
      {{"-v"}, Kind::kRefuse, "-v"},
      {{"--Version"}, Kind::kRefuse, "--Version"},
      {{"--version=1"}, Kind::kRefuse, "--version=1"},
      {{"-hV"}, Kind::kRefuse, "-hV"},
      {{""}, Kind::kRefuse, ""},
      {{"--"}, Kind::kRefuse, "--"},
      {{"config.yaml"}, Kind::kRefuse, "config.yaml"},
      // The first argument that cannot stand where it is gets named.
      {{"--debug", "--help"}, Kind::kRefuse, "--debug"},
      {{"--help", "extra"}, Kind::kRefuse, "extra"},
      {{"--version", "--help"}, Kind::kRefuse, "--help"},
  };
  for (const Case& c : cases) {
    const Command command = ParseArguments(c.arguments);
    const std::string shown = c.arguments.empty() ? "(none)" : c.arguments[0];
    EXPECT_EQ(command.kind, c.kind) << shown;
    EXPECT_EQ(command.refused, c.refused) << shown;
  }
}

// Every key riskd reads is named in --help: a one-value key on a line of
// its own with its meaning, a list key on the line that speaks for it.
TEST(CommandLineTest, HelpNamesEveryKeyTheServiceReads) {
  const std::string help = HelpText();
  for (const config::SettingKey& key : config::kSettingKeys) {
    if (key.meaning.empty()) {
      EXPECT_NE(help.find(" " + std::string(key.name)), std::string::npos) << key.name;
      continue;
    }
    const std::string line_start = "\n  " + std::string(key.name) + " ";
    const size_t at = help.find(line_start);
    ASSERT_NE(at, std::string::npos) << key.name;
    const size_t end = help.find('\n', at + 1);
    EXPECT_NE(help.substr(at, end - at).find(key.meaning), std::string::npos) << key.name;
  }
}

}  // namespace
}  // namespace riskd::cli
