/*
 * Hashes a user id into its fixed-size key with one OpenSSL digest call, and turns a failure into
 * an error status.
 */
#include "internal/database/postgres/user_key.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace riskd::database {

Result<std::string> UserKey(std::string_view user_id) {
  std::string key(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  if (EVP_Digest(user_id.data(), user_id.size(), reinterpret_cast<unsigned char*>(key.data()),
                 &size, EVP_sha256(), nullptr) != 1 ||
      size != kUserKeySize) {
    char reason[256] = "unknown reason";
    if (const unsigned long code = ERR_get_error(); code != 0) {
      ERR_error_string_n(code, reason, sizeof reason);
    }
    // ERR_get_error takes only the oldest entry; the rest must not be blamed for a later failure
    // on this thread.
    ERR_clear_error();
    return Status::Error(std::string("the SHA-256 of a user id could not be computed: ") + reason);
  }
  key.resize(size);
  return key;
}

}  // namespace riskd::database
