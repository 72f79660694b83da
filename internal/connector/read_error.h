// Failed reads from Kafka: the text of an error event, and the one report
// of a failure, whichever thread met it: the read loop (errors of the
// consumer queue) or the main queue's server (errors of the client as a
// whole, such as brokers that cannot be reached).
#pragma once

#include <librdkafka/rdkafka.h>

#include "internal/status/status.h"

namespace riskd::connector {

// The error an RD_KAFKA_EVENT_ERROR event of `handle` stands for: "Fatal
// error: " and librdkafka's text of it for a fatal one, else the event's
// text, or librdkafka's text of its code when the event has none.
Status EventError(rd_kafka_t* handle, rd_kafka_event_t* event);

// Counts the failure (riskd_kafka_read_errors_total) and logs it at level
// error: "There was an error retrieving the message from the Kafka Bus: "
// and its text. Thread-safe.
void ReportReadError(const Status& error);

}  // namespace riskd::connector
