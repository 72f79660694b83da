/*
 * Checks how a request's raw header is judged before parsing: where it ends, whether a line is
 * folded, and which verdict its size, its fields and its first bytes lead to. The tests of single
 * functions come first; the later two go through JudgeHeader with tables of inputs, where the
 * order of its checks matters as well. Those inputs are judged in one go, with nothing scanned
 * before.
 */
#include "internal/rest/raw_header.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/rest/request_limits.h"
#include "tests/support/sized_request.h"

namespace riskd::rest {
namespace {

// Fed a byte at a time, resuming where the last call stopped, the end is
// found wherever the blank line falls, also when it straddles two calls.
TEST(RawHeader, EndIsFoundByteByByte) {
  const std::string header = "GET / HTTP/1.1\r\nHost: x\r\n";
  // The blank line's last byte is the 27th, so the loop ends at size 27. FindHeaderEnd then gets
  // scanned = 26, steps back three bytes to 23, just where the two CRLFs begin, and returns 23 + 2
  // = 25, the length of header.
  const std::string received = header + "\r\nbody";
  std::optional<size_t> end;
  size_t scanned = 0;
  for (size_t size = 0; size <= received.size() && !end; ++size) {
    end = FindHeaderEnd(std::string_view(received).substr(0, size), scanned);
    // This whole prefix has now been searched, which is what scanned promises to the next call.
    if (!end) scanned = size;
  }
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, header.size());
  EXPECT_EQ(FindHeaderEnd("GET / HTTP/1.1\r\nHost: x\r\n", 0), std::nullopt);
  EXPECT_EQ(FindHeaderEnd("\r\n\r\n", 0), 2u);
}

TEST(RawHeader, ObsFoldIsALineThatBeginsWithABlank) {
  struct Case {
    const char* header;
    bool fold;
  };
  // Blanks inside a value do not count, only one right after a CRLF; the request line's own CRLF
  // counts as well.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", false},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a b\t c\r\n", false},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n", true},
      {"GET / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n", true},
      {"GET / HTTP/1.1\r\n Host: x\r\n", true},  // blank before the first field
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasObsFold(c.header), c.fold) << c.header;
  }
}

// A field with a CRLF inside becomes two lines, which is how the obs-fold case is made.
std::string WithField(std::string_view field) {
  return "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(field) + "\r\n\r\n";
}

TEST(RawHeader, JudgedByItsSizeItsLongestFieldAndFolds) {
  // The cases around the limit differ by a single byte, so they mean something only if the helper
  // hits the asked size exactly.
  ASSERT_EQ(testing::GetWithHeaderSize("/risk/score/a", kHeaderLimit).size(), kHeaderLimit);
  ASSERT_EQ(testing::GetWithHeaderSize("/risk/score/a", kHeaderLimit + 1).size(), kHeaderLimit + 1);
  const std::string longest(kLongestField, 'v');
  struct Case {
    const char* name;
    std::string received;
    HeaderVerdict verdict;
  };
  // The longest value between blanks makes a header of 25 + 65,540 + 4 = 65,569 bytes, and
  // kComplete needs a limit no smaller. The value or name one byte too long makes only 65,566
  // bytes, so its kTooLarge comes from the field check and not from the limit.
  const Case cases[] = {
      {"a short header", WithField("X: 1"), HeaderVerdict::kComplete},
      {"no blank line yet", "GET / HTTP/1.1\r\nHost: x\r\n", HeaderVerdict::kNeedMore},
      {"exactly the limit, blank line included",
       testing::GetWithHeaderSize("/risk/score/a", kHeaderLimit), HeaderVerdict::kComplete},
      {"one byte past the limit", testing::GetWithHeaderSize("/risk/score/a", kHeaderLimit + 1),
       HeaderVerdict::kTooLarge},
      // The server buffers at most the limit: the blank line is not there.
      {"the limit's worth of a longer header",
       testing::GetWithHeaderSize("/risk/score/a", kHeaderLimit + 1).substr(0, kHeaderLimit),
       HeaderVerdict::kTooLarge},
      {"a request behind a header of exactly the limit",
       testing::GetWithHeaderSize("/risk/score/a", kHeaderLimit) + "GET / HTTP/1.1\r\n",
       HeaderVerdict::kComplete},
      {"the longest value", WithField("X: " + longest), HeaderVerdict::kComplete},
      {"the longest value between blanks", WithField("X: \t " + longest + " \t"),
       HeaderVerdict::kComplete},
      {"a value one byte longer", WithField("X: " + longest + "v"), HeaderVerdict::kTooLarge},
      {"a value of 70,000 bytes", WithField("X: " + std::string(70000, 'v')),
       HeaderVerdict::kTooLarge},
      {"the longest name", WithField(longest + ": 1"), HeaderVerdict::kComplete},
      {"a name one byte longer", WithField(longest + "v: 1"), HeaderVerdict::kTooLarge},
      {"a long request line is no field", "GET /" + longest + "vv HTTP/1.1\r\nHost: x\r\n\r\n",
       HeaderVerdict::kComplete},
      {"an obs-fold", WithField("X: a\r\n b"), HeaderVerdict::kObsFold},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeHeader(c.received, 0, kHeaderLimit), c.verdict) << c.name;
  }
}

// A header that has not ended is refused as soon as its first bytes cannot
// begin a request line; anything that still could is waited for, and a
// whole header is left to the parser, as are empty lines before it.
TEST(RawHeader, AStartThatCannotBeARequestLineIsRefusedBeforeTheEnd) {
  struct Case {
    const char* name;
    std::string received;
    HeaderVerdict verdict;
  };
  // A ClientHello's record header and the start of its handshake message.
  const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  // In the case with empty lines three line-break bytes are skipped and 0x16 stands where the
  // method should start, hence kBadStart. With 256 token bytes the judged part is used up before
  // the 0x16 is reached, so the answer stays open. The whole header with a bad method has its end,
  // so its first bytes are not judged at all.
  const Case cases[] = {
      {"a TLS ClientHello's first byte", hello.substr(0, 1), HeaderVerdict::kBadStart},
      {"a TLS ClientHello", hello, HeaderVerdict::kBadStart},
      {"a space first", " GET / HTTP/1.1\r\n", HeaderVerdict::kBadStart},
      {"a control byte in the method", std::string("GE\0T", 4), HeaderVerdict::kBadStart},
      {"a byte past ASCII in the method", "G\xc3\xa9T /", HeaderVerdict::kBadStart},
      {"a method ended by a tab", "GET\t/ HTTP/1.1\r\n", HeaderVerdict::kBadStart},
      {"the ClientHello after empty lines", "\r\n\r" + hello, HeaderVerdict::kBadStart},
      {"nothing yet", "", HeaderVerdict::kNeedMore},
      {"part of a method", "GE", HeaderVerdict::kNeedMore},
      {"a method and its space", "GET ", HeaderVerdict::kNeedMore},
      {"an unusual method", "M-SEARCH* /", HeaderVerdict::kNeedMore},
      {"an empty line first", "\r\nGET / HTTP/1.1\r\n", HeaderVerdict::kNeedMore},
      {"only empty lines' bytes", "\r\n\r", HeaderVerdict::kNeedMore},
      {"anything in the target", "GET /\x01\x16 HTTP/1.1\r\n", HeaderVerdict::kNeedMore},
      {"a method longer than the bytes judged", std::string(kJudgedRequestStart, 'A') + "\x16",
       HeaderVerdict::kNeedMore},
      {"a whole header with a bad method", "G\x16T / HTTP/1.1\r\nHost: x\r\n\r\n",
       HeaderVerdict::kComplete},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeHeader(c.received, 0, kHeaderLimit), c.verdict) << c.name;
  }
}

}  // namespace
}  // namespace riskd::rest
