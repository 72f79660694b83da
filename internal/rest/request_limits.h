// The bounds on what one client can make the HTTP server hold, in bytes and
// in time. They keep a crowd of slow or hostile clients from pinning memory
// or descriptors the store and Kafka need.
#pragma once

#include <chrono>
#include <cstddef>

namespace riskd::rest {

// A request's header: the request line, the fields and the blank line that
// ends them (its CRLF included) may take this many bytes; one more is
// answered 431.
inline constexpr size_t kHeaderLimit = 1 << 20;

// The first bytes of each connection's header buffer are its own; beyond
// them a connection buffers header bytes only out of the process-wide
// budget (header_budget.h), so unfinished headers hold at most
// kHeaderBudget + kOwnHeaderBytes per connection, whatever their number.
// Ordinary requests fit in kOwnHeaderBytes and never wait for the budget.
inline constexpr size_t kOwnHeaderBytes = 4096;
inline constexpr size_t kHeaderBudget = 64 << 20;

// A TLS handshake under way holds OpenSSL's state and record buffers
// (about 90 kB measured) until it ends: from its accept to its end it pays
// this much out of the same budget, so unfinished handshakes and headers
// together hold at most about kHeaderBudget (some 680 handshakes when
// nothing else uses it). A connection that finds the budget spent is
// closed at once, before OpenSSL reads a byte of it; connections already
// through their handshake are served as ever.
inline constexpr size_t kHandshakeBytes = 96 << 10;

// A fresh connection's first header must arrive whole within `header` of
// the accept; a later one within `header` of its first byte (or of the end
// of the previous answer, when its bytes were already waiting). Until that
// first byte a keep-alive connection may stay silent for `idle`. A body
// must arrive within `body` of the end of its header, and an answer be
// taken by the client within `write`. A connection past its time is closed
// without an answer.
struct TimeLimits {
  std::chrono::milliseconds header = std::chrono::seconds(10);
  std::chrono::milliseconds body = std::chrono::seconds(60);
  std::chrono::milliseconds idle = std::chrono::seconds(120);
  std::chrono::milliseconds write = std::chrono::seconds(60);
};

// Descriptors the HTTP server leaves free for the store, Kafka and the log:
// it stops accepting connections while fewer are free.
inline constexpr size_t kDescriptorReserve = 64;

}  // namespace riskd::rest
