#include "internal/database/pg_connection.h"

#include "internal/database/pg_error.h"

namespace riskd::database {
namespace {

// Type OIDs of the parameters we send (pg_type.h of the server).
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;

}  // namespace

void PgParams::Add(Oid type, std::string_view value, int format) {
  types_.push_back(type);
  // A null pointer would send SQL NULL; an empty value must stay a value.
  values_.push_back(value.data() != nullptr ? value.data() : "");
  lengths_.push_back(static_cast<int>(value.size()));
  formats_.push_back(format);
}

void PgParams::AddBytes(std::string_view bytes) { Add(kByteaOid, bytes, 1); }

// libpq reads a text-format value up to its NUL, whatever the length says:
// the copy gives it one.
void PgParams::AddText(std::string_view text) {
  owned_.emplace_back(text);
  Add(kTextOid, owned_.back(), 0);
}

void PgParams::AddInt64(int64_t value) {
  owned_.push_back(std::to_string(value));
  Add(kInt8Oid, owned_.back(), 0);
}

Result<PgConnection> PgConnection::Open(const std::string& conninfo) {
  // connect_timeout before dbname: a value the URI sets itself comes later
  // and wins. Without one, libpq would wait for the kernel's TCP timeout.
  const char* const keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* const values[] = {"10", conninfo.c_str(), nullptr};
  std::string password = PasswordOf(conninfo);
  PGconn* conn = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  if (conn == nullptr) return Status::Error("out of memory opening a PostgreSQL connection");
  // A password from PGPASSWORD or the password file must stay out of error
  // texts as well: libpq tells which one it used.
  if (password.empty() && PQpass(conn) != nullptr) password = PQpass(conn);
  PgConnection connection(conn, std::move(password));
  if (connection.Broken()) return PgError(conn, nullptr, connection.password_);
  return connection;
}

Result<PgResult> PgConnection::Checked(PGresult* raw) {
  PgResult result(raw);
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  return PgError(conn_.get(), result.get(), password_);
}

Result<PgResult> PgConnection::Exec(const char* sql) { return Checked(PQexec(conn_.get(), sql)); }

Result<PgResult> PgConnection::ExecParams(const std::string& sql, const PgParams& params,
                                          int result_format) {
  return Checked(PQexecParams(conn_.get(), sql.c_str(), params.size(), params.types(),
                              params.values(), params.lengths(), params.formats(), result_format));
}

Result<PgResult> PgConnection::ExecPrepared(const char* name, const PgParams& params,
                                            int result_format) {
  return Checked(PQexecPrepared(conn_.get(), name, params.size(), params.values(), params.lengths(),
                                params.formats(), result_format));
}

Status PgConnection::Prepare(const char* name, const char* sql, const PgParams& types_of) {
  Result<PgResult> prepared =
      Checked(PQprepare(conn_.get(), name, sql, types_of.size(), types_of.types()));
  return prepared.ok() ? Status() : prepared.status();
}

}  // namespace riskd::database
