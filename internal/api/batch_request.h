// The body of POST /risk/scores and what refuses it:
//
//   {"user_ids": ["alice", "bob"]}
//
// Ids are the JSON strings as they decode, nothing else done to them (they
// are not in a path: no percent-decoding). Other members of the object are
// ignored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/api/api.h"

namespace riskd::api {

inline constexpr size_t kMaxBatchIds = 1000;
// Larger bodies are refused before they are read whole.
inline constexpr size_t kMaxBatchBodyBytes = 1 << 20;

// Why a batch request is refused; each has its status and its text
// (RefuseBatch).
enum class BadBatch {
  kMethod,        // 405, Allow: POST
  kContentType,   // 415: not application/json
  kBodyTooLarge,  // 413: over kMaxBatchBodyBytes
  kNotJson,       // 400
  kNotObject,     // 400
  kNoUserIds,     // 400
  kNotStrings,    // 400: user_ids is not a list of strings
  kTooManyIds,    // 413: over kMaxBatchIds
};
inline constexpr size_t kBadBatchKinds = 8;

// The ids asked for, in order, or why the request is refused.
// `content_type`: the request's Content-Type header, empty when absent.
std::variant<std::vector<std::string>, BadBatch> ParseBatchRequest(std::string_view content_type,
                                                                   std::string_view body);

// The JSON error answer for `why`. The first refusal of each kind, and then
// at most one a minute, is logged at level warning. Thread-safe.
Reply RefuseBatch(BadBatch why);

}  // namespace riskd::api
