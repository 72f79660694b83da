// The test PostgreSQL server for tests that use a shared store: its
// address as a connection URI, one query's answer, and the server stopped
// and started again (a restart or an outage as riskd meets it).
//
//   riskd config:  "database_url: \"" + PostgresUri() + "\"\n"
//   ASSERT_TRUE(StopPostgres());   ...   ASSERT_TRUE(StartPostgres());
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/test_postgres.h"

namespace riskd::testing {

// postgresql://riskd:PASSWORD@127.0.0.1:PORT/risk, without TLS.
std::string PostgresUri(const std::string& password = kPostgresPassword);
// The same URI for kPostgresLeastUser.
std::string PostgresLeastUri();

// Gives kPostgresLeastUser exactly what riskd needs once its tables exist:
// CONNECT on the database, USAGE on the schema, SELECT, INSERT and UPDATE
// on users and partition_claims (which must exist), and nothing through
// PUBLIC (no TEMPORARY, no CREATE). False when a grant fails (reported).
bool GrantLeastPrivileges();

// The first column of the first row `sql` gives, as text; nullopt when it
// fails or gives no row (the failure is reported to the test).
std::optional<std::string> PostgresScalar(const std::string& sql);

// Runs `sql` (a statement that may give no rows, such as TRUNCATE); false
// when it fails (the failure is reported to the test).
bool PostgresExec(const std::string& sql);

// `size` letters and digits that PostgreSQL's compression cannot shrink,
// the same for the same `seed`: as an id, too long for any B-tree entry
// from about 2.7 kB on; usable as they are in a JSON string and a URL path.
std::string IncompressibleId(size_t size, uint32_t seed);

// testing/postgres/stop.sh: returns once the server is down.
bool StopPostgres();
// testing/postgres/start.sh without --fresh: the data is kept.
bool StartPostgres();

// Starts the server again on destruction when it is down, so a failing test
// does not leave the tests after it without one.
class PostgresRestorer {
 public:
  PostgresRestorer() = default;
  ~PostgresRestorer();
  PostgresRestorer(const PostgresRestorer&) = delete;
  PostgresRestorer& operator=(const PostgresRestorer&) = delete;
};

}  // namespace riskd::testing
