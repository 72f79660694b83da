/*
 * Sets the offset at which each newly assigned partition is read, taking the store's position over
 * the group's. Place first gets the positions, waiting until the store answers or a stop is asked
 * for, then plans each partition against the range the broker retains and writes the result into
 * the caller's list. A store that predates positions is given some first: the group's committed
 * offsets, or none for a replica. The caller must assign the list afterwards; nothing is assigned
 * here.
 */
#include "internal/connector/start_positions.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/connector/consumer.h"
#include "internal/connector/kafka_handles.h"
#include "internal/connector/start_offsets.h"
#include "internal/connector/topic_partitions.h"
#include "internal/logs/logger.h"
#include "internal/metrics/consumer_progress.h"
#include "internal/metrics/service_metrics.h"

namespace riskd::connector {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/connector";
using logs::LogLevel;

// Applies to each broker request separately, so placing several partitions with a silent broker
// can take this long for each.
constexpr int kBrokerTimeoutMs = 10'000;
constexpr std::chrono::milliseconds kFirstRetryWait{50};
constexpr std::chrono::milliseconds kMaxRetryWait{5000};

// Asks the broker itself rather than librdkafka's cached values, which are not known before a
// partition has been fetched. Any failure or implausible answer becomes nullopt, which PlanStart
// treats as a range not known.
std::optional<Watermarks> RangeOf(rd_kafka_t* handle, int32_t partition) {
  int64_t low = -1;
  int64_t high = -1;
  if (rd_kafka_query_watermark_offsets(handle, kTopic, partition, &low, &high, kBrokerTimeoutMs) !=
          RD_KAFKA_RESP_ERR_NO_ERROR ||
      low < 0 || high < low) {
    return std::nullopt;
  }
  return Watermarks{low, high};
}

// Lists offsets by partition number, the map's order, for example "partition 0 at 12, partition 1
// at 7".
std::string OffsetList(const std::map<int32_t, int64_t>& offsets) {
  if (offsets.empty()) return "none";
  std::string list;
  for (const auto& [partition, offset] : offsets) {
    if (!list.empty()) list += ", ";
    list += "partition " + std::to_string(partition) + " at " + std::to_string(offset);
  }
  return list;
}

// Says what the plan means for the operator: a warning for events that can
// never be read, a rebuild's start.
void Report(int32_t partition, std::optional<int64_t> position, const StartOffset& start,
            std::optional<Watermarks> range, RebuildProgress& rebuilds) {
  using Reason = StartOffset::Reason;
  // This reason implies that both the position and the range are known, so dereferencing them here
  // is sound; the same holds for kPastEnd.
  if (start.reason == Reason::kBelowRetention) {
    LOG_MESSAGE(LogLevel::kWarning, "Partition ", partition, " of ", kTopic,
                " no longer holds the events from offset ", *position,
                " that the store has not applied: ", start.unreadable,
                " offsets can never be read. Reading from offset ", range->low,
                ", the first it still holds.");
    // The cast cannot wrap: the reason is given only when the position is below `low`, so the
    // difference is at least 1.
    metrics::Service().ingest.unreadable_offsets.Add(static_cast<uint64_t>(start.unreadable));
  } else if (start.reason == Reason::kPastEnd) {
    LOG_MESSAGE(LogLevel::kWarning, "The store's position of partition ", partition, " of ",
                kTopic, ", offset ", *position, ", is past the partition's end, offset ",
                range->high, " (was the topic deleted and made again?): the events it held "
                "after what the store applied can never be read. Reading from offset ",
                range->low, ", the first it holds.");
  }
  // PlanStart leaves `rebuild` false when the range is not known, and sets an offset in every
  // other case, so both dereferences in the Begin call below hold.
  if (!start.rebuild) return;
  // The last text covers the two remaining reasons, a position below the retained range and one
  // past the end.
  const char* why = start.reason == Reason::kPosition  ? "the store is far behind"
                    : start.reason == Reason::kNoPosition ? "the store has no position for it"
                                                          : "the store's position is not in the topic";
  rebuilds.Begin(partition, *start.offset, range->high, why);
}

}  // namespace

// Asks for the group's committed offset of every partition of the topic, not just those assigned
// to this consumer, so that the result covers partitions other members hold.
Result<std::map<int32_t, int64_t>> CommittedOffsets(rd_kafka_t* handle) {
  Result<std::vector<int32_t>> numbers = TopicPartitions(handle, kBrokerTimeoutMs);
  if (!numbers.ok()) return numbers.status();
  PartitionList partitions(rd_kafka_topic_partition_list_new(1));
  for (const int32_t partition : numbers.value()) {
    rd_kafka_topic_partition_list_add(partitions.get(), kTopic, partition);
  }
  // A request that fails as a whole is an error, not an empty result, which would read as a group
  // that never committed.
  if (const rd_kafka_resp_err_t code =
          rd_kafka_committed(handle, partitions.get(), kBrokerTimeoutMs);
      code != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Status::Error(rd_kafka_err2str(code));
  }
  std::map<int32_t, int64_t> committed;
  for (int i = 0; i < partitions->cnt; ++i) {
    const rd_kafka_topic_partition_t& p = partitions->elems[i];
    // A partition without a commit comes back with a negative offset and is left out, as is one
    // with an error of its own. With 0 at 12 and 1 never committed, the map holds only 0.
    if (p.err == RD_KAFKA_RESP_ERR_NO_ERROR && p.offset >= 0) committed[p.partition] = p.offset;
  }
  return committed;
}

Result<structs::StoredPositions> StartPositions::ReadOrAdopt(rd_kafka_t* handle) {
  Result<structs::StoredPositions> stored = store_.Read();
  // Returns both a failed read and a store that already has positions; only a store from before
  // positions goes on to adopt some.
  if (!stored.ok() || !stored.value().predates_positions) return stored;
  if (!adopt_group_offsets_) {
    // Adopting an empty set still counts as adopting: later reads should find a store with no
    // positions rather than one that predates them. Each partition then plans as kNoPosition.
    Result<structs::StoredPositions> none = store_.Adopt({});
    if (none.ok()) {
      LOG_MESSAGE(LogLevel::kInfo,
                  "The store was written by a riskd that kept no positions: as a replica it "
                  "reads every partition from the earliest offset the topic holds, since the "
                  "group's offsets say nothing of partitions it never held.");
    }
    return none;
  }
  Result<std::map<int32_t, int64_t>> committed = CommittedOffsets(handle);
  // Returns before Adopt, so the store stays unadopted and the next attempt asks the group again.
  // Adopting an empty set here would lose the group's place for good.
  if (!committed.ok()) {
    return Status::Error("the group's committed offsets could not be read: " +
                         committed.status().text());
  }
  Result<structs::StoredPositions> adopted = store_.Adopt(committed.value());
  // Logged only once the store has taken the offsets; a failed Adopt is returned and retried by
  // Positions.
  if (adopted.ok()) {
    LOG_MESSAGE(LogLevel::kInfo,
                "The store was written by a riskd that kept no positions: it takes the group's "
                "committed offsets as its positions, once (",
                OffsetList(committed.value()), "); nothing is read again.");
  }
  return adopted;
}

// Tries until the positions are read, with no limit on attempts, since reading without them could
// repeat or skip events. Gives nullopt only when stopping.
std::optional<structs::StoredPositions> StartPositions::Positions(rd_kafka_t* handle) {
  // The wait doubles from 50 ms up to its cap: 50, 100, 200, 400, 800, 1600, 3200, then 5000 each
  // time.
  for (std::chrono::milliseconds wait = kFirstRetryWait;; wait = std::min(wait * 2, kMaxRetryWait)) {
    if (stop_.load()) return std::nullopt;
    Result<structs::StoredPositions> stored = ReadOrAdopt(handle);
    if (stored.ok()) return std::move(stored.value());
    LOG_MESSAGE(LogLevel::kWarning,
                "The store's positions could not be read; no partition is read until they are: ",
                stored.status());
    // Sleeps in slices of 20 ms so that a stop is noticed quickly even during the longest wait.
    for (auto until = std::chrono::steady_clock::now() + wait;
         std::chrono::steady_clock::now() < until && !stop_.load();) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

std::optional<std::vector<metrics::PartitionStart>> StartPositions::Place(
    rd_kafka_t* handle, rd_kafka_topic_partition_list_t* assigned) {
  // Read once for the whole list and before any offset is set, so a stop leaves the caller's list
  // untouched.
  const std::optional<structs::StoredPositions> stored = Positions(handle);
  if (!stored) return std::nullopt;
  std::vector<metrics::PartitionStart> starts;
  for (int i = 0; i < assigned->cnt; ++i) {
    rd_kafka_topic_partition_t& p = assigned->elems[i];
    // A partition missing from the store's positions is a normal case, such as one added to the
    // topic later, and is planned as having none.
    const auto found = stored->next.find(p.partition);
    const std::optional<int64_t> position =
        found == stored->next.end() ? std::nullopt : std::optional<int64_t>(found->second);
    const std::optional<Watermarks> range = RangeOf(handle, p.partition);
    const StartOffset start = PlanStart(position, range);
    Report(p.partition, position, start, range, rebuilds_);
    // Without an offset, librdkafka is told to begin at the earliest record and finds out which
    // that is when it fetches.
    p.offset = start.offset ? *start.offset : RD_KAFKA_OFFSET_BEGINNING;
    // -1 marks a start or an end that is not known; callers must check for it before using the
    // value as an offset.
    starts.push_back({.partition = p.partition,
                      .start = start.offset.value_or(-1),
                      .high_watermark = range ? range->high : -1});
  }
  return starts;
}

}  // namespace riskd::connector
