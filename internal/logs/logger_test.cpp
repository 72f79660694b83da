#include "internal/logs/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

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
  // Under the fixed prefix, whichever machine, directory or ccache built it.
  EXPECT_NE(a.find("\"file\":\"/usr/src/riskd/internal/logs/logger_test.cpp:"), std::string::npos)
      << a;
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

// The messages of the JSON records in `out`, in order.
std::vector<std::string> Messages(const std::string& out) {
  std::vector<std::string> messages;
  const std::string key = "\"msg\":\"";
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
    at += key.size();
    messages.push_back(out.substr(at, out.find('"', at) - at));
  }
  return messages;
}

// Records handed over together (more than one write holds) end as that
// many Write calls would leave them, whatever the first destination does.
TEST_F(PipeDestinations, WriteAllHandlesEveryRecordAsWriteDoes) {
  std::signal(SIGPIPE, SIG_IGN);
  enum class First { kWorks, kRefusesWrites, kReaderGone };
  struct Case {
    First first;
    int failure_lines;      // "Failed to write to log" lines on standard error
    bool second_gets_them;  // records lost on the first are not offered on
  };
  for (const Case& c : {Case{First::kWorks, 0, true}, Case{First::kRefusesWrites, 50, false},
                        Case{First::kReaderGone, 1, true}}) {
    SCOPED_TRACE(static_cast<int>(c.first));
    TearDown();
    SetUp();
    int first = first_[1];
    if (c.first == First::kRefusesWrites) first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (c.first == First::kReaderGone) {
      ::close(first_[0]);
      first_[0] = ::open("/dev/null", O_RDONLY);
    }
    Logger logger;
    const int fds[] = {first, second_[1]};
    logger.SetDestinationsForTest(fds, LogLevel::kInfo);
    std::vector<PendingRecord> records;
    std::vector<std::string> sent;
    for (int i = 0; i < 50; ++i) {
      sent.push_back("record " + std::to_string(i) + std::string(100, '.'));
      records.push_back({RISKD_LOG_CALLER, LogLevel::kInfo, sent.back()});
    }

    testing::internal::CaptureStderr();
    logger.WriteAll(records);
    const std::string err = testing::internal::GetCapturedStderr();
    if (first != first_[1]) ::close(first);

    size_t lines = 0;
    for (size_t at = err.find("Failed to write to log"); at != std::string::npos;
         at = err.find("Failed to write to log", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, static_cast<size_t>(c.failure_lines)) << err;
    const std::string second = Drain(second_[0]);
    EXPECT_EQ(Messages(second), c.second_gets_them ? sent : std::vector<std::string>());
    if (c.first == First::kWorks) {
      EXPECT_EQ(Drain(first_[0]), second);
    }
  }
}

// The pump's records are kept and leave with the next record written, from
// whatever thread, in the order they were logged; kept records that fill a
// batch go out by themselves, and a log moved to a new file (SIGHUP) gets
// them in the old one, where they were logged.
TEST_F(PipeDestinations, KeptRecordsLeaveBeforeTheNextRecordInLoggedOrder) {
  using Texts = std::vector<std::string>;
  Logger logger;
  const int fds[] = {first_[1], second_[1]};
  logger.SetDestinationsForTest(fds, LogLevel::kInfo);
  const auto keep = [&](const std::string& text) {
    logger.Defer(RISKD_LOG_CALLER, LogLevel::kInfo, text);
  };

  keep("received 1");
  keep("received 2");
  EXPECT_EQ(Drain(first_[0]), "");
  logger.Write(RISKD_LOG_CALLER, LogLevel::kInfo, "applied 1");
  keep("received 3");
  std::vector<PendingRecord> group{{RISKD_LOG_CALLER, LogLevel::kInfo, "applied 2"}};
  logger.WriteAll(group);
  const std::string written = Drain(first_[0]);
  EXPECT_EQ(Messages(written),
            (Texts{"received 1", "received 2", "applied 1", "received 3", "applied 2"}));
  EXPECT_EQ(Drain(second_[0]), written);

  keep("received 4");
  logger.FlushDeferred();
  EXPECT_EQ(Messages(Drain(first_[0])), Texts{"received 4"});
  EXPECT_EQ(Messages(Drain(second_[0])), Texts{"received 4"});

  for (int* p : {first_, second_}) ASSERT_GT(::fcntl(p[1], F_SETPIPE_SZ, 1 << 20), 0);
  Texts kept;
  for (int i = 0; i < 100; ++i) {
    kept.push_back("received " + std::to_string(i) + std::string(1000, '.'));
    keep(kept.back());
  }
  const std::string full = Drain(first_[0]);  // no flush: a full batch went alone
  EXPECT_GT(Messages(full).size(), 0u);
  EXPECT_LT(Messages(full).size(), kept.size());
  logger.FlushDeferred();
  EXPECT_EQ(Messages(full + Drain(first_[0])), kept);
  Drain(second_[0]);

  int moved[2];
  ASSERT_EQ(::pipe2(moved, O_NONBLOCK | O_CLOEXEC), 0);
  keep("received before the move");
  ASSERT_TRUE(logger.ReplaceDestination(first_[1], moved[1]));
  first_[1] = moved[1];  // the old one is closed; TearDown closes this one
  logger.Write(RISKD_LOG_CALLER, LogLevel::kInfo, "after the move");
  EXPECT_EQ(Messages(Drain(first_[0])), Texts{"received before the move"});
  EXPECT_EQ(Messages(Drain(moved[0])), Texts{"after the move"});
  ::close(moved[0]);
}

}  // namespace
}  // namespace riskd::logs
