#include "internal/database/postgres/pg_partition_fence.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/postgres/pg_queries.h"

namespace riskd::database {
namespace {

// The newest assignment each fenced partition of `events` was read under.
std::map<int32_t, uint64_t> NewestAssignments(std::span<const structs::Message> events) {
  std::map<int32_t, uint64_t> newest;
  for (const structs::Message& event : events) {
    if (event.partition < 0) continue;
    uint64_t& assignment = newest[event.partition];
    assignment = std::max(assignment, event.assignment);
  }
  return newest;
}

// "{0,3,7}": an integer[] parameter in text form.
template <typename Map>
std::string PartitionArray(const Map& partitions) {
  std::string array = "{";
  for (const auto& [partition, unused] : partitions) {
    if (array.size() > 1) array += ',';
    array += std::to_string(partition);
  }
  return array + "}";
}

template <typename Partitions>
std::string PartitionList(const Partitions& partitions) {
  std::string list;
  for (const int32_t partition : partitions) {
    if (!list.empty()) list += ", ";
    list += std::to_string(partition);
  }
  return list;
}

template <typename T>
bool ParseField(const PGresult* rows, int row, int column, T& value) {
  const std::string_view text(PQgetvalue(rows, row, column),
                              static_cast<size_t>(PQgetlength(rows, row, column)));
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
}

// A failure of the claims' statements is the store's, never an event's.
Status Shared(const Status& failure) {
  return Status::Error(failure.text(), FailureScope::kShared);
}

template <typename Partitions>
Status Moved(const Partitions& partitions) {
  return Status::Error((partitions.size() == 1 ? "partition " : "partitions ") +
                           PartitionList(partitions) +
                           " claimed by another instance since this one read its events",
                       FailureScope::kMoved);
}

}  // namespace

bool PgPartitionFence::Fenced(std::span<const structs::Message> events) {
  return std::any_of(events.begin(), events.end(),
                     [](const structs::Message& event) { return event.partition >= 0; });
}

bool PgPartitionFence::Holds(const structs::Message& message) const {
  if (message.partition < 0) return true;
  if (const auto lost = lost_through_.find(message.partition);
      lost != lost_through_.end() && message.assignment <= lost->second) {
    return false;
  }
  const auto claim = claims_.find(message.partition);
  return claim == claims_.end() || message.assignment >= claim->second.assignment;
}

Status PgPartitionFence::Claim(PgConnection& connection, std::span<const structs::Message> events) {
  const std::map<int32_t, uint64_t> newest = NewestAssignments(events);
  std::set<int32_t> moved;
  for (const structs::Message& event : events) {
    if (event.partition < 0) continue;
    // An event read before its partition was given up and assigned again
    // belongs to the assignment given up.
    const uint64_t assignment = newest.at(event.partition);
    if (event.assignment < assignment) {
      uint64_t& lost = lost_through_[event.partition];
      lost = std::max(lost, assignment - 1);
    }
    if (!Holds(event)) moved.insert(event.partition);
  }
  if (!moved.empty()) return Moved(moved);

  std::map<int32_t, uint64_t> wanted;
  for (const auto& [partition, assignment] : newest) {
    const auto claim = claims_.find(partition);
    if (claim == claims_.end() || claim->second.assignment < assignment) {
      wanted.emplace(partition, assignment);
    }
  }
  if (wanted.empty()) return Status();
  PgParams params;
  params.AddText(PartitionArray(wanted));
  Result<PgResult> claimed = connection.ExecParams(kPgClaimPartitions, params, 0);
  if (!claimed.ok()) return Shared(claimed.status());
  const PGresult* rows = claimed.value().get();
  for (int row = 0; row < PQntuples(rows); ++row) {
    int32_t partition = 0;
    int64_t generation = 0;
    if (!ParseField(rows, row, 0, partition) || !ParseField(rows, row, 1, generation) ||
        !wanted.contains(partition)) {
      return Status::Error("the claim of partitions " + PartitionArray(wanted) +
                           " gave a row it was not asked for");
    }
    claims_[partition] = OwnClaim{wanted.at(partition), generation};
  }
  if (PQntuples(rows) != static_cast<int>(wanted.size())) {
    return Status::Error("the claim of partitions " + PartitionArray(wanted) + " gave " +
                         std::to_string(PQntuples(rows)) + " rows");
  }
  return Status();
}

Status PgPartitionFence::Check(PgConnection& connection, std::span<const structs::Message> events) {
  const std::map<int32_t, uint64_t> newest = NewestAssignments(events);
  if (newest.empty()) return Status();
  PgParams params;
  params.AddText(PartitionArray(newest));
  Result<PgResult> locked = connection.ExecParams(kPgFenceClaims, params, 0);
  if (!locked.ok()) return Shared(locked.status());
  const PGresult* rows = locked.value().get();
  std::map<int32_t, int64_t> stored;
  for (int row = 0; row < PQntuples(rows); ++row) {
    int32_t partition = 0;
    int64_t generation = 0;
    if (!ParseField(rows, row, 0, partition) || !ParseField(rows, row, 1, generation)) {
      return Status::Error("partition_claims holds a row that is not two integers");
    }
    stored[partition] = generation;
  }
  std::vector<int32_t> moved;
  for (const auto& [partition, unused] : newest) {
    const auto claim = claims_.find(partition);
    const auto found = stored.find(partition);
    // A claim row gone (the table emptied by hand) proves no ownership
    // either: this instance writes only under a claim it can see.
    if (claim != claims_.end() && found != stored.end() &&
        found->second == claim->second.generation) {
      continue;
    }
    moved.push_back(partition);
    uint64_t& lost = lost_through_[partition];
    lost = std::max(lost, newest.at(partition));
    if (claim != claims_.end()) claims_.erase(claim);
  }
  return moved.empty() ? Status() : Moved(moved);
}

}  // namespace riskd::database
