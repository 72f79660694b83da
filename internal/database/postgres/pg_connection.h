// PgConnection: the one owner of a PGconn, and the only code that runs
// statements through libpq; PgResult: the one owner of a PGresult.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/status/status.h"

namespace riskd::database {

struct PgResultFree {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultFree>;

struct PgCancelFree {
  void operator()(PGcancel* cancel) const { PQfreeCancel(cancel); }
};
// What cancels the statement a connection is running, from any thread
// (PQcancel), even while that connection's own thread waits for it.
using PgCancel = std::unique_ptr<PGcancel, PgCancelFree>;

// The values of one statement's parameters, in order. Values never enter
// statement texts.
class PgParams {
 public:
  // A bytea, sent as raw bytes: any byte, NUL included.
  void AddBytes(std::string_view bytes);
  // A text. REQUIRES: no NUL byte (PostgreSQL text cannot hold one).
  void AddText(std::string_view text);
  void AddInt64(int64_t value);

  int size() const { return static_cast<int>(values_.size()); }
  const Oid* types() const { return types_.data(); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  void Add(Oid type, std::string_view value, int format);
  std::vector<Oid> types_;
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  std::deque<std::string> owned_;  // integers' texts; a deque never moves them
};

// How long the server lets one statement of a session run, and wait for a
// lock, before it cancels the statement (SQLSTATE 57014 or 55P03, both
// store-wide failures). Zero: the server's own setting.
struct PgStatementLimits {
  std::chrono::milliseconds statement{0};
  std::chrono::milliseconds lock{0};
};

// Move-only; closed in the destructor. Used by one thread at a time.
//
// Every connection is opened with TCP keepalives and tcp_user_timeout, so
// a peer that vanished (a network path that drops packets silently) is
// noticed in about 20 s rather than when the kernel gives up, and under the
// application name "riskd" (pg_stat_activity). The server is asked for the
// same on its side, and to end a session that leaves a transaction idle for
// kIdleInTransactionLimit: a riskd that stops talking mid-transaction
// (stopped, paused, cut off) holds no lock for longer than that. The
// server's settings (those and the statement limits) are sent with SET once
// connected, not as startup `options`, so that they hold through a pooler
// in session mode. Each is a default: the same parameter in the conninfo
// wins, as does a -c in its `options` over ours.
class PgConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // riskd sends a transaction's statements back to back; a pause this long
  // between two of them means the client stopped.
  static constexpr std::chrono::milliseconds kIdleInTransactionLimit{10000};

  // Connects to `conninfo` (a postgresql:// URI or key=value string),
  // waiting at most 10 s unless it sets connect_timeout itself.
  static Result<PgConnection> Open(const std::string& conninfo, PgStatementLimits limits = {});
  // The same, giving up at `deadline` whatever connect_timeout says.
  static Result<PgConnection> OpenBy(const std::string& conninfo, PgStatementLimits limits,
                                     Clock::time_point deadline);

  // True once the connection is lost or was given up at a deadline; it
  // stays so (open a new one).
  bool Broken() const { return abandoned_ || PQstatus(conn_.get()) != CONNECTION_OK; }

  // A statement without parameters (several, separated by ';', allowed).
  Result<PgResult> Exec(const char* sql);
  // Exec in two steps, for a caller that must decide under its own lock
  // whether a statement goes out (pg_interrupt.h): Send returns once `sql`
  // is sent, Receive waits for its result as Exec does.
  Status Send(const char* sql);
  Result<PgResult> Receive();
  // A handle that cancels this connection's running statement; null when
  // libpq cannot make one (no memory, or the connection is gone).
  PgCancel Canceller() const { return PgCancel(PQgetCancel(conn_.get())); }
  // A statement with parameters; results in text (0) or binary (1) form.
  Result<PgResult> ExecParams(const std::string& sql, const PgParams& params, int result_format);
  // A statement prepared as `name` on this connection (Prepare).
  Result<PgResult> ExecPrepared(const char* name, const PgParams& params, int result_format);
  Status Prepare(const char* name, const char* sql, const PgParams& types_of);

  // The same two, waiting for the server no later than `deadline`: a
  // server that does not answer by then (its backend stopped, the network
  // silent, where its own statement_timeout cannot help) gives a store-wide
  // failure, and the connection is Broken from then on: the answer may
  // still come, and must not be read as the next statement's.
  Result<PgResult> ExecPreparedBy(const char* name, const PgParams& params, int result_format,
                                  Clock::time_point deadline);
  Status PrepareBy(const char* name, const char* sql, const PgParams& types_of,
                   Clock::time_point deadline);

 private:
  PgConnection(PGconn* conn, std::string password) : conn_(conn), password_(std::move(password)) {}
  // Ok for a result that succeeded (with or without rows); the failure
  // otherwise.
  Result<PgResult> Checked(PGresult* result);
  // After a statement was sent (`sent`: PQsend* succeeded): its result,
  // waited for until `deadline`.
  Result<PgResult> AwaitResult(bool sent, Clock::time_point deadline);
  // Gives the connection up at a deadline.
  Status Abandon();

  struct Finish {
    void operator()(PGconn* conn) const { PQfinish(conn); }
  };
  std::unique_ptr<PGconn, Finish> conn_;
  std::string password_;  // scrubbed from every error text
  bool abandoned_ = false;
};

// Runs `body` between BEGIN and COMMIT on `connection`; after any failure
// (of BEGIN, `body` or COMMIT) rolls back, unless the connection is gone,
// and returns that failure.
Status InTransaction(PgConnection& connection, const std::function<Status()>& body);

}  // namespace riskd::database
