#include "internal/logs/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
  ::close(first_[0]);  // writes to first_[1] now fail with EPIPE
  first_[0] = ::open("/dev/null", O_RDONLY);
  const int fds[] = {first_[1], second_[1]};
  logger.SetDestinationsForTest(fds, LogLevel::kInfo);
  std::signal(SIGPIPE, SIG_IGN);

  testing::internal::CaptureStderr();
  logger.Write(RISKD_LOG_CALLER, LogLevel::kInfo, "lost");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failed to write to log, Broken pipe\n");
  EXPECT_EQ(Drain(second_[0]), "");
}

}  // namespace
}  // namespace riskd::logs
