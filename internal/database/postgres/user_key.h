// UserKey: what a shared PostgreSQL store finds a user's row by.
//
// An id may be of any length (the store keeps what SQLite mode keeps), but a
// B-tree entry must fit a third of a page: the key is the SHA-256 of the id,
// 32 bytes whatever the id. Ids come from any producer, so the digest must
// be one nobody can make collide on purpose (never MD5 or a short hash).
// The row holds the id beside its key, and a read checks both, so even a
// collision could never answer for the wrong user.
#pragma once

#include <string>
#include <string_view>

#include "internal/status/status.h"

namespace riskd::database {

inline constexpr size_t kUserKeySize = 32;

// The SHA-256 of `user_id`, kUserKeySize raw bytes; the failure (store-wide:
// OpenSSL could not run, no fault of the id) otherwise.
Result<std::string> UserKey(std::string_view user_id);

}  // namespace riskd::database
