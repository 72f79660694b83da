// Facts about the certificates the tests of riskd's HTTPS listeners use,
// shared with testing/kafka/http_certs.sh, which makes them (signed by the
// test CA, and a few deliberately wrong) and installs them in kTlsDir:
//   ca.cer                the test CA (also the broker's)
//   server.cer/.key       ECDSA P-256 for 127.0.0.1 and localhost
//   server-b.cer/.key     another of the same, for rotation
//   server.enc.key        server.key encrypted with kServerKeyPassphrase
//   reader.cer/.key       client: DNS name kAllowedClientName
//   reader-cn.cer/.key    client: no DNS name, CN kAllowedCnClientName
//   stranger.cer/.key     client: DNS name kStrangerClientName
//   expired.cer/.key      client: kAllowedClientName, expired in 2020
//   other-ca.cer          a second CA, trusted by nothing
//   other-ca-reader.cer/.key  client of the second CA: kAllowedClientName
//   intermediate-ca.cer   a CA the test CA signed
//   intermediate-reader.cer/.key  client of the intermediate: kAllowedClientName;
//                         intermediate-reader-chain.cer: it, then the intermediate
//   nul-dns-reader.cer/.key  client: DNS name kAllowedClientName, a NUL byte and
//                         ".evil"; CN kAllowedCnClientName
#pragma once

#include <string>

namespace riskd::testing {

inline constexpr char kTlsDir[] = "/certs/http";
inline constexpr char kServerKeyPassphrase[] = "riskd-http-test-passphrase";
inline constexpr char kAllowedClientName[] = "risk-reader.example";
inline constexpr char kAllowedCnClientName[] = "risk-reader-cn";
inline constexpr char kStrangerClientName[] = "stranger.example";

inline std::string TlsFile(const std::string& name) { return std::string(kTlsDir) + "/" + name; }

}  // namespace riskd::testing
