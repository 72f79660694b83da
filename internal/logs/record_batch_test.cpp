#include "internal/logs/record_batch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <string>

namespace riskd::logs {
namespace {

std::string RecordNumber(int i) {
  return "record " + std::to_string(i) + std::string(90, '.') + "\n";
}

// A pipe that is nearly full takes a batch only in whole records: a reader
// never finds half of one, and the batch says where it stopped.
TEST(RecordBatch, PipeTakesWholeRecordsOnlyAndTheBatchSaysHowMany) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  RecordBatch batch;
  for (int i = 0; i < 100; ++i) batch.Add(RecordNumber(i));

  const RecordBatch::Written written = batch.WriteTo(fds[1], AtomicWriteLimit(fds[1]));
  EXPECT_GT(written.whole, 0u);
  EXPECT_LT(written.whole, 100u);
  EXPECT_FALSE(written.failure.text.empty());
  EXPECT_FALSE(written.failure.reader_gone);

  std::string read(8192, '\0');
  const ssize_t n = ::read(fds[0], read.data(), read.size());
  ASSERT_GT(n, 0);
  read.resize(static_cast<size_t>(n));
  EXPECT_LE(read.size(), size_t{PIPE_BUF});
  std::string expected;
  for (size_t i = 0; i < written.whole; ++i) expected += RecordNumber(static_cast<int>(i));
  EXPECT_EQ(read, expected);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(RecordBatch, RemoveKeepsTheOthersInOrder) {
  RecordBatch batch;
  for (const char* record : {"a\n", "bb\n", "ccc\n", "d\n"}) batch.Add(record);
  batch.Remove({0, 2});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch.Record(0), "bb\n");
  EXPECT_EQ(batch.Record(1), "d\n");
  EXPECT_EQ(batch.bytes(), 5u);
}

}  // namespace
}  // namespace riskd::logs
