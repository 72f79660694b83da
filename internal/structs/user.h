// User: one stored user as read back from the store. FirstAdded and
// LastUpdate hold the times already rendered by the store's read-back rule.
#pragma once

#include <cstdint>
#include <string>

namespace riskd::structs {

struct User {
  std::string UserID;
  std::string FirstAdded;
  std::string LastUpdate;
  int64_t RiskLevel = 0;
};

}  // namespace riskd::structs
