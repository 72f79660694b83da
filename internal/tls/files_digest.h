// The SHA-256 of a listener's TLS files as they are on disk now: a reload
// that finds the same digest as the one loaded has nothing to change.
#pragma once

#include <string>

#include "internal/tls/tls_settings.h"

namespace riskd::tls {

// Over the certificate, key and client CA files, each with its length, so
// that bytes cannot move from one file to the next unseen (the pass phrase
// is a setting: it never changes while riskd runs). Empty when a file
// cannot be read, which a reload then reports as it always has.
std::string FilesDigest(const TlsSettings& settings);

}  // namespace riskd::tls
