// ReadMode: how this instance reads the topic, from the `replica` key.
//  - kGroup (the default): a member of the consumer group, reading the
//    partitions the group gives it and committing offsets under the group.
//  - kReplica: every partition, assigned by riskd itself, outside the
//    group: it never joins it and never commits under it, so replicas and
//    group members never disturb each other. Its positions are its store's.
#pragma once

#include <string_view>

#include "internal/status/status.h"

namespace riskd::connector {

enum class ReadMode { kGroup, kReplica };

// `replica_text` is the key's value ("true" or "false", letter case aside;
// absent or empty: false); `shared_store` whether database_url is set. A
// replica keeps every user in its own file: with a shared database, which
// already answers every user from any instance, it is refused.
Result<ReadMode> ParseReadMode(std::string_view replica_text, bool shared_store);

// The mode the process reads in; kGroup until SetReadMode. Any thread.
ReadMode ConfiguredReadMode();
// REQUIRES: called once on the main thread before the consumer starts.
void SetReadMode(ReadMode mode);

}  // namespace riskd::connector
