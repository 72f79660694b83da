// The ops listener: /metrics, /healthz and /readyz on `ops_address`, served
// by the HTTP server's own I/O threads (rest.h), and the catch-up records
// while the consumer is far behind.
//
// Opt-in: without `ops_address` (absent or empty) there is no listener, no
// monitor thread, no statistics from librdkafka and no catch-up records.
// `ready_max_lag` (default 1000 events) bounds the lag /readyz accepts.
#pragma once

#include "internal/rest/rest.h"
#include "internal/tls/served_tls.h"

namespace riskd::ops {

// Reads the two keys and, when `ops_address` is set, starts the monitor
// thread (a store read every few seconds for readiness, the catch-up
// records) and returns the server for rest::Start; nullptr when it is not
// set. An address that names none, or a ready_max_lag that is not a whole
// number of events, is fatal (a fatal record, exit status 1), as a bad
// http_address is. The listener speaks TLS as `tls.ops()` says, and
// /metrics shows the served certificates' ends.
// REQUIRES: the store and its writer are started; called once.
const rest::ExtraServer* Start(const tls::ServedTls& tls);

}  // namespace riskd::ops
