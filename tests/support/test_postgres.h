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

}  // namespace riskd::testing
