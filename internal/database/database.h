// The user risk store: ./data/local.db and its table `users`.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/status/status.h"
#include "internal/structs/message.h"
#include "internal/structs/store_positions.h"
#include "internal/structs/user.h"

namespace riskd::database {

// Opens the store the configuration names (./data/local.db, or the shared
// PostgreSQL database of database_url) and creates `users` in the local
// file when missing (a shared store's table is made by the writer thread
// as it starts). Returns in every case; failures are logged (a shared store
// that cannot be reached is tried again by the writer and by every read). A database_url
// libpq cannot parse ends the process: its reason on standard error, status
// 2. For the local file it first settles the journal mode
// (sqlite_journal_mode, journal_mode.h): a value that names no mode, or
// `wal` on a file that cannot be opened or put in WAL, ends the process with
// a fatal record; a file an earlier run left in WAL goes back to the
// rollback journal when the key asks for none. Before all that, a local
// file SQLite finds corrupt is renamed aside (corrupt_store.h) and a new
// one made, which the topic fills again.
// REQUIRES: config::InitConfig and logs::InitLogs have returned.
void ConnectDatabase();

// Called by the writer thread with a batch of events, in the order they
// were submitted; batches come in submission order too.
using OutcomeCallback = std::function<void(std::span<const structs::Message>)>;

// What the writer tells the source of its events, and asks it, on the
// writer thread.
struct WriterHooks {
  // Events whose outcomes are final: each applied, or failed, logged and
  // dropped.
  OutcomeCallback done;
  // Events given up unapplied because their partition moved to another
  // consumer (still_assigned said so, or the shared store's fence did): the
  // partition's new owner reads them again from the last commit, so their
  // offsets must not be stored.
  OutcomeCallback given_up;
  // False for an event read under an assignment of its partition that this
  // process no longer holds. Absent: every event is held.
  std::function<bool(const structs::Message&)> still_assigned;
};

// Starts the one store writer thread. Events submitted with InsertRiskLevel
// are applied in submission order. REQUIRES: ConnectDatabase has returned;
// called once.
void StartWriter(WriterHooks hooks);

// Hands one event to the writer; waits while the writer's queue is full.
void InsertRiskLevel(structs::Message message);

// At shutdown, once nothing more will be handed on: waits until every event
// handed to InsertRiskLevel has its final outcome, reported to the outcome
// callback, and the writer thread has ended. False when `deadline` came
// first.
bool FinishWriting(std::chrono::steady_clock::time_point deadline);

// At shutdown, as reading stops: cancels the store's long statements (the
// migration of an earlier release's users, rolled back, the table left as
// it was) and refuses to start one again (pg_interrupt.h), so that the
// shutdown is not held past its bound. The writer then meets the store as
// unusable, as when the server is down. Any thread; for ./data/local.db it
// does nothing.
void InterruptLongStatements();

// Events handed to the writer that it has not taken yet. Safe from any
// thread; takes the queue's lock for a moment (not for hot paths).
size_t WriterQueueDepth();

// Events handed to the writer whose outcome is not final yet: its queue and
// the group it is applying (Writer::HeldEvents). Safe from any thread.
size_t EventsHeldForStore();

// True when the store is a shared PostgreSQL database (database_url), false
// for ./data/local.db.
bool StoreIsShared();

// Where the store says reading of each partition resumes (its positions,
// written with the events they follow), for the consumer thread.
structs::PositionStore& Positions();

// The one read of the query routes: the stored record of each of
// `user_ids`, in the order asked, nullopt for an id the store holds none
// for; or the failure (logged). All from one state of the store
// (store_engine.h). On ./data/local.db the reads run without waiting for
// the file's lock when they can and wait up to the busy timeout when they
// cannot; on a shared store it returns within a few seconds whatever the
// server does (pg_read_side.h). Safe from any thread.
Result<std::vector<std::optional<structs::User>>> FindUsers(std::span<const std::string> user_ids);

// FindUsers of one id. UserExists, CheckIfUserExists and GetUser use it on
// a shared store. Safe from any thread.
Result<std::optional<structs::User>> FindUser(const std::string& user_id);

// True when at least one row has this user_id; false when none has or the
// count fails (logged). Safe from any thread.
bool CheckIfUserExists(const std::string& user_id);
// The same test, with the count's failure (logged) returned rather than taken
// as "no row", for callers that must not mistake an unreadable store for an
// unknown user. Safe from any thread.
Result<bool> UserExists(const std::string& user_id);

// The earliest-inserted row of this user. Safe from any thread.
Result<structs::User> GetUser(const std::string& user_id);

// While it lives, the calling thread's reads (CheckIfUserExists, GetUser)
// of ./data/local.db run in one read transaction: they see one state of the store, and the
// file's read lock is taken once for all of them instead of once each. One
// made while another lives on the thread joins the outer one. Keep it
// short: the writer's commit waits until it ends (in WAL it does not, but
// the snapshot it holds keeps the log from starting over: wal_checkpoint.h).
// REQUIRES: destroyed on the thread that made it.
class ReadTogether {
 public:
  // Takes no lock itself: the first read takes it, waiting up to the busy
  // timeout like any read. When the transaction cannot start (the thread
  // has not read before: its connection is not open yet), each read runs
  // alone.
  ReadTogether();
  // One that holds the file's read lock already (in WAL: a snapshot, which
  // no writer keeps from it), taken without waiting; or none when the lock
  // is not free this moment, the store is shared (a
  // PostgreSQL read takes no file lock to wait for), or it cannot be
  // read at all (nothing is logged: the caller reads the ordinary way, which
  // reports it). Reads inside it never wait on a lock.
  static std::optional<ReadTogether> LockedNow();
  // LockedNow, tried again every fraction of a millisecond for up to
  // `limit`. A busy read backs off for 1, 2, 5, 10 ... ms between tries and
  // so keeps missing the short gaps between the writer's commits; this
  // catches them.
  static std::optional<ReadTogether> LockedWithin(std::chrono::milliseconds limit);

  ReadTogether(ReadTogether&& other) noexcept : started_(std::exchange(other.started_, false)) {}
  ReadTogether& operator=(ReadTogether&&) = delete;
  ReadTogether(const ReadTogether&) = delete;
  ReadTogether& operator=(const ReadTogether&) = delete;
  ~ReadTogether();

 private:
  explicit ReadTogether(bool started) : started_(started) {}

  bool started_;
};

}  // namespace riskd::database
