// The user risk store: ./data/local.db and its table `users`.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "internal/status/status.h"
#include "internal/structs/message.h"
#include "internal/structs/user.h"

namespace riskd::database {

// Opens the store and creates `users` when missing. Returns in every case;
// failures are logged. REQUIRES: logs::InitLogs has returned.
void ConnectDatabase();

// Called by the writer thread once the outcomes of a batch of events are
// final (each applied, or failed, logged and dropped), with the batch in the
// order the events were submitted; batches come in submission order too.
using OutcomeCallback = std::function<void(std::span<const structs::Message>)>;

// Starts the one store writer thread. Events submitted with InsertRiskLevel
// are applied in submission order. REQUIRES: ConnectDatabase has returned;
// called once.
void StartWriter(OutcomeCallback on_outcome);

// Hands one event to the writer; waits while the writer's queue is full.
void InsertRiskLevel(structs::Message message);

// True when at least one row has this user_id; false when none has or the
// count fails (logged). Safe from any thread.
bool CheckIfUserExists(const std::string& user_id);

// The earliest-inserted row of this user. Safe from any thread.
Result<structs::User> GetUser(const std::string& user_id);

}  // namespace riskd::database
