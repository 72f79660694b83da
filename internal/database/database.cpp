// Placeholder until the store lands.
#include "internal/database/database.h"

namespace riskd::database {
void ConnectDatabase() {}
void StartWriter(OutcomeCallback) {}
void InsertRiskLevel(structs::Message) {}
bool CheckIfUserExists(const std::string&) { return false; }
Result<structs::User> GetUser(const std::string&) { return Status::Error("sql: no rows in result set"); }
}  // namespace riskd::database
