#include "internal/database/postgres/pg_server_sessions.h"

#include <cstdlib>
#include <set>

#include "internal/database/postgres/pg_connection.h"

namespace riskd::database {
namespace {

// Rounds of asking; one suffices against an otherwise idle pooler, the
// others catch a server session another client took meanwhile.
constexpr int kRounds = 3;

Result<long> BackendPid(PgConnection& connection) {
  Result<PgResult> pid = connection.Exec("SELECT pg_backend_pid()");
  if (!pid.ok()) return pid.status();
  if (PQntuples(pid.value().get()) != 1) return Status::Error("pg_backend_pid() gave no row");
  return std::strtol(PQgetvalue(pid.value().get(), 0, 0), nullptr, 10);
}

}  // namespace

Result<bool> ServerSessionsShared(const std::string& conninfo) {
  Result<PgConnection> first = PgConnection::Open(conninfo);
  if (!first.ok()) return first.status();
  Result<PgConnection> second = PgConnection::Open(conninfo);
  if (!second.ok()) return second.status();
  std::set<long> firsts, seconds;
  for (int round = 0; round < kRounds; ++round) {
    Result<long> of_first = BackendPid(first.value());
    if (!of_first.ok()) return of_first.status();
    Result<long> of_second = BackendPid(second.value());
    if (!of_second.ok()) return of_second.status();
    firsts.insert(of_first.value());
    seconds.insert(of_second.value());
  }
  for (long pid : firsts) {
    if (seconds.contains(pid)) return true;
  }
  // One connection on several backends is sharing too, seen from its side.
  return firsts.size() > 1 || seconds.size() > 1;
}

std::string SharedServerSessionsText() {
  return "database_url: riskd's connections to the store share PostgreSQL server sessions: a "
         "pooler in transaction or statement mode (PgBouncer's pool_mode = transaction or "
         "statement) is between riskd and the server. riskd needs a server session of its own per "
         "connection (its partition claims and their locks, its session limits, its prepared "
         "statements). Set pool_mode = session for riskd's database in the pooler, or connect "
         "to PostgreSQL directly.";
}

}  // namespace riskd::database
