/*
 * Queues events in librdkafka and learns their outcome from delivery reports, which run while Send
 * or Flush polls. Create hands the callback a Deliveries record as its opaque pointer; OnDelivery
 * notes failures and the newest acknowledged event per partition there, and Flush turns the
 * failures into a Status. Flush has to follow the last Send, or reports may still be outstanding.
 */
#include "bench/ingest/event_producer.h"

#include <cstdint>
#include <utility>

namespace riskd::bench {
namespace {

// Large batches, a short wait to fill them, and room for a few hundred
// thousand events in flight: the producer should never be what a benchmark
// waits for.
constexpr std::pair<const char*, const char*> kProperties[] = {
    {"linger.ms", "20"},
    {"batch.num.messages", "10000"},
    {"queue.buffering.max.messages", "500000"},
    {"queue.buffering.max.kbytes", "1048576"},
    {"message.timeout.ms", "60000"},
};

constexpr uint64_t kPollEvery = 4096;  // sends between two delivery report polls

}  // namespace

Result<EventProducer> EventProducer::Create(const std::string& brokers, std::string topic) {
  connector::KafkaConf conf(rd_kafka_conf_new());
  char error[512];
  if (rd_kafka_conf_set(conf.get(), "bootstrap.servers", brokers.c_str(), error, sizeof error) !=
      RD_KAFKA_CONF_OK) {
    return Status::Error(error);
  }
  for (const auto& [name, value] : kProperties) {
    if (rd_kafka_conf_set(conf.get(), name, value, error, sizeof error) != RD_KAFKA_CONF_OK) {
      return Status::Error(error);
    }
  }
  // On the heap, so the address librdkafka keeps stays the same when the EventProducer is moved.
  auto deliveries = std::make_unique<Deliveries>();
  rd_kafka_conf_set_dr_msg_cb(conf.get(), &EventProducer::OnDelivery);
  rd_kafka_conf_set_opaque(conf.get(), deliveries.get());
  connector::KafkaHandle handle(rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), error, sizeof error));
  if (!handle) return Status::Error(error);
  (void)conf.release();  // the handle owns it now
  return EventProducer(std::move(handle), std::move(deliveries), std::move(topic));
}

Status EventProducer::Send(std::string_view key, const std::string& value, uint64_t sequence) {
  for (;;) {
    // The copy flag lets the caller reuse `value` once this returns. The sequence travels as a
    // bare pointer value, never dereferenced, and comes back in the report's _private.
    const rd_kafka_resp_err_t err = rd_kafka_producev(
        handle_.get(), RD_KAFKA_V_TOPIC(topic_.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_KEY(key.data(), key.size()),
        RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
        RD_KAFKA_V_OPAQUE(reinterpret_cast<void*>(static_cast<uintptr_t>(sequence))),
        RD_KAFKA_V_END);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
    if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) return Status::Error(rd_kafka_err2str(err));
    rd_kafka_poll(handle_.get(), 50);  // full: let acknowledgements drain it
  }
  // Sends 4096, 8192 and so on serve waiting reports without blocking; a message counts against
  // the local queue until its report is served.
  if (++queued_ % kPollEvery == 0) rd_kafka_poll(handle_.get(), 0);
  return Status();
}

Status EventProducer::Flush(int timeout_ms) {
  const rd_kafka_resp_err_t err = rd_kafka_flush(handle_.get(), timeout_ms);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Status::Error(std::string("flush: ") + rd_kafka_err2str(err));
  }
  // The count is never reset, so one lost event makes each later Flush fail too.
  if (deliveries_->failed != 0) {
    return Status::Error(std::to_string(deliveries_->failed) +
                         " events not delivered, the first because: " + deliveries_->first_failure);
  }
  return Status();
}

void EventProducer::OnDelivery(rd_kafka_t*, const rd_kafka_message_t* message, void* opaque) {
  auto* deliveries = static_cast<Deliveries*>(opaque);
  if (message->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    if (deliveries->failed++ == 0) deliveries->first_failure = rd_kafka_err2str(message->err);
    return;
  }
  Last& last = deliveries->last[message->partition];
  // Keeps the highest offset whatever order reports come in: 7 then 5 leaves 7. Starting from -1
  // lets offset 0 count.
  if (message->offset > last.offset) {
    last.offset = message->offset;
    last.sequence = reinterpret_cast<uintptr_t>(message->_private);
  }
}

}  // namespace riskd::bench
