#include "internal/database/postgres/pg_connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cctype>
#include <cstdlib>
#include <set>
#include <utility>

#include "internal/database/postgres/pg_error.h"

namespace riskd::database {
namespace {

// Type OIDs of the parameters we send (pg_type.h of the server).
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;

using Clock = PgConnection::Clock;

// The settings a conninfo's startup `options` give (-c name=value,
// -cname=value, --name=value), by name as the server folds it: lower case,
// '-' as '_'. Words are split at blanks not escaped by a backslash.
std::set<std::string> SettingsNamedIn(std::string_view options) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < options.size(); ++i) {
    if (options[i] == '\\' && i + 1 < options.size()) {
      words.back() += options[++i];
    } else if (std::isspace(static_cast<unsigned char>(options[i]))) {
      if (!words.back().empty()) words.emplace_back();
    } else {
      words.back() += options[i];
    }
  }
  std::set<std::string> names;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view setting;
    if (words[i] == "-c" && i + 1 < words.size()) {
      setting = words[++i];
    } else if (words[i].starts_with("-c")) {
      setting = std::string_view(words[i]).substr(2);
    } else if (words[i].starts_with("--")) {
      setting = std::string_view(words[i]).substr(2);
    }
    std::string name(setting.substr(0, setting.find('=')));
    if (name.empty()) continue;
    for (char& c : name) c = c == '-' ? '_' : static_cast<char>(std::tolower(c));
    names.insert(std::move(name));
  }
  return names;
}

// The keyword/value arrays of a connection: our defaults first, then the
// conninfo (expanded by libpq, its values replacing ours), then the
// conninfo's own `options`, if any. Without connect_timeout libpq would
// wait for the kernel's TCP timeout; without keepalives and
// tcp_user_timeout a peer that went silent holds a statement until the
// kernel gives up (minutes to hours). Keepalives: the first probe after
// 10 s of silence, then every 3 s, 3 unanswered end it; tcp_user_timeout:
// data unacknowledged for 20 s ends it.
//
// Our server settings go in SET statements once connected, never in the
// startup `options`: a pooler may refuse that parameter (PgBouncer does,
// "unsupported startup parameter: options") or drop it unseen, and a
// session-pooling one passes SET on to the server session it keeps for the
// connection.
class ConnectParams {
 public:
  ConnectParams(const std::string& conninfo, PgStatementLimits limits) {
    Add("connect_timeout", "10");
    Add("keepalives", "1");
    Add("keepalives_idle", "10");
    Add("keepalives_interval", "3");
    Add("keepalives_count", "3");
    Add("tcp_user_timeout", "20000");
    Add("fallback_application_name", "riskd");
    Add("dbname", conninfo);
    const std::string options = OptionsOf(conninfo);
    if (!options.empty()) Add("options", options);
    keywords_.push_back(nullptr);
    values_.push_back(nullptr);
    MakeSessionSettings(limits, SettingsNamedIn(options));
  }

  const char* const* keywords() const { return keywords_.data(); }
  const char* const* values() const { return values_.data(); }
  // SET statements for the session, run once connected; empty: none.
  const std::string& session_settings() const { return session_settings_; }

 private:
  // What the server itself does when riskd stops talking mid-session (the
  // process stopped, its host paused, the network cut): a transaction left
  // open ends after PgConnection::kIdleInTransactionLimit, releasing its
  // locks (the partition fence's FOR SHARE would otherwise keep every other
  // instance from claiming the partition for as long as the session lives),
  // and the server's own keepalives and tcp_user_timeout, the same as
  // ours, end a session whose client vanished in about 20 s rather than
  // the kernel's two hours. Then the statement limits. A setting the
  // conninfo's options name is theirs to give.
  void MakeSessionSettings(PgStatementLimits limits, const std::set<std::string>& theirs) {
    std::vector<std::pair<const char*, int64_t>> ours = {
        {"idle_in_transaction_session_timeout", PgConnection::kIdleInTransactionLimit.count()},
        {"tcp_keepalives_idle", 10},
        {"tcp_keepalives_interval", 3},
        {"tcp_keepalives_count", 3},
        {"tcp_user_timeout", 20000}};
    if (limits.statement.count() > 0) ours.emplace_back("statement_timeout", limits.statement.count());
    if (limits.lock.count() > 0) ours.emplace_back("lock_timeout", limits.lock.count());
    for (const auto& [name, value] : ours) {
      if (theirs.contains(name)) continue;
      session_settings_ += std::string("SET ") + name + " = " + std::to_string(value) + "; ";
    }
  }

  // The options the conninfo (or else PGOPTIONS) gives, which ours would
  // otherwise replace.
  static std::string OptionsOf(const std::string& conninfo) {
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> parsed(
        PQconninfoParse(conninfo.c_str(), nullptr), &PQconninfoFree);
    for (const PQconninfoOption* option = parsed.get(); option && option->keyword; ++option) {
      if (std::string_view(option->keyword) == "options" && option->val != nullptr) {
        return option->val;
      }
    }
    const char* from_environment = std::getenv("PGOPTIONS");
    return from_environment != nullptr ? from_environment : "";
  }

  void Add(const char* keyword, std::string value) {
    owned_.push_back(std::move(value));
    keywords_.push_back(keyword);
    values_.push_back(owned_.back().c_str());
  }

  std::deque<std::string> owned_;  // a deque never moves them
  std::vector<const char*> keywords_;
  std::vector<const char*> values_;
  std::string session_settings_;
};

// Waits until `fd` is ready for `events`; false once `deadline` has passed.
// A poll that fails counts as ready: libpq then meets and reports the fault.
bool WaitForSocket(int fd, short events, Clock::time_point deadline) {
  if (fd < 0) return true;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd watched{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
  }
}

bool Succeeded(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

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

Result<PgConnection> PgConnection::Open(const std::string& conninfo, PgStatementLimits limits) {
  const ConnectParams params(conninfo, limits);
  std::string password = PasswordOf(conninfo);
  PGconn* conn = PQconnectdbParams(params.keywords(), params.values(), /*expand_dbname=*/1);
  if (conn == nullptr) return Status::Error("out of memory opening a PostgreSQL connection");
  // A password from PGPASSWORD or the password file must stay out of error
  // texts as well: libpq tells which one it used.
  if (password.empty() && PQpass(conn) != nullptr) password = PQpass(conn);
  PgConnection connection(conn, std::move(password));
  if (connection.Broken()) return PgError(conn, nullptr, connection.password_);
  if (!params.session_settings().empty()) {
    Result<PgResult> set = connection.Exec(params.session_settings().c_str());
    if (!set.ok()) return set.status();
  }
  return connection;
}

// libpq's own connect_timeout does not apply to a connection made step by
// step: the deadline is the only limit.
Result<PgConnection> PgConnection::OpenBy(const std::string& conninfo, PgStatementLimits limits,
                                          Clock::time_point deadline) {
  const ConnectParams params(conninfo, limits);
  std::string password = PasswordOf(conninfo);
  PGconn* conn = PQconnectStartParams(params.keywords(), params.values(), /*expand_dbname=*/1);
  if (conn == nullptr) return Status::Error("out of memory opening a PostgreSQL connection");
  if (password.empty() && PQpass(conn) != nullptr) password = PQpass(conn);
  PgConnection connection(conn, std::move(password));
  for (PostgresPollingStatusType polling = PGRES_POLLING_WRITING;;) {
    if (PQstatus(conn) == CONNECTION_BAD || polling == PGRES_POLLING_FAILED) {
      return PgError(conn, nullptr, connection.password_);
    }
    if (polling == PGRES_POLLING_OK) break;
    if (!WaitForSocket(PQsocket(conn), polling == PGRES_POLLING_READING ? POLLIN : POLLOUT,
                       deadline)) {
      return Status::Error("no connection to the PostgreSQL server in time");
    }
    polling = PQconnectPoll(conn);
  }
  // Sending never blocks either: the deadline bounds a full send buffer too.
  if (PQsetnonblocking(conn, 1) != 0) return PgError(conn, nullptr, connection.password_);
  if (!params.session_settings().empty()) {
    const bool sent = PQsendQuery(conn, params.session_settings().c_str()) == 1;
    Result<PgResult> set = connection.AwaitResult(sent, deadline);
    if (!set.ok()) return set.status();
  }
  return connection;
}

Result<PgResult> PgConnection::Checked(PGresult* raw) {
  PgResult result(raw);
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  return PgError(conn_.get(), result.get(), password_);
}

Result<PgResult> PgConnection::Exec(const char* sql) { return Checked(PQexec(conn_.get(), sql)); }

Status PgConnection::Send(const char* sql) {
  if (PQsendQuery(conn_.get(), sql) == 1) return Status();
  return PgError(conn_.get(), nullptr, password_);
}

// The first failure, else the last result, as PQexec gives them.
Result<PgResult> PgConnection::Receive() {
  PgResult kept;
  while (PGresult* next = PQgetResult(conn_.get())) {
    if (!kept || Succeeded(kept.get())) {
      kept.reset(next);
    } else {
      PQclear(next);
    }
  }
  return Checked(kept.release());
}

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

Result<PgResult> PgConnection::ExecPreparedBy(const char* name, const PgParams& params,
                                              int result_format, Clock::time_point deadline) {
  const bool sent = PQsendQueryPrepared(conn_.get(), name, params.size(), params.values(),
                                        params.lengths(), params.formats(), result_format) == 1;
  return AwaitResult(sent, deadline);
}

Status PgConnection::PrepareBy(const char* name, const char* sql, const PgParams& types_of,
                               Clock::time_point deadline) {
  const bool sent =
      PQsendPrepare(conn_.get(), name, sql, types_of.size(), types_of.types()) == 1;
  Result<PgResult> prepared = AwaitResult(sent, deadline);
  return prepared.ok() ? Status() : prepared.status();
}

Result<PgResult> PgConnection::AwaitResult(bool sent, Clock::time_point deadline) {
  PGconn* conn = conn_.get();
  if (!sent) return PgError(conn, nullptr, password_);
  // The first failure, else the last result, as PQexec gives them.
  PgResult kept;
  for (;;) {
    for (;;) {
      const int unsent = PQflush(conn);
      if (unsent < 0) return PgError(conn, nullptr, password_);
      if (unsent == 0 && !PQisBusy(conn)) break;
      const short events = static_cast<short>(POLLIN | (unsent == 1 ? POLLOUT : 0));
      if (!WaitForSocket(PQsocket(conn), events, deadline)) return Abandon();
      if (PQconsumeInput(conn) == 0) return PgError(conn, nullptr, password_);
    }
    PGresult* next = PQgetResult(conn);
    if (next == nullptr) break;
    if (!kept || Succeeded(kept.get())) {
      kept.reset(next);
    } else {
      PQclear(next);
    }
  }
  return Checked(kept.release());
}

Status PgConnection::Abandon() {
  abandoned_ = true;
  return Status::Error("the PostgreSQL server did not answer in time", FailureScope::kShared);
}

Status InTransaction(PgConnection& connection, const std::function<Status()>& body) {
  if (Result<PgResult> begun = connection.Exec("BEGIN"); !begun.ok()) return begun.status();
  Status status = body();
  if (status.ok()) {
    if (Result<PgResult> committed = connection.Exec("COMMIT"); !committed.ok()) {
      status = committed.status();
    }
  }
  // After a failed statement the transaction can only be rolled back; its
  // own failure (the connection is gone) changes nothing.
  if (!status.ok() && !connection.Broken()) (void)connection.Exec("ROLLBACK");
  return status;
}

}  // namespace riskd::database
