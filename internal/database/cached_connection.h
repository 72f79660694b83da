// CachedConnection: a store connection opened on first need, with the
// statements prepared on it kept for reuse.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/connection.h"
#include "internal/database/statement.h"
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
  explicit CachedConnection(std::string path) : path_(std::move(path)) {}
  CachedConnection(const CachedConnection&) = delete;
  CachedConnection& operator=(const CachedConnection&) = delete;

  // The open connection, opening it (with the store's set-up) when needed.
  Result<Connection*> Get();

  // The statement for `sql`, prepared on first use. An open or prepare
  // failure is returned. The caller resets the statement after use.
  Result<Statement*> Prepared(std::string_view sql);

 private:
  std::string path_;
  std::optional<Connection> connection_;
  // Declared after connection_ so statements are finalized first.
  std::vector<std::pair<std::string, std::unique_ptr<Statement>>> statements_;
};

}  // namespace riskd::database
