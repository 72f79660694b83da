/*
 * Starts and stops the test PostgreSQL through its scripts and sends it SQL through libpq.
 * PostgresExec and PostgresScalar both go through Run, which opens a new connection for each call,
 * so session settings and open transactions do not carry over to the next one. A failed script,
 * connection or statement is reported to the running test as well as returned.
 */
#include "tests/support/postgres_control.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <random>

#include "tests/support/files.h"
#include "tests/support/riskd_process.h"
#include "tests/support/subprocess.h"

namespace riskd::testing {
namespace {

bool ServerScript(const char* name) {
  ProcessOptions options;
  options.argv = {SourceDir() + "/testing/postgres/" + name};
  std::string output;
  const int status = RunToEnd(options, std::chrono::minutes(3), &output);
  EXPECT_EQ(status, 0) << name << ": " << output;
  return status == 0;
}

// The parts are joined without percent-encoding, so they must hold no characters that are reserved
// in a URI, such as @ or /.
std::string UriOf(const std::string& user, const std::string& password) {
  return "postgresql://" + user + ":" + password + "@" + kPostgresHost + ":" +
         std::to_string(kPostgresPort) + "/" + kPostgresDatabase;
}

using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// The result of `sql` on a connection of its own; null when the connection
// or the statement failed (reported to the test).
PgResult Run(const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(PostgresUri().c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "PostgreSQL: " << PQerrorMessage(conn.get());
    return PgResult(nullptr, &PQclear);
  }
  PgResult result(PQexec(conn.get(), sql.c_str()), &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(conn.get());
    return PgResult(nullptr, &PQclear);
  }
  // A PGresult does not depend on its connection, so it stays valid after conn is closed on
  // return.
  return result;
}

}  // namespace

std::string PostgresUri(const std::string& password) { return UriOf(kPostgresUser, password); }

std::string PostgresLeastUri() { return UriOf(kPostgresLeastUser, kPostgresLeastPassword); }

bool GrantLeastPrivileges() {
  const std::string database = kPostgresDatabase;
  const std::string role = kPostgresLeastUser;
  // PostgreSQL runs a multi-statement PQexec string as one transaction, so a failing GRANT undoes
  // the REVOKEs too. Both tables must exist by then. Without the REVOKEs the role would keep
  // whatever PUBLIC may do.
  return PostgresExec("REVOKE ALL ON DATABASE " + database + " FROM PUBLIC; " +
                      "REVOKE ALL ON SCHEMA public FROM PUBLIC; " +
                      "GRANT CONNECT ON DATABASE " + database + " TO " + role + "; " +
                      "GRANT USAGE ON SCHEMA public TO " + role + "; " +
                      "GRANT SELECT, INSERT, UPDATE ON users, partition_claims TO " + role);
}

std::optional<std::string> PostgresScalar(const std::string& sql) {
  const PgResult result = Run(sql);
  if (!result || PQntuples(result.get()) == 0) return std::nullopt;
  // A SQL NULL reads as an empty string here; only a failure or a result without rows gives
  // nullopt.
  return std::string(PQgetvalue(result.get(), 0, 0));
}

bool PostgresExec(const std::string& sql) { return Run(sql) != nullptr; }

std::string IncompressibleId(size_t size, uint32_t seed) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937 random(seed);
  // The bounds are inclusive and sizeof counts the terminating NUL: 63 - 2 = 61 is the index of
  // the last of 62 characters.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string id(size, ' ');
  for (char& c : id) c = kAlphabet[pick(random)];
  return id;
}

bool StopPostgres() { return ServerScript("stop.sh"); }

bool StartPostgres() { return ServerScript("start.sh"); }

PostgresRestorer::~PostgresRestorer() {
  if (!PortAcceptsConnections(kPostgresPort)) StartPostgres();
}

}  // namespace riskd::testing
