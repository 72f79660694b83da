// RecordBatch: formatted records waiting to be written together, and the
// writes that put them on a descriptor.
//
// At info the store writes two records per event; written one write(2) per
// record and destination, the syscalls cost the writer thread more than the
// formatting. A batch goes out in as few writes as keep each record whole
// for its readers: one for a regular file (a write to it is never
// interleaved with another writer's), and chunks of whole records of at
// most PIPE_BUF bytes to anything else (a pipe, terminal or socket may mix a
// longer write with another writer's, as when standard output and standard
// error share a pipe). A record longer than that goes alone, as it always
// did.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace riskd::logs {

struct WriteFailure {
  std::string text;          // empty: the record was written whole
  bool reader_gone = false;  // EPIPE: nothing reads the pipe any more
};

// One write(2) holding all of `bytes`, retried only on EINTR.
WriteFailure WriteWhole(int fd, std::string_view bytes);

// The longest write that `fd` takes without mixing it with other writers':
// any length for a regular file, PIPE_BUF for anything else. One fstat(2):
// asked once per destination, not per write.
size_t AtomicWriteLimit(int fd);

class RecordBatch {
 public:
  // Appends one formatted record (its line feed included).
  void Add(std::string_view record);
  size_t size() const { return ends_.size(); }
  size_t bytes() const { return bytes_.size(); }
  std::string_view Record(size_t index) const;
  void Clear();

  struct Written {
    size_t whole;          // records written whole, from the first
    WriteFailure failure;  // why the next one was not (empty: all were)
  };
  // Writes the records in order, in writes of at most `atomic_limit` bytes
  // (AtomicWriteLimit of `fd`) unless one record is longer, stopping at the
  // first failure.
  Written WriteTo(int fd, size_t atomic_limit) const;

  // Drops the records at `indexes` (ascending), keeping the others in order.
  void Remove(const std::vector<size_t>& indexes);

 private:
  size_t Start(size_t index) const { return index == 0 ? 0 : ends_[index - 1]; }

  std::string bytes_;
  std::vector<size_t> ends_;  // where each record ends in bytes_
};

}  // namespace riskd::logs
