/*
 * Moves records from the consumer to the intake queue on the calling thread. Each record passes
 * through Read, the tracker's Begin and DecodeMessage, then either Put or, when it cannot be
 * decoded, an immediate Finish. The tracker sees records in the order they are read.
 */
#include "internal/connector/read_loop.h"

#include <utility>

#include "internal/connector/message_decoder.h"
#include "internal/connector/read_error.h"
#include "internal/logs/logger.h"
#include "internal/metrics/service_metrics.h"

namespace riskd::connector {
namespace {
constexpr std::string_view kLogPackage = "riskd/internal/connector";
using logs::LogLevel;
}  // namespace

void readMessages(Consumer& consumer, OffsetTracker& tracker, IntakeQueue& queue, uint64_t turns,
                  const std::atomic<bool>* stop) {
  metrics::IngestMetrics& counted = metrics::Service().ingest;
  const auto stopping = [stop] { return stop != nullptr && stop->load(); };
  for (uint64_t turn = 0; turn < turns && !stopping(); ++turn) {
    Result<Record> record = consumer.Read();
    if (!record.ok()) {
      // A failure met while stopping returns before the report, so it is not counted as a read
      // error.
      if (stopping()) return;
      ReportReadError(record.status());
      continue;
    }
    counted.records_read.Add();
    const int32_t partition = record.value().partition;
    const int64_t offset = record.value().offset;
    // Begun before decoding, so that a record that fails to decode also has its place among the
    // offsets.
    const uint64_t assignment = tracker.Begin(partition, offset);

    Result<structs::Message> message = DecodeMessage(record.value().value);
    if (!message.ok()) {
      counted.decode_failures.Add();
      LOG_MESSAGE(LogLevel::kError,
                  "There was an error converting the retrieved message to the relavant form: ",
                  message.status());
      // Nobody downstream will see this record; left unfinished, it would hold back the
      // partition's commits.
      tracker.Finish({partition, offset, assignment});
      continue;
    }
    message.value().partition = partition;
    message.value().offset = offset;
    // Travels with the message so that whoever finishes it can name the assignment it was read
    // under.
    message.value().assignment = assignment;
    queue.Put(std::move(message.value()));
  }
}

}  // namespace riskd::connector
