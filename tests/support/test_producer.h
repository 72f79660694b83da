// TestProducer: sends records to the test broker's PLAINTEXT listener, for
// whole-process tests that need events on ENTITY_RISK_LEVEL.
//
//   TestProducer producer;
//   producer.Send(R"({"user_id":"u1","risk_level":3})", "u1");
//   producer.Flush();   // every record acknowledged, or the test fails
//   producer.positions()[0];   // where the broker put the first record
//
// Records with the same key land on the same partition, so they are read in
// the order sent. Not thread-safe: one producer per thread.
#pragma once

#include <librdkafka/rdkafka.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace riskd::testing {

// Where the broker stored one record; partition -1 until it is acknowledged.
struct RecordPosition {
  int32_t partition = -1;
  int64_t offset = -1;
};

class TestProducer {
 public:
  TestProducer();
  ~TestProducer();
  TestProducer(const TestProducer&) = delete;
  TestProducer& operator=(const TestProducer&) = delete;

  // Queues one record; `value` nullopt sends a record without a value.
  // Returns the record's number: its index in positions().
  size_t Send(const std::optional<std::string>& value, std::string_view key);
  // Waits until every queued record is acknowledged by the broker (at most
  // `timeout_ms`); fails the test for each one that was not.
  void Flush(int timeout_ms = 30000);

  // One entry per record sent, in the order sent; filled in as the broker
  // acknowledges them (Flush waits for all).
  const std::vector<RecordPosition>& positions() const { return positions_; }

 private:
  static void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* message, void* opaque);

  rd_kafka_t* handle_ = nullptr;
  std::vector<RecordPosition> positions_;
  int failed_ = 0;
  std::string first_failure_;
};

// The topic and the consumer group outlive every test and run: a user id no
// earlier run used keeps each check honest. "<prefix>-<pid>-<time>-<n>".
std::string FreshId(const std::string& prefix);

}  // namespace riskd::testing
