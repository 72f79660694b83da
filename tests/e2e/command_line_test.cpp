// riskd's arguments: the exit status, the stream the answer goes to, its
// first line, and that answering touches nothing in the working directory
// (no configuration is fetched, even with CONFIG_URL set).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "tests/support/files.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace riskd::testing {
namespace {

constexpr auto kExitWait = std::chrono::seconds(20);
// Would be fetched were riskd to start: nothing listens on port 9.
constexpr char kConfigUrl[] = "http://127.0.0.1:9/config.yaml";

const std::string kRefusal =
    R"(riskd: unexpected argument "ARG": riskd takes no arguments but --version and --help \(see riskd --help\))";

std::string Refusal(const std::string& argument) {
  return std::regex_replace(kRefusal, std::regex("ARG"), argument);
}

TEST(CommandLineE2eTest, ArgumentsAnswerOnOneStreamAndTouchNothing) {
  enum Stream { kStdout, kStderr };
  struct Case {
    std::vector<std::string> arguments;
    int status;
    Stream stream;
    std::string first_line;  // a regular expression
  };
  const std::string version = std::string("riskd ") + RISKD_VERSION +
                              R"( \(([0-9a-f]{12}, )?built [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\))"
                              R"( librdkafka [0-9][^ ,]*, SQLite 3\.[0-9.]+, libpq [0-9]+\.[0-9]+,)"
                              R"( OpenSSL [0-9][^ ]*)";
  const std::string usage = R"(Usage: riskd \[--help \| --version\])";
  const Case cases[] = {
      {{"--version"}, 0, kStdout, version},
      {{"-V"}, 0, kStdout, version},
      {{"--help"}, 0, kStdout, usage},
      {{"-h"}, 0, kStdout, usage},
      {{"-v"}, 2, kStderr, Refusal("-v")},
      {{"--verbose"}, 2, kStderr, Refusal("--verbose")},
      {{""}, 2, kStderr, Refusal("")},
      {{"--help", "now"}, 2, kStderr, Refusal("now")},
      {{"--version", "--help"}, 2, kStderr, Refusal("--help")},
      {{"run", "--version"}, 2, kStderr, Refusal("run")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
    TempDir dir;
    ProcessOptions options;
    options.argv = {RiskdBinary()};
    options.cwd = dir.path();
    options.set_env = {{"CONFIG_URL", kConfigUrl}};
    options.argv.insert(options.argv.end(), c.arguments.begin(), c.arguments.end());
    Subprocess riskd(options);
    EXPECT_EQ(riskd.Wait(kExitWait), c.status);
    const std::string answer = c.stream == kStdout ? riskd.Stdout() : riskd.Stderr();
    const std::string other = c.stream == kStdout ? riskd.Stderr() : riskd.Stdout();
    const std::vector<std::string> lines = Lines(answer);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.first_line))) << lines[0];
    if (c.stream == kStdout && c.arguments[0] != "--help" && c.arguments[0] != "-h") {
      EXPECT_EQ(lines.size(), 1u) << answer;
    }
    if (c.stream == kStderr) {
      EXPECT_EQ(lines.size(), 1u) << answer;
    }
    EXPECT_EQ(other, "");
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{});
  }
}

// Without arguments riskd starts as it always has: here it looks for its
// configuration and tries to fetch it.
TEST(CommandLineE2eTest, NoArgumentsStartTheService) {
  TempDir dir;
  ProcessOptions options;
  options.argv = {RiskdBinary()};
  options.cwd = dir.path();
  options.set_env = {{"CONFIG_URL", kConfigUrl}};
  Subprocess riskd(options);
  EXPECT_EQ(riskd.Wait(kExitWait), 2);
  EXPECT_NE(riskd.Stderr().find("Configuration file was not found."), std::string::npos)
      << riskd.Stderr();
}

// An answer that cannot be written is a failure, not a silent success.
TEST(CommandLineE2eTest, AnswerThatCannotBeWrittenFails) {
  for (const char* argument : {"--version", "--help"}) {
    SCOPED_TRACE(argument);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ProcessOptions options;
    options.argv = {RiskdBinary(), argument};
    options.stdout_fd = full;
    Subprocess riskd(options);
    ::close(full);
    EXPECT_EQ(riskd.Wait(kExitWait), 2);
    EXPECT_EQ(riskd.Stderr(), "riskd: cannot write to standard output: No space left on device\n");
  }
}

}  // namespace
}  // namespace riskd::testing
