/*
 * Wraps an asynchronous librdkafka producer whose results arrive by callback. Send reserves an
 * entry in positions_ and queues the record; OnDelivery later fills that entry or counts a
 * failure. The callback runs inside rd_kafka_poll and rd_kafka_flush, on the thread that calls
 * them, so the members it shares with Send need no lock.
 */
#include "tests/support/test_producer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

#include "tests/support/test_broker.h"
#include "tests/support/test_kafka_client.h"

namespace riskd::testing {

TestProducer::TestProducer() {
  handle_ = NewTestKafkaClient(
      RD_KAFKA_PRODUCER, "producer",
      {
          {"linger.ms", "1"},
          {"message.timeout.ms", "20000"},
          // As large a record as the test broker takes (its message.max.bytes
          // default), for events of 1 MB.
          {"message.max.bytes", "1048588"},
      },
      [this](rd_kafka_conf_t* conf) {
        // librdkafka hands the conf's opaque to each delivery callback, which is how the static
        // OnDelivery finds its object. The object must therefore stay at one address while the
        // handle lives.
        rd_kafka_conf_set_dr_msg_cb(conf, &TestProducer::OnDelivery);
        rd_kafka_conf_set_opaque(conf, this);
      });
}

TestProducer::~TestProducer() {
  if (handle_ == nullptr) return;
  rd_kafka_flush(handle_, 10000);
  rd_kafka_destroy(handle_);
}

size_t TestProducer::Send(const std::optional<std::string>& value, std::string_view key) {
  const size_t number = positions_.size();
  positions_.emplace_back();
  if (handle_ == nullptr) return number;
  // The record's number travels as its opaque, for OnDelivery.
  void* const opaque = reinterpret_cast<void*>(static_cast<uintptr_t>(number));
  // A null payload makes a record without a value, while an empty string keeps a non-null pointer
  // with length 0 and makes an empty value.
  void* payload = value ? const_cast<char*>(value->data()) : nullptr;
  const size_t length = value ? value->size() : 0;
  for (;;) {
    // RD_KAFKA_MSG_F_COPY makes librdkafka copy the payload during the call, so the caller's
    // string may go away once Send returns.
    const rd_kafka_resp_err_t err = rd_kafka_producev(
        handle_, RD_KAFKA_V_TOPIC(kTopic), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_KEY(key.data(), key.size()), RD_KAFKA_V_VALUE(payload, length),
        RD_KAFKA_V_OPAQUE(opaque), RD_KAFKA_V_END);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return number;
    if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      ADD_FAILURE() << "produce: " << rd_kafka_err2str(err);
      return number;
    }
    rd_kafka_poll(handle_, 100);  // the local queue is full: let deliveries drain it
  }
}

void TestProducer::Flush(int timeout_ms) {
  if (handle_ == nullptr) return;
  const rd_kafka_resp_err_t err = rd_kafka_flush(handle_, timeout_ms);
  EXPECT_EQ(err, RD_KAFKA_RESP_ERR_NO_ERROR) << "flush: " << rd_kafka_err2str(err);
  EXPECT_EQ(failed_, 0) << failed_ << " records not delivered, first: " << first_failure_;
  // Starting again from 0 lets a later Flush report new failures only, and lets OnDelivery replace
  // first_failure_.
  failed_ = 0;
}

void TestProducer::OnDelivery(rd_kafka_t*, const rd_kafka_message_t* message, void* opaque) {
  auto* self = static_cast<TestProducer*>(opaque);
  if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    const auto number = static_cast<size_t>(reinterpret_cast<uintptr_t>(message->_private));
    self->positions_[number] = {message->partition, message->offset};
    return;
  }
  if (self->failed_++ == 0) self->first_failure_ = rd_kafka_err2str(message->err);
}

std::string FreshId(const std::string& prefix) {
  static int counter = 0;
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr)) +
         "-" + std::to_string(++counter);
}

}  // namespace riskd::testing
