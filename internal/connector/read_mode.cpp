/*
 * Parses the `replica` key into a ReadMode and keeps the mode the process runs in. Parsing does
 * not set anything: the caller passes an accepted mode to SetReadMode.
 */
#include "internal/connector/read_mode.h"

#include <atomic>
#include <string>

#include "internal/config/ascii_lower.h"

namespace riskd::connector {
namespace {
std::atomic<ReadMode> configured_mode{ReadMode::kGroup};
}  // namespace

Result<ReadMode> ParseReadMode(std::string_view replica_text, bool shared_store) {
  const std::string value = config::AsciiLower(replica_text);
  if (value.empty() || value == "false") return ReadMode::kGroup;
  // Blanks are not trimmed, so "true " is refused; the message quotes the text as it was written,
  // not its lowered form.
  if (value != "true") {
    return Status::Error("replica " + std::string(replica_text) + ": not true or false");
  }
  if (shared_store) {
    return Status::Error(
        "replica: true cannot be used with database_url: a shared database already answers "
        "every user from every instance; a replica keeps every user in its own data/local.db");
  }
  return ReadMode::kReplica;
}

// Relaxed order is enough, as the mode guards no other data.
ReadMode ConfiguredReadMode() { return configured_mode.load(std::memory_order_relaxed); }

void SetReadMode(ReadMode mode) { configured_mode.store(mode, std::memory_order_relaxed); }

}  // namespace riskd::connector
