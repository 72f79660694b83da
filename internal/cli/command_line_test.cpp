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

// A key read from config.yaml but missing from --help (or one --help names
// that nothing reads) is what this catches.
TEST(CommandLineTest, HelpListsExactlyTheKeysTheServiceReadsOneLineEach) {
  std::vector<std::string_view> read(std::begin(config::kSingleValueKeys),
                                     std::end(config::kSingleValueKeys));
  std::vector<std::string_view> listed;
  for (const KeyHelp& key : ConfigKeys()) listed.push_back(key.key);
  std::sort(read.begin(), read.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, read);

  const std::string help = HelpText();
  for (const KeyHelp& key : ConfigKeys()) {
    const std::string line_start = "\n  " + std::string(key.key) + " ";
    const size_t at = help.find(line_start);
    ASSERT_NE(at, std::string::npos) << key.key;
    const size_t end = help.find('\n', at + 1);
    EXPECT_NE(help.substr(at, end - at).find(key.meaning), std::string::npos) << key.key;
  }
}

}  // namespace
}  // namespace riskd::cli
