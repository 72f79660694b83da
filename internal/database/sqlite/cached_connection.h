// CachedConnection: a store connection opened on first need, with the
// statements prepared on it kept for reuse.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/sqlite/connection.h"
#include "internal/database/sqlite/open_store_connection.h"
#include "internal/database/sqlite/statement.h"
#include "internal/status/status.h"

namespace riskd::database {

// A failed open is not remembered: the next call tries again, so a store
// whose directory appears later starts working without a restart. Only
// successfully prepared statements are kept.
//
// Thread safety: none. Each owner (the writer thread, one reading thread)
// has its own.
class CachedConnection {
 public:
  // `setup`: statements (pragmas of this owner's connection alone) run after
  // the store's own set-up each time the connection is opened.
  explicit CachedConnection(std::string path, std::vector<const char*> setup = {})
      : path_(std::move(path)), setup_(std::move(setup)) {}
  CachedConnection(const CachedConnection&) = delete;
  CachedConnection& operator=(const CachedConnection&) = delete;

  // The open connection, opening it (with the store's set-up) when needed.
  // The set-up waits up to `busy_timeout_ms` for a locked file; the busy
  // timeout it leaves set is that value too.
  Result<Connection*> Get(int busy_timeout_ms = kBusyTimeoutMs);
  // The connection when it is open already, else null.
  Connection* IfOpen() { return connection_ ? &*connection_ : nullptr; }

  // Finalizes the kept statements and closes the connection; the next call
  // opens it again. REQUIRES: no transaction open, no statement in use.
  void Close();

  // The statement for `sql`, prepared on first use. An open or prepare
  // failure is returned. The caller resets the statement after use.
  Result<Statement*> Prepared(std::string_view sql);

 private:
  std::string path_;
  std::vector<const char*> setup_;
  std::optional<Connection> connection_;
  // Declared after connection_ so statements are finalized first.
  std::vector<std::pair<std::string, std::unique_ptr<Statement>>> statements_;
};

}  // namespace riskd::database
