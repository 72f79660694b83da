#include "internal/database/postgres/pg_interrupt.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace riskd::database {
namespace {

// The registry. A statement is sent under its lock, after the flag is
// looked at, so an interrupt either comes before the send (the statement
// is refused) or after it (the cancel finds it on the server).
struct Registry {
  std::mutex mutex;
  bool interrupted = false;        // guarded by mutex
  std::vector<PGcancel*> running;  // guarded by mutex; each owned by its PgInterruptible
};

Registry& TheRegistry() {
  // Never destroyed: threads may still use it while the process exits.
  static Registry* const registry = new Registry;
  return *registry;
}

}  // namespace

PgInterruptible::PgInterruptible(PgConnection& connection)
    : connection_(connection), cancel_(connection.Canceller()) {
  if (!cancel_) return;
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.running.push_back(cancel_.get());
}

PgInterruptible::~PgInterruptible() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  std::erase(registry.running, cancel_.get());
}

Result<PgResult> PgInterruptible::Exec(const char* sql) {
  {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    if (registry.interrupted) {
      return Status::Error("interrupted by the shutdown", FailureScope::kShared);
    }
    // Without a cancel handle it could not be interrupted once sent.
    if (!cancel_) return Status::Error("no cancel handle for the connection", FailureScope::kShared);
    if (Status sent = connection_.Send(sql); !sent.ok()) return sent;
  }
  return connection_.Receive();
}

bool PgInterruptible::Interrupted() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  return registry.interrupted;
}

void InterruptPgStatements() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.interrupted = true;
  for (PGcancel* cancel : registry.running) {
    char error[256];
    (void)PQcancel(cancel, error, sizeof error);  // a statement already done ignores it
  }
}

}  // namespace riskd::database
