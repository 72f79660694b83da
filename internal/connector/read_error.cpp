/*
 * Turns a librdkafka error event into a Status, and gives a failed read its one path to the
 * metrics and the log.
 */
#include "internal/connector/read_error.h"

#include <string>

#include "internal/logs/logger.h"
#include "internal/metrics/service_metrics.h"

namespace riskd::connector {
namespace {
constexpr std::string_view kLogPackage = "riskd/internal/connector";
using logs::LogLevel;
}  // namespace

Status EventError(rd_kafka_t* handle, rd_kafka_event_t* event) {
  if (rd_kafka_event_error_is_fatal(event)) {
    char text[512] = "";
    // A fatal event's own code says only that it is fatal; the handle holds the underlying code
    // and text. `text` starts empty, so the code's description serves when no text is written.
    const rd_kafka_resp_err_t code = rd_kafka_fatal_error(handle, text, sizeof text);
    return Status::Error(std::string("Fatal error: ") +
                         (text[0] != '\0' ? text : rd_kafka_err2str(code)));
  }
  const char* text = rd_kafka_event_error_string(event);
  if (text == nullptr || text[0] == '\0') {
    return Status::Error(rd_kafka_err2str(rd_kafka_event_error(event)));
  }
  return Status::Error(text);
}

void ReportReadError(const Status& error) {
  metrics::Service().ingest.read_errors.Add();
  LOG_MESSAGE(LogLevel::kError,
              "There was an error retrieving the message from the Kafka Bus: ", error);
}

}  // namespace riskd::connector
