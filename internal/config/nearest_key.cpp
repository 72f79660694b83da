#include "internal/config/nearest_key.h"

#include <algorithm>
#include <vector>

namespace riskd::config {
namespace {

constexpr size_t kLongKey = 12;

}  // namespace

size_t EditDistance(std::string_view a, std::string_view b) {
  // Optimal string alignment: three rows of the table suffice.
  std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t replace = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, replace});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    before.swap(previous);
    previous.swap(current);
  }
  return previous[b.size()];
}

std::optional<std::string_view> NearestKey(std::string_view key,
                                           std::span<const std::string_view> known) {
  // Two edits only in a long key: in a short one they make another word
  // (kafka_host is not a slip of kafka_port).
  const size_t most_edits = key.size() >= kLongKey ? 2 : 1;
  std::optional<std::string_view> nearest;
  size_t nearest_distance = most_edits + 1;
  for (std::string_view candidate : known) {
    const size_t distance = EditDistance(key, candidate);
    if (distance < nearest_distance && distance * 3 < key.size()) {
      nearest = candidate;
      nearest_distance = distance;
    }
  }
  return nearest;
}

}  // namespace riskd::config
