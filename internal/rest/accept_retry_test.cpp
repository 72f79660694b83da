/*
 * Checks the wait sequence in its printed form, and a sample of errno values from both sides of
 * the retry decision.
 */
#include "internal/rest/accept_retry.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace riskd::rest {
namespace {

TEST(AcceptBackoff, DoublesFrom5msUpTo1sAndResets) {
  AcceptBackoff backoff;
  std::vector<std::string> waits;
  // Eight doublings from 5 would give 1280 after 640; the cap makes it 1000, printed as "1s", and
  // the tenth call shows it stays there.
  for (int i = 0; i < 10; ++i) waits.push_back(WaitText(backoff.NextWait()));
  EXPECT_EQ(waits, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms",
                                             "320ms", "640ms", "1s", "1s"}));
  backoff.Reset();
  EXPECT_EQ(WaitText(backoff.NextWait()), "5ms");
}

TEST(IsTemporaryAcceptError, RetriesOnlyPassingFailures) {
  for (int error : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO, EINTR}) {
    EXPECT_TRUE(IsTemporaryAcceptError(error)) << error;
  }
  for (int error : {EBADF, EINVAL, ENOTSOCK, EFAULT}) {
    EXPECT_FALSE(IsTemporaryAcceptError(error)) << error;
  }
}

}  // namespace
}  // namespace riskd::rest
