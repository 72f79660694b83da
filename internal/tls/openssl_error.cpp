/*
 * Peeks at the oldest queued error, keeps the fallback if it has no reason string, then clears the
 * queue.
 */
#include "internal/tls/openssl_error.h"

#include <openssl/err.h>

namespace riskd::tls {

std::string TakeOpenSslError(const std::string& fallback) {
  const unsigned long code = ERR_peek_error();
  std::string text = fallback;
  if (code != 0) {
    if (const char* reason = ERR_reason_error_string(code)) text = reason;
  }
  ERR_clear_error();
  return text;
}

}  // namespace riskd::tls
