#include "internal/logs/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace riskd::logs {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/logs";

// Reads what is waiting in a non-blocking pipe.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

class PipeDestinations : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int* p : {first_, second_}) ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  }
  void TearDown() override {
    for (int fd : {first_[0], first_[1], second_[0], second_[1]}) ::close(fd);
  }
  int first_[2];
  int second_[2];
};

TEST_F(PipeDestinations, RecordsBelowThresholdAreNotWrittenAndCallerIsNamed) {
  Logger logger;
  const int fds[] = {first_[1], second_[1]};
  logger.SetDestinationsForTest(fds, LogLevel::kWarning);
  EXPECT_FALSE(logger.Enabled(LogLevel::kInfo));
  EXPECT_TRUE(logger.Enabled(LogLevel::kWarning));
  EXPECT_TRUE(logger.Enabled(LogLevel::kFatal));

  logger.Write(RISKD_LOG_CALLER, LogLevel::kWarning, "careful");
  const std::string a = Drain(first_[0]);
  EXPECT_EQ(a, Drain(second_[0]));  // both destinations, same bytes
  EXPECT_NE(a.find("\"func\":\"riskd/internal/logs.TestBody\""), std::string::npos) << a;
  EXPECT_NE(a.find("\"file\":\"" __FILE__ ":"), std::string::npos) << a;
  EXPECT_NE(a.find("\"level\":\"warning\",\"msg\":\"careful\""), std::string::npos) << a;
}

TEST_F(PipeDestinations, FailedWriteSkipsLaterDestinationsOnlyForThatRecord) {
  Logger logger;
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // writes fail: EBADF
  const int fds[] = {read_only, second_[1]};
  logger.SetDestinationsForTest(fds, LogLevel::kInfo);

  testing::internal::CaptureStderr();
  logger.Write(RISKD_LOG_CALLER, LogLevel::kInfo, "lost");
  logger.Write(RISKD_LOG_CALLER, LogLevel::kInfo, "lost too");
  const std::string err = testing::internal::GetCapturedStderr();
  ::close(read_only);
  // Each record is offered again, and each failure reported.
  EXPECT_EQ(err,
            "Failed to write to log, Bad file descriptor\n"
            "Failed to write to log, Bad file descriptor\n");
  EXPECT_EQ(Drain(second_[0]), "");
}

// `riskd | head`: once the reader of a pipe is gone it never comes back, so
// that destination is dropped after one line on standard error; the record
// that found it gone and every later one still reach the other destination.
TEST_F(PipeDestinations, PipeWithoutReaderIsDroppedAfterOneLine) {
  std::signal(SIGPIPE, SIG_IGN);
  Logger logger;
  ::close(first_[0]);  // writes to first_[1] now fail with EPIPE
  first_[0] = ::open("/dev/null", O_RDONLY);
  const int fds[] = {first_[1], second_[1]};
  logger.SetDestinationsForTest(fds, LogLevel::kInfo);

  testing::internal::CaptureStderr();
  for (const char* message : {"one", "two", "three"}) {
    logger.Write(RISKD_LOG_CALLER, LogLevel::kInfo, message);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Failed to write to log, Broken pipe; nothing reads the log file any more, so no more "
            "records are written to it\n");
  const std::string out = Drain(second_[0]);
  for (const char* message : {"one", "two", "three"}) {
    EXPECT_NE(out.find("\"msg\":\"" + std::string(message) + "\""), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace riskd::logs
