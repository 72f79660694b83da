// InFlightOffsets: the offsets of one partition read and not yet settled,
// as a multiset that answers the lowest of them.
//
// Records are begun in offset order nearly always and settled in that order
// mostly (the store writer applies them as they came; only a record that
// does not decode, or one given up, leaves early), so the offsets are kept
// in one ordered run: a record begun after the last is appended, one settled
// at the front is popped, and one settled out of order is marked and popped
// once everything before it has gone. No allocation per record, unlike a
// tree node for each. A record begun before the last (read again after a
// rebalance or an offset reset) is inserted in order: rare, and linear.
//
// Thread safety: none; the tracker holds its lock around every call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace riskd::connector {

class InFlightOffsets {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // The lowest offset in flight. REQUIRES: !empty().
  int64_t lowest() const { return entries_.front().offset; }

  void Insert(int64_t offset) {
    ++count_;
    if (entries_.empty() || entries_.back().offset <= offset) {
      entries_.push_back({offset, false});
      return;
    }
    const auto after =
        std::upper_bound(entries_.begin(), entries_.end(), offset,
                         [](int64_t value, const Entry& entry) { return value < entry.offset; });
    entries_.insert(after, {offset, false});
  }

  // Takes one instance of `offset` out of flight; false when none is in
  // flight.
  bool Erase(int64_t offset) {
    auto it = entries_.begin();
    if (it == entries_.end()) return false;
    if (it->offset != offset) {
      it = std::lower_bound(entries_.begin(), entries_.end(), offset,
                            [](const Entry& entry, int64_t value) { return entry.offset < value; });
      while (it != entries_.end() && it->offset == offset && it->settled) ++it;
      if (it == entries_.end() || it->offset != offset) return false;
    }
    it->settled = true;
    --count_;
    // The front is never a settled entry, so that lowest() is the front.
    while (!entries_.empty() && entries_.front().settled) entries_.pop_front();
    return true;
  }

 private:
  struct Entry {
    int64_t offset;
    bool settled;  // left flight, waiting for the ones before it to go
  };
  std::deque<Entry> entries_;
  size_t count_ = 0;  // entries not settled
};

}  // namespace riskd::connector
