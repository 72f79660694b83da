// The documents say what the code does: the exit statuses in operating.md
// are --help's, every key riskd reads is documented (and nothing else is
// called a key), the alert rules operating.md shows are the shipped
// ones, line for line, and its thread table names the threads riskd names.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "internal/cli/help_text.h"
#include "internal/config/setting_keys.h"
#include "internal/database/postgres/pg_queries.h"
#include "tests/support/files.h"

namespace riskd::cli {
namespace {

using testing::Lines;
using testing::ReadFile;
using testing::SourceDir;

// The lines of `text` from the one after `start_line` up to the first that
// `ends` accepts (not included).
std::string Block(const std::string& text, const std::string& start_line,
                  const std::string& end_line) {
  const size_t start = text.find(start_line);
  if (start == std::string::npos) return "";
  const size_t from = start + start_line.size();
  const size_t end = text.find(end_line, from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

TEST(DocsAgree, OperatingQuotesTheExitStatusesOfHelp) {
  const std::string statuses = Block(HelpText(), "Exit statuses:\n", "\n\n");
  ASSERT_FALSE(statuses.empty());
  const std::string operating = ReadFile(SourceDir() + "/docs/operating.md");
  EXPECT_NE(operating.find("```\n" + statuses + "\n```"), std::string::npos)
      << "docs/operating.md lacks --help's exit statuses:\n"
      << statuses;
}

TEST(DocsAgree, EveryKeyIsDocumentedAndListed) {
  const std::string configuration = ReadFile(SourceDir() + "/docs/configuration.md");
  const std::string readme = ReadFile(SourceDir() + "/README.md");
  ASSERT_FALSE(configuration.empty());
  for (const config::SettingKey& key : config::kSettingKeys) {
    const std::string quoted = "`" + std::string(key.name) + "`";
    EXPECT_NE(configuration.find(quoted), std::string::npos) << key.name;
    EXPECT_NE(readme.find(quoted), std::string::npos) << key.name;
  }
  // Each key of configuration.md's tables is one riskd reads.
  for (const std::string& line : Lines(configuration)) {
    if (line.rfind("| [`", 0) != 0) continue;
    const size_t end = line.find('`', 4);
    const std::string name = line.substr(4, end - 4);
    bool known = false;
    for (const config::SettingKey& key : config::kSettingKeys) known |= key.name == name;
    EXPECT_TRUE(known) << "configuration.md lists " << name << ", which riskd does not read";
  }
}

// The sample the package ships is the README's, and names every key.
TEST(DocsAgree, TheReadmeQuotesTheSampleConfigurationWhichNamesEveryKey) {
  const std::string sample = ReadFile(SourceDir() + "/deploy/examples/config.yaml");
  ASSERT_FALSE(sample.empty());
  const std::string readme = ReadFile(SourceDir() + "/README.md");
  EXPECT_NE(readme.find("```yaml\n" + sample + "```\n"), std::string::npos)
      << "README.md lacks deploy/examples/config.yaml";
  for (const config::SettingKey& key : config::kSettingKeys) {
    const std::string name(key.name);
    EXPECT_TRUE(sample.find("\n" + name + ": ") != std::string::npos ||
                sample.find("\n# " + name + ": ") != std::string::npos)
        << name;
  }
}

// An administrator who makes the shared store's tables beforehand copies
// the statements riskd itself runs.
TEST(DocsAgree, ScaleOutQuotesTheTablesRiskdMakes) {
  const std::string scale_out = ReadFile(SourceDir() + "/docs/scale-out.md");
  for (const char* statement : {database::kPgCreateUsersTable, database::kPgCreateClaimsTable}) {
    EXPECT_NE(scale_out.find(std::string("\n  ") + statement + ";\n"), std::string::npos)
        << statement;
  }
}

// The example the benchmark runs is the one the docs show.
TEST(DocsAgree, ScaleOutQuotesTheNginxExampleForReplicas) {
  const std::string example = ReadFile(SourceDir() + "/deploy/examples/nginx-replicas.conf");
  ASSERT_FALSE(example.empty());
  const std::string scale_out = ReadFile(SourceDir() + "/docs/scale-out.md");
  EXPECT_NE(scale_out.find("```nginx\n" + example + "```\n"), std::string::npos);
}

TEST(DocsAgree, OperatingQuotesTheShippedAlertRules) {
  const std::string rules = ReadFile(SourceDir() + "/deploy/prometheus/riskd-rules.yaml");
  const std::string operating = ReadFile(SourceDir() + "/docs/operating.md");
  const std::string quoted = Block(operating, "as the file has them", "```\n\n");
  const size_t first = quoted.find("      - alert:");
  ASSERT_NE(first, std::string::npos) << quoted;
  // One alert at a time: the file has annotations between them.
  int alerts = 0;
  for (size_t at = first; at != std::string::npos;) {
    const size_t next = quoted.find("      - alert:", at + 1);
    std::string alert = quoted.substr(at, next == std::string::npos ? next : next - at);
    if (next == std::string::npos) alert = alert.substr(0, alert.rfind("```"));
    EXPECT_NE(rules.find(alert), std::string::npos) << "not in the shipped rules:\n" << alert;
    ++alerts;
    at = next;
  }
  EXPECT_EQ(alerts, 3);
}

// The names riskd's own code gives its threads (NameThisThread), from the
// source outside the tests.
std::set<std::string> NamedThreads() {
  const std::regex call(R"re(NameThisThread\("([^"]+)"\))re");
  std::set<std::string> names;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(SourceDir() + "/internal")) {
    const std::string path = entry.path().string();
    if (!path.ends_with(".cpp") || path.ends_with("_test.cpp")) continue;
    const std::string source = ReadFile(path);
    for (auto it = std::sregex_iterator(source.begin(), source.end(), call);
         it != std::sregex_iterator(); ++it) {
      names.insert((*it)[1]);
    }
  }
  return names;
}

TEST(DocsAgree, OperatingsThreadTableNamesEveryThreadRiskdNames) {
  const std::string table =
      Block(ReadFile(SourceDir() + "/docs/operating.md"), "## Which thread is busy", "\n\n#");
  std::set<std::string> listed;
  const std::regex row(R"re(^\| `(riskd:[a-z]+)` \|)re");
  for (const std::string& line : Lines(table)) {
    std::smatch match;
    if (std::regex_search(line, match, row)) listed.insert(match[1]);
  }
  const std::set<std::string> named = NamedThreads();
  ASSERT_FALSE(named.empty());
  EXPECT_EQ(listed, named) << "docs/operating.md's thread table and NameThisThread differ";
}

}  // namespace
}  // namespace riskd::cli
