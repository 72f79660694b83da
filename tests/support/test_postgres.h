// Facts about the test PostgreSQL server that testing/postgres starts,
// shared by its scripts (read by common.sh) and the tests that use it.
#pragma once

namespace riskd::testing {

inline constexpr char kPostgresHost[] = "127.0.0.1";
inline constexpr int kPostgresPort = 19432;
// The role the store connects as (password authentication, scram-sha-256)
// and the database it owns.
inline constexpr char kPostgresUser[] = "riskd";
inline constexpr char kPostgresPassword[] = "riskd-test-password";
inline constexpr char kPostgresDatabase[] = "risk";
// A second role, made with no privileges of its own: tests of the least
// privileges riskd needs grant it exactly those (GrantLeastPrivileges).
inline constexpr char kPostgresLeastUser[] = "riskd_least";
inline constexpr char kPostgresLeastPassword[] = "riskd-least-test-password";
// The server also speaks TLS, with a certificate for 127.0.0.1 and
// localhost signed by the test CA that signed the broker's: this is that
// CA as testing/kafka/certs.sh installs it, the sslrootcert of a client
// that checks the server (sslmode=verify-full).
inline constexpr char kPostgresRootCert[] = "/certs/client-ca.cer";

}  // namespace riskd::testing
