// The first flight of a TLS client, as bytes, for tests that send a
// handshake somewhere and never go on with it.
#pragma once

#include <string>

namespace riskd::testing {

// A TLS record holding a ClientHello as OpenSSL's default client sends it
// (TLS 1.2 and 1.3, a key share for the server to answer).
std::string TlsClientHello();

}  // namespace riskd::testing
