// TopicAdmin: changes the test broker's topic for tests that need another
// shape of it, through the admin API on the PLAINTEXT listener.
//
//   TopicAdmin admin;
//   ASSERT_TRUE(admin.GrowTo(8).ok());      // partitions can only be added
//   ASSERT_TRUE(admin.Recreate(4).ok());    // back to what other tests expect
//
// Recreate drops every record of the topic and, with the topic, the offsets
// groups committed for it: only for a test that restores the topic after
// itself, with no riskd running.
#pragma once

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace riskd::testing {

class TopicAdmin {
 public:
  TopicAdmin();
  ~TopicAdmin();
  TopicAdmin(const TopicAdmin&) = delete;
  TopicAdmin& operator=(const TopicAdmin&) = delete;

  // Adds partitions until the topic has `partitions`. An error text, or "".
  std::string GrowTo(int partitions);
  // Deletes the topic and creates it again empty with `partitions`,
  // waiting (up to `timeout`) while the broker still finishes the deletion.
  // An error text, or "".
  std::string Recreate(int partitions,
                       std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // Deletes the records of each partition of `before` below its offset, as
  // retention (or kafka-delete-records) does: the partition's first offset
  // becomes that one. An error text, or "".
  std::string DeleteRecordsBefore(const std::map<int32_t, int64_t>& before);
  // Deletes every record the topic holds now (each partition's first offset
  // becomes its end). An error text, or "".
  std::string DeleteAllRecords();
  // The two halves of Recreate: the topic gone (already gone is fine), and
  // made with `partitions` once the broker lets it. An error text, or "".
  std::string Delete();
  std::string Create(int partitions,
                     std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // The topic's partition count from the broker's metadata; -1 when unknown.
  int Partitions();

 private:
  rd_kafka_t* handle_ = nullptr;
};

// Gives the topic back its usual four partitions, empty, whatever the test
// did to it: the tests after it expect them. `stop_readers` first stops
// every riskd of the test (Recreate wants none running).
class TopicRestorer {
 public:
  explicit TopicRestorer(std::function<void()> stop_readers)
      : stop_readers_(std::move(stop_readers)) {}
  ~TopicRestorer();
  TopicRestorer(const TopicRestorer&) = delete;
  TopicRestorer& operator=(const TopicRestorer&) = delete;

 private:
  std::function<void()> stop_readers_;
};

}  // namespace riskd::testing
