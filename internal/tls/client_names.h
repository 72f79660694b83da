// Which names a client certificate presents, and whether one is allowed.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

namespace riskd::tls {

// The certificate's DNS subject-alternative names or, when it has none, the
// last common name of its subject; empty for a null certificate. A name
// with a NUL byte inside is left out: it could pass for a shorter one.
std::vector<std::string> PresentedNames(X509* certificate);

// True when one presented name equals one allowed name, ignoring ASCII
// case as DNS names do. No wildcards: an allowed name means that name.
bool AnyNameAllowed(const std::vector<std::string>& presented,
                    const std::vector<std::string>& allowed);

}  // namespace riskd::tls
