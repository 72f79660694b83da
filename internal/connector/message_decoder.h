// Decoding of a risk event's record value (the JSON form of Message).
//
//   {"user_id": "u-17", "risk_level": 3, "timestamp": "2020-06-01T10:00:00Z"}
//
// - Keys match the three names without regard to case (Unicode simple case
//   folding, so "USER_ID" fills UserID); when two keys match one field the
//   later wins; other keys are skipped whatever their value.
// - null, for a key or the whole value, leaves the fields as they are; {} and
//   null give the empty record (empty texts, level 0).
// - Bytes of a string that are not valid UTF-8, and unpaired surrogate
//   escapes, become U+FFFD. "timestamp" is carried as it is, unparsed.
// - "risk_level" takes only an integer literal in the signed 64-bit range:
//   5.0, 1e2, "5", true, [] and 9223372036854775808 all fail.
// - Anything but white space after the value fails, and so does a value that
//   is not an object or null. An empty value fails with
//   "unexpected end of JSON input".
//
// A failure is the whole record's: no partly decoded Message comes back.
// Thread safety: any thread; each thread keeps its own parser.
#pragma once

#include <string_view>

#include "internal/status/status.h"
#include "internal/structs/message.h"

namespace riskd::connector {

// Partition and offset of the result are left unset (-1).
Result<structs::Message> DecodeMessage(std::string_view value);

// The same through the JSON parser alone, without the quick pass for the
// plain form: for tests that hold the quick pass to it.
Result<structs::Message> DecodeMessageInFull(std::string_view value);

}  // namespace riskd::connector
