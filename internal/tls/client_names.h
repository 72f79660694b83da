// Which names a client certificate presents, and whether one is allowed.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

namespace riskd::tls {

// The certificate's DNS subject-alternative names or, when it has none, the
// last common name of its subject; empty for a null certificate. Empty as
// well, so the certificate is refused whatever its other names, when one
// DNS name is malformed (empty, a NUL byte that could make it pass for a
// shorter one, a space, a control or non-ASCII byte) or the extension that
// holds them cannot be read: its common name never stands in for it. A
// common name with a NUL byte is left out.
std::vector<std::string> PresentedNames(X509* certificate);

// True when one presented name equals one allowed name, ignoring ASCII
// case as DNS names do. No wildcards: an allowed name means that name.
bool AnyNameAllowed(const std::vector<std::string>& presented,
                    const std::vector<std::string>& allowed);

}  // namespace riskd::tls
