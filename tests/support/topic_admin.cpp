/*
 * Turns librdkafka's asynchronous admin requests into blocking calls that return an error text,
 * empty on success. A request is sent with a temporary queue of its own, and the method then waits
 * on that queue for the one result event. TopicResult reads the answer for creating, deleting and
 * growing the topic; DeleteRecordsBefore reads its own, since that result is a list of partitions.
 * Recreate chains Delete and Create, and TopicRestorer runs it when a test ends.
 */
#include "tests/support/topic_admin.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "tests/support/test_broker.h"
#include "tests/support/test_kafka_client.h"

namespace riskd::testing {
namespace {

constexpr int kTimeoutMs = 30000;

// Makes a deleter type out of a C destroy function. The function is a template argument, so the
// unique_ptr stores no function pointer and each handle type is tied to its own destroy call.
template <auto Destroy>
struct Destroyer {
  template <typename T>
  void operator()(T* p) const {
    Destroy(p);
  }
};
using Queue = std::unique_ptr<rd_kafka_queue_t, Destroyer<rd_kafka_queue_destroy>>;
using Event = std::unique_ptr<rd_kafka_event_t, Destroyer<rd_kafka_event_destroy>>;
using Options = std::unique_ptr<rd_kafka_AdminOptions_t, Destroyer<rd_kafka_AdminOptions_destroy>>;

// The error text of an admin request's one topic result ("" when it went
// well), waiting for its answer on `queue`.
std::string TopicResult(rd_kafka_queue_t* queue) {
  // The wait is 5 seconds longer than the operation timeout given to the broker, 35 seconds in
  // all, so a broker that gives up at 30 can still say so. The event owns the results and texts
  // read below; they are copied into the returned string before it is destroyed.
  Event event(rd_kafka_queue_poll(queue, kTimeoutMs + 5000));
  if (!event) return "no answer from the broker";
  // Errors come on two levels: this one concerns the whole request, and the topic's own result
  // further down can still hold an error when the request itself went through.
  if (rd_kafka_event_error(event.get()) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return rd_kafka_event_error_string(event.get());
  }
  const rd_kafka_topic_result_t* const* results = nullptr;
  size_t count = 0;
  switch (rd_kafka_event_type(event.get())) {
    case RD_KAFKA_EVENT_CREATETOPICS_RESULT:
      results = rd_kafka_CreateTopics_result_topics(
          rd_kafka_event_CreateTopics_result(event.get()), &count);
      break;
    case RD_KAFKA_EVENT_DELETETOPICS_RESULT:
      results = rd_kafka_DeleteTopics_result_topics(
          rd_kafka_event_DeleteTopics_result(event.get()), &count);
      break;
    case RD_KAFKA_EVENT_CREATEPARTITIONS_RESULT:
      results = rd_kafka_CreatePartitions_result_topics(
          rd_kafka_event_CreatePartitions_result(event.get()), &count);
      break;
    default:
      return "unexpected answer " + std::string(rd_kafka_event_name(event.get()));
  }
  if (count != 1) return "no result for the topic";
  if (rd_kafka_topic_result_error(results[0]) == RD_KAFKA_RESP_ERR_NO_ERROR) return "";
  const char* text = rd_kafka_topic_result_error_string(results[0]);
  return text != nullptr ? text : rd_kafka_err2str(rd_kafka_topic_result_error(results[0]));
}

}  // namespace

// The admin API works on a client of either type; a producer handle needs no consumer group.
TopicAdmin::TopicAdmin() { handle_ = NewTestKafkaClient(RD_KAFKA_PRODUCER, "admin client"); }

TopicAdmin::~TopicAdmin() {
  if (handle_ != nullptr) rd_kafka_destroy(handle_);
}

std::string TopicAdmin::GrowTo(int partitions) {
  if (handle_ == nullptr) return "no admin client";
  char error[512];
  rd_kafka_NewPartitions_t* grow =
      rd_kafka_NewPartitions_new(kTopic, partitions, error, sizeof error);
  // On a null result librdkafka has written the reason into the error buffer, for example for a
  // partition count out of range.
  if (grow == nullptr) return error;
  Queue queue(rd_kafka_queue_new(handle_));
  Options options(rd_kafka_AdminOptions_new(handle_, RD_KAFKA_ADMIN_OP_CREATEPARTITIONS));
  (void)rd_kafka_AdminOptions_set_operation_timeout(options.get(), kTimeoutMs, error, sizeof error);
  rd_kafka_CreatePartitions(handle_, &grow, 1, options.get(), queue.get());
  // The admin call copies the request, so it can be destroyed while the answer is still on its
  // way.
  rd_kafka_NewPartitions_destroy(grow);
  return TopicResult(queue.get());
}

std::string TopicAdmin::Recreate(int partitions, std::chrono::milliseconds timeout) {
  if (const std::string deleted = Delete(); !deleted.empty()) return deleted;
  // The timeout bounds Create alone; Delete has the fixed wait of TopicResult.
  return Create(partitions, timeout);
}

std::string TopicAdmin::Delete() {
  if (handle_ == nullptr) return "no admin client";
  char error[512];
  {
    rd_kafka_DeleteTopic_t* topic = rd_kafka_DeleteTopic_new(kTopic);
    Queue queue(rd_kafka_queue_new(handle_));
    Options options(rd_kafka_AdminOptions_new(handle_, RD_KAFKA_ADMIN_OP_DELETETOPICS));
    (void)rd_kafka_AdminOptions_set_operation_timeout(options.get(), kTimeoutMs, error,
                                                      sizeof error);
    rd_kafka_DeleteTopics(handle_, &topic, 1, options.get(), queue.get());
    rd_kafka_DeleteTopic_destroy(topic);
    const std::string deleted = TopicResult(queue.get());
    // A topic that was already gone counts as deleted. TopicResult gives back text and no code, so
    // the check is on the wording; leaving out the first letter of "nknown topic" matches both
    // "Unknown" and "unknown".
    if (!deleted.empty() && deleted.find("does not exist") == std::string::npos &&
        deleted.find("nknown topic") == std::string::npos) {
      return "deleting the topic: " + deleted;
    }
  }
  return "";
}

std::string TopicAdmin::Create(int partitions, std::chrono::milliseconds timeout) {
  if (handle_ == nullptr) return "no admin client";
  char error[512];
  // The broker may still be removing the old topic ("already exists" until
  // it is gone); a new topic shows in the metadata once it has a leader.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string failure = "not created";
  // The initial text makes the loop run at least once, even with a timeout of zero. Any failure is
  // retried, not just "already exists", and the deadline is checked after an attempt, so the last
  // one can end later than the deadline.
  while (!failure.empty()) {
    // The 1 is the replication factor, so a single broker is enough.
    rd_kafka_NewTopic_t* topic = rd_kafka_NewTopic_new(kTopic, partitions, 1, error, sizeof error);
    if (topic == nullptr) return error;
    Queue queue(rd_kafka_queue_new(handle_));
    Options options(rd_kafka_AdminOptions_new(handle_, RD_KAFKA_ADMIN_OP_CREATETOPICS));
    (void)rd_kafka_AdminOptions_set_operation_timeout(options.get(), kTimeoutMs, error,
                                                      sizeof error);
    rd_kafka_CreateTopics(handle_, &topic, 1, options.get(), queue.get());
    rd_kafka_NewTopic_destroy(topic);
    failure = TopicResult(queue.get());
    if (!failure.empty() && std::chrono::steady_clock::now() >= deadline) {
      return "creating the topic: " + failure;
    }
    if (!failure.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Partitions returns -1 while the topic is unknown or reports an error, which keeps this loop
  // waiting. It shares the deadline with the creation above and does not start a new one.
  while (Partitions() != partitions) {
    if (std::chrono::steady_clock::now() >= deadline) return "the new topic has no leader";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return "";
}

std::string TopicAdmin::DeleteRecordsBefore(const std::map<int32_t, int64_t>& before) {
  if (handle_ == nullptr) return "no admin client";
  if (before.empty()) return "";
  rd_kafka_topic_partition_list_t* offsets =
      rd_kafka_topic_partition_list_new(static_cast<int>(before.size()));
  for (const auto& [partition, offset] : before) {
    // The offset is the first one to keep: 5 removes the records at 0 to 4.
    rd_kafka_topic_partition_list_add(offsets, kTopic, partition)->offset = offset;
  }
  rd_kafka_DeleteRecords_t* records = rd_kafka_DeleteRecords_new(offsets);
  // The DeleteRecords request holds its own copy of the list.
  rd_kafka_topic_partition_list_destroy(offsets);
  char error[512];
  Queue queue(rd_kafka_queue_new(handle_));
  Options options(rd_kafka_AdminOptions_new(handle_, RD_KAFKA_ADMIN_OP_DELETERECORDS));
  (void)rd_kafka_AdminOptions_set_operation_timeout(options.get(), kTimeoutMs, error, sizeof error);
  rd_kafka_DeleteRecords(handle_, &records, 1, options.get(), queue.get());
  rd_kafka_DeleteRecords_destroy(records);
  Event event(rd_kafka_queue_poll(queue.get(), kTimeoutMs + 5000));
  if (!event) return "no answer from the broker";
  if (rd_kafka_event_error(event.get()) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return rd_kafka_event_error_string(event.get());
  }
  const rd_kafka_DeleteRecords_result_t* result = rd_kafka_event_DeleteRecords_result(event.get());
  const rd_kafka_topic_partition_list_t* done =
      result != nullptr ? rd_kafka_DeleteRecords_result_offsets(result) : nullptr;
  if (done == nullptr) return "no result for the records";
  // Partitions succeed or fail one by one. The first error is returned, though records of other
  // partitions may be gone by then.
  for (int i = 0; i < done->cnt; ++i) {
    if (done->elems[i].err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return "partition " + std::to_string(done->elems[i].partition) + ": " +
             rd_kafka_err2str(done->elems[i].err);
    }
  }
  return "";
}

std::string TopicAdmin::DeleteAllRecords() {
  if (handle_ == nullptr) return "no admin client";
  const int partitions = Partitions();
  if (partitions < 0) return "the topic's partitions are not known";
  std::map<int32_t, int64_t> ends;
  for (int32_t p = 0; p < partitions; ++p) {
    int64_t low = 0;
    int64_t high = 0;
    const rd_kafka_resp_err_t err =
        rd_kafka_query_watermark_offsets(handle_, kTopic, p, &low, &high, kTimeoutMs);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return rd_kafka_err2str(err);
    // The high watermark is the offset after the last record. With low 3 and high 10 the partition
    // is cut at 10; with both at 10 it is empty and is left out, and an empty map makes
    // DeleteRecordsBefore return at once.
    if (high > low) ends[p] = high;
  }
  return DeleteRecordsBefore(ends);
}

int TopicAdmin::Partitions() {
  if (handle_ == nullptr) return -1;
  rd_kafka_topic_t* topic = rd_kafka_topic_new(handle_, kTopic, nullptr);
  const rd_kafka_metadata_t* metadata = nullptr;
  int count = -1;
  if (rd_kafka_metadata(handle_, 0, topic, &metadata, kTimeoutMs) == RD_KAFKA_RESP_ERR_NO_ERROR) {
    // The metadata request can succeed while the topic's entry carries an error, so both are
    // checked before the count is used.
    if (metadata->topic_cnt == 1 && metadata->topics[0].err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      count = metadata->topics[0].partition_cnt;
    }
    rd_kafka_metadata_destroy(metadata);
  }
  rd_kafka_topic_destroy(topic);
  return count;
}

TopicRestorer::~TopicRestorer() {
  // Readers stop before the topic is deleted under them. The restorer then uses a client of its
  // own and does not depend on one the test made. EXPECT is needed here because gtest's ASSERT
  // macros return from the function and cannot be used in a destructor.
  stop_readers_();
  TopicAdmin admin;
  const std::string restored = admin.Recreate(4);
  EXPECT_EQ(restored, "") << "the topic could not be given back its 4 partitions";
}

}  // namespace riskd::testing
