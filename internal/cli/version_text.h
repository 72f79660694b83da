// The --version line: riskd's version, commit and build date, and the
// versions of the C libraries it runs with, as the libraries themselves
// report them (the shared objects loaded, not the headers built against).
#pragma once

#include <string>

namespace riskd::cli {

// One line, no newline, e.g.
// "riskd 1.0.0 (3f8b51c0a1b2, built 2026-01-05T10:00:00Z) librdkafka 2.0.2, SQLite 3.40.1, libpq 15.10, OpenSSL 3.0.15"
std::string VersionLine();

}  // namespace riskd::cli
