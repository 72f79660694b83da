// StoredPositions: where the store says reading of each partition resumes.
//
// The store keeps, per partition, the next offset to read, written in the
// same transaction as the events it follows: it is the truth of what was
// applied. The consumer asks for it on every assignment, and the group's
// committed offsets never decide where reading starts, except once, for a
// store written before it kept positions.
#pragma once

#include <cstdint>
#include <map>

#include "internal/status/status.h"

namespace riskd::structs {

struct StoredPositions {
  // The store holds users but was written by a riskd that kept no
  // positions: what it applied is what the group committed, and it takes
  // those offsets once (PositionStore::Adopt) instead of reading again.
  bool predates_positions = false;
  // The next offset to read, by partition. A partition missing here has no
  // position: it is read from its earliest retained offset.
  std::map<int32_t, int64_t> next;
};

// The store's side of positions, for the consumer thread. Implementations
// use connections of their own, never the writer's.
class PositionStore {
 public:
  virtual ~PositionStore() = default;

  // The store's positions. A position that is not a whole number, or is
  // negative, is left out with a warning record. A failure is store-wide:
  // the caller tries again.
  virtual Result<StoredPositions> Read() = 0;

  // For a store that predates positions: makes it keep them, starting from
  // `committed` (the group's committed offsets by partition), in one
  // transaction; another instance that did so first wins. Returns the
  // positions the store holds afterwards.
  virtual Result<StoredPositions> Adopt(const std::map<int32_t, int64_t>& committed) = 0;
};

}  // namespace riskd::structs
