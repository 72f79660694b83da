/*
 * Reads the shutdown_drain text as a count of seconds, refusing whatever is not wholly a number in
 * range.
 */
#include "internal/service/shutdown_drain.h"

#include <charconv>
#include <cstdint>
#include <string>

namespace riskd::service {

Result<std::chrono::seconds> ParseShutdownDrain(std::string_view text) {
  if (text.empty()) return std::chrono::seconds(0);
  int64_t value = -1;
  // from_chars stops without error at the first character it cannot use: "15s" yields 15, and only
  // the end check refuses it.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > kMaxShutdownDrain.count()) {
    return Status::Error("shutdown_drain " + std::string(text) +
                         ": not a whole number of seconds from 0 to " +
                         std::to_string(kMaxShutdownDrain.count()));
  }
  return std::chrono::seconds(value);
}

}  // namespace riskd::service
