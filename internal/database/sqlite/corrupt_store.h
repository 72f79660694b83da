// A store file SQLite cannot read as a database is set aside at start,
// never deleted, and the store is rebuilt from the topic.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "internal/status/status.h"

namespace riskd::database {

// The name a corrupt `path` is kept under: "<path>.corrupt-<UTC time>",
// e.g. ./data/local.db.corrupt-20261218T101500Z.
std::string CorruptName(const std::string& path, std::time_t now);

// The file's fault when SQLite says `path` is corrupt or not a database
// (its quick check included); nullopt for a file that is sound, missing, or
// cannot be looked at now (locked, unreadable: those fail later as they
// always have).
std::optional<std::string> CorruptionOf(const std::string& path);

// When `path` is corrupt: renames it, with its -wal, -shm and -journal
// files, to CorruptName (keeping every byte, so it can still be examined
// with its log), writes one error record naming the new name, and returns
// it. nullopt when the file is not corrupt, or when the rename failed
// (logged: the store then fails as it would have).
std::optional<std::string> SetAsideIfCorrupt(const std::string& path);

}  // namespace riskd::database
