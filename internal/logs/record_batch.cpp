/*
 * Gathers formatted records end to end in one buffer and writes them to a descriptor in chunks
 * that end on record boundaries. A caller adds records, then passes WriteTo the limit
 * AtomicWriteLimit gave for that descriptor and reads back how many records went out whole.
 * WriteTo leaves the batch unchanged, so dropping what was written is the caller's step, through
 * Clear or Remove.
 */
#include "internal/logs/record_batch.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace riskd::logs {
namespace {

// One write(2), retried only on EINTR; its count, or -1 with errno set.
ssize_t WriteOnce(int fd, std::string_view bytes) {
  ssize_t n;
  // EINTR means the call was interrupted before it transferred a byte, so repeating it cannot
  // write anything twice.
  do {
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  return n;
}

WriteFailure ErrnoFailure() { return {std::strerror(errno), errno == EPIPE}; }

}  // namespace

size_t AtomicWriteLimit(int fd) {
  struct stat st;
  // A failed fstat falls through to the smaller limit, which holds for a descriptor of unknown
  // kind.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return std::numeric_limits<size_t>::max();
  return PIPE_BUF;
}

WriteFailure WriteWhole(int fd, std::string_view bytes) {
  const ssize_t n = WriteOnce(fd, bytes);
  if (n < 0) return ErrnoFailure();
  if (static_cast<size_t>(n) < bytes.size()) return {"short write"};
  return {};
}

void RecordBatch::Add(std::string_view record) {
  // ends_ holds running totals: after "a\n" and "bb\n" it is 2, 5, so record 1 is bytes 2 up to 5.
  bytes_.append(record);
  ends_.push_back(bytes_.size());
}

// The view points into bytes_, so it is good only until the batch next changes; index must be
// below size().
std::string_view RecordBatch::Record(size_t index) const {
  return std::string_view(bytes_).substr(Start(index), ends_[index] - Start(index));
}

void RecordBatch::Clear() {
  bytes_.clear();
  ends_.clear();
}

RecordBatch::Written RecordBatch::WriteTo(int fd, size_t limit) const {
  size_t first = 0;
  // With a limit of 10 and three records of 4 bytes, ends_ is 4, 8, 12: the first write takes 8
  // bytes and the second the last 4.
  while (first < size()) {
    size_t last = first + 1;  // at least one record, however long
    while (last < size() && ends_[last] - Start(first) <= limit) ++last;
    const std::string_view chunk =
        std::string_view(bytes_).substr(Start(first), ends_[last - 1] - Start(first));
    const ssize_t n = WriteOnce(fd, chunk);
    if (n < 0) return {first, ErrnoFailure()};
    // If 6 bytes of an 8-byte chunk of two 4-byte records went out, whole ends at first + 1. The
    // scan stops inside the chunk because n is less than its length.
    if (static_cast<size_t>(n) < chunk.size()) {
      // The records the short write holds whole are written; the one it cut
      // is the failure.
      size_t whole = first;
      while (ends_[whole] - Start(first) <= static_cast<size_t>(n)) ++whole;
      return {whole, {"short write"}};
    }
    first = last;
  }
  return {size(), {}};
}

void RecordBatch::Remove(const std::vector<size_t>& indexes) {
  if (indexes.empty()) return;
  RecordBatch kept;
  // next moves only on a match, so indexes must ascend without repeats; a repeated one would hold
  // it back and keep the records named after it.
  size_t next = 0;
  for (size_t i = 0; i < size(); ++i) {
    if (next < indexes.size() && indexes[next] == i) {
      ++next;
    } else {
      kept.Add(Record(i));
    }
  }
  *this = std::move(kept);
}

}  // namespace riskd::logs
