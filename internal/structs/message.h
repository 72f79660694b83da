// Message: one risk event as read from Kafka and handed to the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace riskd::structs {

struct Message {
  std::string UserID;
  int64_t RiskLevel = 0;
  std::string Timestamp;

  // Where the event came from, so its Kafka offset can be stored once the
  // event's outcome is final. Not part of the event's text or JSON form.
  // partition < 0 marks an event that did not come from Kafka (tests).
  int32_t partition = -1;
  int64_t offset = -1;
  // The consumer's assignment the event was read under: it grows each time
  // partitions are given up in a rebalance. An event of an earlier
  // assignment than the current one belongs to whoever holds its partition
  // now, and is given up rather than applied.
  uint64_t assignment = 0;
};

// The form the pump writes into the log: "{" UserID " " RiskLevel " "
// Timestamp "}", texts verbatim (no quotes, no escaping).
std::string TextForm(const Message& message);

// What an event counts for against the byte bounds of the queues it waits
// in: itself and its texts. nullopt (a queue's end mark) weighs nothing.
size_t HeldBytes(const std::optional<Message>& message);

}  // namespace riskd::structs
