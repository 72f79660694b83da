// The one place OpenSSL's error queue becomes text.
#pragma once

#include <string>

namespace riskd::tls {

// The reason of the oldest error on this thread's OpenSSL error queue
// ("bad decrypt"), or `fallback` when the queue is empty; the queue is
// cleared, so a later failure never reports this one's reason.
std::string TakeOpenSslError(const std::string& fallback);

}  // namespace riskd::tls
