/*
 * Turns argv into a Command and carries it out in two steps: ParseArguments only decides, and
 * HandleArguments does the printing and picks the exit status. The decision touches no stream, so
 * it can be tested on its own. An answer counts as given only once standard output has been
 * flushed.
 */
#include "internal/cli/command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/cli/help_text.h"
#include "internal/cli/version_text.h"

namespace riskd::cli {
namespace {

Command::Kind KindOf(std::string_view argument) {
  if (argument == "--version" || argument == "-V") return Command::Kind::kVersion;
  if (argument == "--help" || argument == "-h") return Command::Kind::kHelp;
  return Command::Kind::kRefuse;
}

// Writes `text` to standard output and reports whether it all got there:
// `riskd --version > /dev/full` must not claim success.
bool WriteOut(const std::string& text) {
  // fwrite may only fill stdio's buffer, so a full device can first show up in fflush. The flush
  // comes first in the test below so that it also runs after a short write.
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) == 0 && written) return true;
  std::fprintf(stderr, "riskd: cannot write to standard output: %s\n", std::strerror(errno));
  return false;
}

}  // namespace

Command ParseArguments(std::span<const char* const> arguments) {
  if (arguments.empty()) return {};
  const Command::Kind kind = KindOf(arguments[0]);
  // The first argument is judged before the count: `--debug --help` names --debug, while `--help
  // extra` gets past here and names extra.
  if (kind == Command::Kind::kRefuse) return {kind, arguments[0]};
  // --version and --help take nothing after them.
  if (arguments.size() > 1) return {Command::Kind::kRefuse, arguments[1]};
  return {kind, {}};
}

std::string RefusalLine(std::string_view argument) {
  return "riskd: unexpected argument \"" + std::string(argument) +
         "\": riskd takes no arguments but --version and --help (see riskd --help)";
}

std::optional<int> HandleArguments(int argc, const char* const* argv) {
  // Without the test, an argc of 0 would turn argc - 1 into a huge unsigned length.
  const std::span<const char* const> arguments =
      argc > 1 ? std::span<const char* const>(argv + 1, argc - 1) : std::span<const char* const>();
  const Command command = ParseArguments(arguments);
  switch (command.kind) {
    case Command::Kind::kRun:
      return std::nullopt;
    case Command::Kind::kVersion:
      return WriteOut(VersionLine() + "\n") ? 0 : 2;
    case Command::Kind::kHelp:
      return WriteOut(HelpText()) ? 0 : 2;
    case Command::Kind::kRefuse:
      std::fprintf(stderr, "%s\n", RefusalLine(command.refused).c_str());
      return 2;
  }
  return 2;
}

}  // namespace riskd::cli
