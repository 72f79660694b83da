// NearestKey: the known key a misspelt one was most likely meant to be,
// for the warning about a key riskd does not read ("ops_adress": did you
// mean ops_address?).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace riskd::config {

// The entry of `known` fewest single-character edits (insert, delete,
// replace, swap of neighbours) away from `key`, when that is one (two for
// a key of 12 characters or more) and less than a third of `key`'s length:
// beyond that, a suggestion is a guess. The first of equally near entries
// wins; none when nothing is near.
std::optional<std::string_view> NearestKey(std::string_view key,
                                           std::span<const std::string_view> known);

// The edits between `a` and `b` as NearestKey counts them.
size_t EditDistance(std::string_view a, std::string_view b);

}  // namespace riskd::config
