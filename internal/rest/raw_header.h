// Looks at a request's header as the bytes arrived, before Beast's parser
// takes it, to decide what the parser must not: the header's size (the
// parser's own count is looser than our limit), fields too long for Beast's
// fields to hold (it throws for them), and obs-folds. The parser joins an
// obs-fold line (a line that begins with a blank) to the field before it
// and keeps no trace of the fold, yet a proxy in front may read the same
// bytes as another field: such a request must be refused, and only the raw
// bytes show it. It also refuses at once what cannot be the start of a
// request at all, such as a TLS handshake sent to the plain listener, rather
// than wait for the end of a header that will never come.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace riskd::rest {

// The longest field name, and the longest field value without the blanks
// around it, that Beast's fields can hold: it keeps their sizes plus two in
// 16 bits.
inline constexpr size_t kLongestField = 65533;

// The length of the header in `received` up to and including the CRLF of
// its last line (the blank line after it not counted), once the blank line
// has arrived. Bytes before `scanned` were looked at by an earlier call
// and held no end, so the search resumes near there: a header that comes
// in a byte at a time costs linear time, not quadratic.
std::optional<size_t> FindHeaderEnd(std::string_view received, size_t scanned);

// True when a line of `header` (from FindHeaderEnd) begins with a space or
// a tab: an obs-fold, or whitespace between the request line and the first
// field. Both are refused (400).
bool HasObsFold(std::string_view header);

// True when a field line of `header` (from FindHeaderEnd, without obs-folds)
// has a name or a value longer than kLongestField.
bool HasOversizedField(std::string_view header);

// How many of a request's first bytes CannotBeginRequestLine looks at: the
// usual methods end within the first few dozen bytes, and a constant share
// of a header that trickles in keeps each look cheap.
inline constexpr size_t kJudgedRequestStart = 256;

// True when the first bytes of a request received so far (its first
// kJudgedRequestStart bytes at most) cannot begin a request line: after any
// empty lines, the method is a token ended by a space, so a byte that is
// neither before that space (or a space at once) settles it. A TLS
// ClientHello fails on its first byte. More empty lines, or a method longer
// than the bytes judged, are left to the parser once the header ends.
bool CannotBeginRequestLine(std::string_view received);

enum class HeaderVerdict {
  kNeedMore,  // no end yet, and room for more
  kComplete,  // whole, within the limit: the parser may take it
  kTooLarge,  // 431: past `limit` bytes, or a field Beast cannot hold
  kObsFold,   // 400
  kBadStart,  // 400: no end yet, and no request line can begin so
};

// What the bytes received so far of a request (`received` begins with its
// first byte) say about its header, whose request line, fields and final
// blank line may take at most `limit` bytes. `scanned` as for FindHeaderEnd.
HeaderVerdict JudgeHeader(std::string_view received, size_t scanned, size_t limit);

}  // namespace riskd::rest
