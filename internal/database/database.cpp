#include "internal/database/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "internal/config/config.h"
#include "internal/database/sqlite/corrupt_store.h"
#include "internal/database/sqlite/journal_mode.h"
#include "internal/database/sqlite/positions.h"
#include "internal/database/postgres/pg_positions.h"
#include "internal/database/sqlite/open_store_connection.h"
#include "internal/database/postgres/pg_error.h"
#include "internal/database/postgres/pg_interrupt.h"
#include "internal/database/postgres/pg_read_side.h"
#include "internal/database/postgres/pg_write_engine.h"
#include "internal/database/sqlite/read_side.h"
#include "internal/database/writer.h"
#include "internal/logs/logger.h"

namespace riskd::database {
namespace {

constexpr std::string_view kLogPackage = "riskd/internal/database";
using logs::LogLevel;

// The store handle: created once, never closed (records and events may still
// be in flight while the process exits). Either ./data/local.db (no
// database_url) or the shared PostgreSQL database the key names; in the
// latter case nothing here touches ./data.
struct Store {
  std::unique_ptr<ReadEngine> reads;
  ReadSide* local;  // `reads` when it is ./data/local.db; null for a shared store
  Writer writer;
  std::unique_ptr<structs::PositionStore> positions;
};

// SQLite's allocation statistics take one process-wide mutex on every
// allocation, which the reading threads then fight over; nothing here reads
// them. Only possible before SQLite's first use; later it is a no-op.
void SkipAllocationStatistics() {
  static const int once = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)once;
}

// database_url as configured, checked: one libpq cannot parse ends the
// process at start-up, its reason (without the password) on standard error.
// Blanks alone are no address (libpq would take them for an empty
// key=value string and go to the default socket): the local file.
std::string DatabaseUrl() {
  std::string url = config::settingText("database_url");
  if (std::all_of(url.begin(), url.end(), [](unsigned char c) { return std::isspace(c); })) {
    return "";
  }
  if (const Status parsed = ConninfoParseError(url); !parsed.ok()) {
    std::fprintf(stderr, "database_url %s: %s\n", RedactedConninfo(url).c_str(),
                 parsed.text().c_str());
    std::exit(2);
  }
  return url;
}

Store* MakeStore() {
  const std::string url = DatabaseUrl();
  if (url.empty()) {
    SkipAllocationStatistics();
    auto reads = std::make_unique<ReadSide>(kDatabasePath);
    ReadSide* local = reads.get();
    return new Store{std::move(reads), local, Writer(kDatabasePath),
                     std::make_unique<SqlitePositions>(kDatabasePath)};
  }
  LOG_MESSAGE(LogLevel::kInfo, "The store is the PostgreSQL database ", RedactedConninfo(url), ".");
  return new Store{std::make_unique<PgReadSide>(url), nullptr,
                   Writer(std::make_unique<PgWriteEngine>(url)),
                   std::make_unique<PgPositions>(url)};
}

Store& Handle() {
  static Store* const store = MakeStore();
  return *store;
}

// sqlite_journal_mode as configured; a value that names no mode ends the
// process at start-up, like a bad http_address.
JournalMode ConfiguredJournalMode() {
  const Result<JournalMode> mode = ParseJournalMode(config::settingText("sqlite_journal_mode"));
  if (!mode.ok()) LOG_FATAL(mode.status());
  return mode.value();
}

// Asked for: the file is put in WAL on a connection of its own before any
// other is open, or riskd stops: an operator who asked for WAL must not
// run without it unawares. Not asked for: a file an earlier run left in WAL
// goes back to the rollback journal, one file again. That needs the file
// to itself; when it fails (another process holds it open, as a rule) riskd
// goes on in WAL, as durable (open_store_connection.h), and says so. A file that cannot be
// opened at all is left to the writer, which reports it as it always has;
// so is one whose read lock is not free this moment, as only a file in the
// rollback journal can keep a reader out.
void SetUpJournal(JournalMode wanted) {
  const bool wal = wanted == JournalMode::kWal;
  Result<Connection> opened = OpenStoreConnection(kDatabasePath, wal ? kBusyTimeoutMs : 0);
  if (!opened.ok()) {
    if (wal) {
      LOG_FATAL("sqlite_journal_mode wal: ", kDatabasePath, " cannot be opened: ", opened.status());
    }
    return;
  }
  if (Status waits = opened.value().SetBusyTimeout(kBusyTimeoutMs); !waits.ok()) return;
  const Result<bool> switched = SwitchJournalMode(opened.value(), wanted);
  if (!switched.ok()) {
    if (wal) {
      LOG_FATAL("sqlite_journal_mode wal: ", kDatabasePath,
                " cannot use SQLite's write-ahead log: ", switched.status());
    }
    LOG_MESSAGE(LogLevel::kWarning, "The store ", kDatabasePath,
                " stays in SQLite's write-ahead log (-wal and -shm files beside it) for this run: "
                "it could not go back to the rollback journal: ",
                switched.status(), ". Another process may have it open.");
    return;
  }
  if (!switched.value()) return;
  if (wal) {
    LOG_MESSAGE(LogLevel::kInfo, "The store ", kDatabasePath,
                " now uses SQLite's write-ahead log (sqlite_journal_mode: wal).");
  } else {
    LOG_MESSAGE(LogLevel::kInfo, "The store ", kDatabasePath,
                " was left in SQLite's write-ahead log by an earlier run; it is back in the "
                "rollback journal, one file.");
  }
}

}  // namespace

// The local file's journal mode is settled and its table made before
// anything else runs, as the table always was; a shared store's table on
// the writer thread, so that a server that does not answer (a connection
// waits up to 10 s) holds up neither start-up nor the HTTP endpoint, which
// answers 503 meanwhile. sqlite_journal_mode is not even read with a shared
// store, which never touches ./data: one configuration may then serve both
// kinds of instance.
void ConnectDatabase() {
  if (StoreIsShared()) return;
  // Before any connection is open: a corrupt file is renamed, and the
  // schema step below starts a new one, which the topic fills again.
  (void)SetAsideIfCorrupt(kDatabasePath);
  SetUpJournal(ConfiguredJournalMode());
  Handle().writer.engine().CreateSchema();
}

void StartWriter(WriterHooks hooks) {
  if (!StoreIsShared()) return Handle().writer.Start(std::move(hooks));
  Handle().writer.Start(std::move(hooks), [](WriteEngine& engine) { engine.CreateSchema(); });
}

void InsertRiskLevel(structs::Message message) { Handle().writer.Submit(std::move(message)); }

bool FinishWriting(std::chrono::steady_clock::time_point deadline) {
  return Handle().writer.Finish(deadline);
}

void InterruptLongStatements() { InterruptPgStatements(); }

size_t WriterQueueDepth() { return Handle().writer.QueueDepth(); }

size_t EventsHeldForStore() { return Handle().writer.HeldEvents(); }

bool StoreIsShared() { return Handle().local == nullptr; }

structs::PositionStore& Positions() { return *Handle().positions; }

Result<std::optional<structs::User>> FindUser(const std::string& user_id) {
  return Handle().reads->FindUser(user_id);
}

Result<std::vector<std::optional<structs::User>>> FindUsers(std::span<const std::string> user_ids) {
  return Handle().reads->FindUsers(user_ids);
}

bool CheckIfUserExists(const std::string& user_id) {
  if (ReadSide* local = Handle().local) return local->CheckIfUserExists(user_id);
  const Result<std::optional<structs::User>> found = FindUser(user_id);
  return found.ok() && found.value().has_value();
}

Result<bool> UserExists(const std::string& user_id) {
  if (ReadSide* local = Handle().local) return local->UserExists(user_id);
  const Result<std::optional<structs::User>> found = FindUser(user_id);
  if (!found.ok()) return found.status();
  return found.value().has_value();
}

Result<structs::User> GetUser(const std::string& user_id) {
  if (ReadSide* local = Handle().local) return local->GetUser(user_id);
  Result<std::optional<structs::User>> found = FindUser(user_id);
  if (!found.ok()) return found.status();
  if (!found.value()) return Status::Error("sql: no rows in result set");
  return std::move(*found.value());
}

ReadTogether::ReadTogether() {
  ReadSide* local = Handle().local;
  started_ = local != nullptr && local->BeginReadTransaction();
}

std::optional<ReadTogether> ReadTogether::LockedWithin(std::chrono::milliseconds limit) {
  if (StoreIsShared()) return std::nullopt;
  constexpr std::chrono::microseconds kRetryEvery(250);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::optional<ReadTogether> locked = LockedNow()) return locked;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kRetryEvery);
  }
}

std::optional<ReadTogether> ReadTogether::LockedNow() {
  ReadSide* local = Handle().local;
  if (local == nullptr || !local->BeginLockedReadTransaction()) return std::nullopt;
  return ReadTogether(true);
}

ReadTogether::~ReadTogether() {
  if (started_) Handle().local->EndReadTransaction();
}

}  // namespace riskd::database
