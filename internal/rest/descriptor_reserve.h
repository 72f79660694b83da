// DescriptorReserve: keeps descriptors free for the store, Kafka and the
// log while HTTP connections come and go.
//
// Connections, SQLite's files, librdkafka's sockets and events.log share
// one descriptor limit. The accept loop asks RoomForConnection before each
// accept and waits while the answer is no, so connections use up at most
// the limit less the reserve; the rest of the process keeps what it holds
// and may open up to the reserve more. Connections left waiting stay in the
// listen queue until open ones close.
//
// How it counts: each connection holds a ConnectionSlot, so the number of
// connections is known at any moment. The process's other descriptors
// change rarely and are counted (in /proc/self/fd) only when the last count
// is older than `recount_after` or leaves less than twice the reserve free;
// far from the edge an accept costs an atomic read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace riskd::rest {

// Counts one connection for as long as it lives. Move-only; an empty slot
// (default-constructed) counts nothing.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(std::atomic<size_t>& count) : count_(&count) { count_->fetch_add(1); }
  ~ConnectionSlot() {
    if (count_ != nullptr) count_->fetch_sub(1);
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept : count_(other.count_) { other.count_ = nullptr; }
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;

 private:
  std::atomic<size_t>* count_ = nullptr;
};

// The number of descriptors the process has open, or nullopt when it cannot
// be counted (counting takes a descriptor itself).
std::optional<size_t> CountOpenDescriptors();

// The process's soft descriptor limit.
size_t OpenFileLimit();

class DescriptorReserve {
 public:
  using CountOpen = std::function<std::optional<size_t>()>;

  DescriptorReserve(size_t limit, size_t reserve, CountOpen count_open = CountOpenDescriptors,
                    std::chrono::milliseconds recount_after = std::chrono::seconds(1));
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // True when one more connection still leaves `reserve` descriptors free.
  // No when the descriptors cannot even be counted.
  // REQUIRES: called from one thread at a time (the accept loop).
  bool RoomForConnection();

  // Counts a connection until the slot is destroyed. Thread-safe.
  // REQUIRES: the reserve outlives the slot.
  ConnectionSlot Hold() { return ConnectionSlot(connections_); }

  size_t limit() const { return limit_; }
  size_t reserve() const { return reserve_; }
  // The process's open descriptors at the last count.
  size_t open_at_last_count() const { return open_; }

 private:
  // Constant after construction.
  const size_t limit_;
  const size_t reserve_;
  const CountOpen count_open_;
  const std::chrono::milliseconds recount_after_;

  std::atomic<size_t> connections_{0};

  // Used by the accept loop only.
  size_t open_ = 0;    // at the last count
  size_t others_ = 0;  // descriptors besides connections at the last count
  std::optional<std::chrono::steady_clock::time_point> counted_at_;
};

}  // namespace riskd::rest
