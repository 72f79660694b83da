// riskd's command line. The service itself takes no arguments (it is set up
// by its working directory and CONFIG_URL); the only ones it knows are those
// that describe it, and they do nothing else: no configuration is fetched,
// no file is touched.
//
//   if (std::optional<int> status = cli::HandleArguments(argc, argv)) return *status;
//   ... start the service ...
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace riskd::cli {

struct Command {
  enum class Kind { kRun, kVersion, kHelp, kRefuse };
  Kind kind = Kind::kRun;
  std::string refused;  // kRefuse: the argument named in the refusal
};

// No arguments: kRun. `--version`/`-V` or `--help`/`-h` alone: that. Anything
// else is refused, naming the first argument that cannot stand where it is.
Command ParseArguments(std::span<const char* const> arguments);

// The one line a refusal writes on standard error.
std::string RefusalLine(std::string_view argument);

// Parses argv and, unless it asks for the service to run, writes what was
// asked for (to standard output, a refusal to standard error) and returns
// the exit status: 0 when answered, 2 when refused or when the answer could
// not be written. nullopt: start the service.
std::optional<int> HandleArguments(int argc, const char* const* argv);

}  // namespace riskd::cli
