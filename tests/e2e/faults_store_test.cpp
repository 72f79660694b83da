// The store failing as a whole, whole process against the real broker:
// ./data running full mid-ingest, ./data read-only (turning so under the
// running service, or so from start-up), another process holding the
// file's exclusive lock past the busy timeout, and a `users` table of other
// columns put in place of ours. While the fault lasts riskd holds the
// events it read: the group's committed offsets stay behind every event not
// yet applied, its memory stays flat however many events arrive, and HTTP
// answers on (503 for a read the store refuses). Once the fault is gone
// every held event is applied, in order, once, with the log records it
// would have had. Besides: events.log on a full file system.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/group_offsets.h"
#include "tests/support/proc_status.h"
#include "tests/support/raw_http.h"
#include "tests/support/read_only_bind.h"
#include "tests/support/riskd_process.h"
#include "tests/support/store_rows.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_producer.h"
#include "tests/support/tmpfs_mount.h"

namespace riskd::testing {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr char kGroup[] = "kafka_scanner_clients";

// Ids and timestamps here need no JSON escaping.
std::string Event(const std::string& user_id, int64_t level, const std::string& timestamp) {
  return "{\"user_id\":\"" + user_id + "\",\"risk_level\":" + std::to_string(level) +
         ",\"timestamp\":\"" + timestamp + "\"}";
}

std::string Timestamp(int64_t level) { return "t" + std::to_string(level); }

void SendEvents(const std::vector<std::pair<std::string, int64_t>>& events) {
  TestProducer producer;
  for (const auto& [user, level] : events) {
    producer.Send(Event(user, level, Timestamp(level)), user);
  }
  producer.Flush();
}

std::optional<HttpAnswer> Get(const std::string& target,
                              std::chrono::milliseconds timeout = seconds(10)) {
  return GetOnce(8080, target, timeout);
}

// One event sent, and where the broker put it.
struct SentEvent {
  std::string user;
  int64_t level = 0;
  RecordPosition position;
};

// The events of one test. Every user's levels are sent in increasing order
// keyed by the user, so they share a partition and are read in that order:
// an event is applied once its user's row holds its level or a later one.
class Ingest {
 public:
  Ingest() : suffix_(FreshId("held")) {}

  std::string User(const std::string& name) const { return name + "-" + suffix_; }

  // Sends levels [first, last] to each of `users`, level by level.
  std::vector<SentEvent> Send(const std::vector<std::string>& users, int64_t first, int64_t last) {
    TestProducer producer;
    std::vector<SentEvent> sent;
    std::vector<size_t> numbers;
    for (int64_t level = first; level <= last; ++level) {
      for (const std::string& user : users) {
        numbers.push_back(producer.Send(Event(user, level, Timestamp(level)), user));
        sent.push_back({user, level, {}});
      }
    }
    producer.Flush(120000);
    for (size_t i = 0; i < sent.size(); ++i) sent[i].position = producer.positions()[numbers[i]];
    for (const SentEvent& event : sent) {
      auto [it, added] = users_.try_emplace(event.user, Span{event.level, event.level});
      it->second.first = std::min(it->second.first, event.level);
      it->second.last = std::max(it->second.last, event.level);
    }
    return sent;
  }

  // The level stored for each user of this ingest that has rows (the last
  // row's: a user with two rows fails ExpectEveryEventApplied anyway).
  std::map<std::string, int64_t> StoredLevels(const RiskdProcess& riskd) const {
    std::map<std::string, int64_t> levels;
    for (const auto& [user, rows] : RowsBySuffix(riskd.Path("data/local.db"), suffix_)) {
      levels[user] = rows.back().risk_level;
    }
    return levels;
  }

  size_t UsersAtLastLevel(const RiskdProcess& riskd) const {
    const std::map<std::string, int64_t> levels = StoredLevels(riskd);
    return std::count_if(users_.begin(), users_.end(), [&](const auto& user) {
      const auto it = levels.find(user.first);
      return it != levels.end() && it->second == user.second.last;
    });
  }

  bool WaitUntilEveryEventApplied(const RiskdProcess& riskd,
                                  std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return UsersAtLastLevel(riskd) == users_.size(); }, timeout);
  }

  // Exactly one row per user, made by its first event and carrying its last.
  void ExpectEveryEventApplied(const RiskdProcess& riskd) const {
    const auto rows = RowsBySuffix(riskd.Path("data/local.db"), suffix_);
    EXPECT_EQ(rows.size(), users_.size());
    int wrong = 0;
    for (const auto& [user, span] : users_) {
      const auto it = rows.find(user);
      const bool right = it != rows.end() && it->second.size() == 1 &&
                         it->second[0].first_added == Timestamp(span.first) &&
                         it->second[0].last_update == Timestamp(span.last) &&
                         it->second[0].risk_level == span.last;
      if (right || ++wrong > 10) continue;  // the first few show why
      if (it == rows.end()) ADD_FAILURE() << user << " has no row";
      for (const StoredRow& row : it == rows.end() ? std::vector<StoredRow>{} : it->second) {
        ADD_FAILURE() << user << " row: first_added " << row.first_added << ", last_update "
                      << row.last_update << ", risk_level " << row.risk_level << " ("
                      << it->second.size() << " rows)";
      }
    }
    EXPECT_EQ(wrong, 0) << "users without exactly one row at their last level";
  }

 private:
  struct Span {
    int64_t first;
    int64_t last;
  };
  std::string suffix_;
  std::map<std::string, Span> users_;
};

// For each partition, the offset of the earliest event of `events` not yet
// applied: no commit may pass it. `levels` is what the store holds.
PartitionOffsets FirstUnapplied(const std::vector<SentEvent>& events,
                                const std::map<std::string, int64_t>& levels) {
  PartitionOffsets first;
  for (const SentEvent& event : events) {
    const auto stored = levels.find(event.user);
    if (stored != levels.end() && stored->second >= event.level) continue;
    const auto [it, added] = first.try_emplace(event.position.partition, event.position.offset);
    it->second = std::min(it->second, event.position.offset);
  }
  return first;
}

// For each partition, the offset after the last of `events`.
PartitionOffsets EndOf(const std::vector<SentEvent>& events) {
  PartitionOffsets end;
  for (const SentEvent& event : events) {
    int64_t& offset = end[event.position.partition];
    offset = std::max(offset, event.position.offset + 1);
  }
  return end;
}

// The warning records of `log` that name one of `causes`.
std::vector<std::string> WarningsNaming(const std::string& log,
                                        const std::vector<std::string>& causes) {
  std::vector<std::string> warnings;
  for (std::string& line : Lines(log)) {
    if (line.find("\"level\":\"warning\"") == std::string::npos) continue;
    if (std::any_of(causes.begin(), causes.end(),
                    [&](const std::string& cause) { return line.find(cause) != line.npos; })) {
      warnings.push_back(std::move(line));
    }
  }
  return warnings;
}

// How many "Inserting." and "Updating." records `log` holds for each user.
struct UpsertRecords {
  int inserts = 0;
  int updates = 0;
};
std::map<std::string, UpsertRecords> UpsertRecordsByUser(const std::string& log) {
  static const std::string kStart = "\"msg\":\"User ";
  static const std::string kInsert = " does not exist in the database. Inserting.\"";
  static const std::string kUpdate = " exists in the database. Updating.\"";
  std::map<std::string, UpsertRecords> by_user;
  for (const std::string& line : Lines(log)) {
    const size_t start = line.find(kStart);
    if (start == std::string::npos) continue;
    const size_t id = start + kStart.size();
    if (const size_t end = line.find(kInsert, id); end != std::string::npos) {
      ++by_user[line.substr(id, end - id)].inserts;
    } else if (const size_t end = line.find(kUpdate, id); end != std::string::npos) {
      ++by_user[line.substr(id, end - id)].updates;
    }
  }
  return by_user;
}

// The highest resident memory of a process seen by Sample.
class PeakMemory {
 public:
  explicit PeakMemory(pid_t pid) : pid_(pid) {}
  void Sample() { peak_ = std::max(peak_, ResidentBytes(pid_)); }
  // Samples every 100 ms until `until`.
  void SampleUntil(Clock::time_point until) {
    for (Sample(); Clock::now() < until; Sample()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  size_t peak() const { return peak_; }

 private:
  pid_t pid_;
  size_t peak_ = 0;
};

// Options for a riskd whose memory a test watches. AddressSanitizer keeps
// up to 256 MiB of freed memory aside to catch use after free; a small
// quarantine keeps the resident memory close to what riskd really holds.
// (Without the sanitizer the variable is ignored.)
RiskdProcess::Options WatchedMemoryOptions() {
  RiskdProcess::Options options;
  const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
  options.set_env = {{"ASAN_OPTIONS", std::string(sanitizer_options ? sanitizer_options : "") +
                                          ":quarantine_size_mb=16"}};
  return options;
}

// Waits until a warning record that names one of `causes` follows byte
// `from` of events.log, sampling `memory` meanwhile. Reads each part of the
// log once: it grows by megabytes while events arrive.
bool WaitForWarning(const RiskdProcess& riskd, size_t from, const std::vector<std::string>& causes,
                    PeakMemory& memory, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        memory.Sample();
        std::string more = riskd.EventsLogFrom(from);
        more.resize(more.rfind('\n') + 1);  // whole records only; npos + 1 is 0
        from += more.size();
        return !WarningsNaming(more, causes).empty();
      },
      timeout);
}

// No committed offset passes an event of `held` that the store does not
// hold yet. `committed` must be read before `levels`: events are only ever
// applied, never taken back, so a later look at the store can only show
// more applied.
void ExpectCommittedBehindUnapplied(const PartitionOffsets& committed,
                                    const std::vector<SentEvent>& held,
                                    const std::map<std::string, int64_t>& levels) {
  const PartitionOffsets unapplied = FirstUnapplied(held, levels);
  EXPECT_FALSE(unapplied.empty()) << "the fault held nothing up";
  for (const auto& [partition, first] : unapplied) {
    const auto it = committed.find(partition);
    if (it == committed.end()) continue;
    EXPECT_LE(it->second, first) << "partition " << partition
                                 << ": committed past an event not yet applied";
  }
}

// A read of `known` (stored at level 1, then 2) while the fault lasted:
// 503 when the store refused it, else the stored record as ever.
void ExpectAnswerDuringFault(const std::optional<HttpAnswer>& answer, bool reads_fail) {
  ASSERT_TRUE(answer.has_value()) << "no answer during the fault";
  if (reads_fail) {
    EXPECT_EQ(answer->status, 503) << answer->head << answer->body;
    EXPECT_EQ(answer->Header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(answer->Header("Retry-After"), "1");
    EXPECT_EQ(answer->body, R"({"error":"risk store unavailable"})");
    return;
  }
  EXPECT_EQ(answer->status, 200) << answer->head << answer->body;
  EXPECT_TRUE(answer->body.find("\"risk_level\":1}") != std::string::npos ||
              answer->body.find("\"risk_level\":2}") != std::string::npos)
      << answer->body;
}

// Each of `users`, sent levels 0 to 3, has the records of one insert and
// three updates in `log`: none lost, none repeated by the retries.
void ExpectOwnRecordsOnce(const std::string& log, const std::vector<std::string>& users) {
  const std::map<std::string, UpsertRecords> records = UpsertRecordsByUser(log);
  int wrong = 0;
  for (const std::string& user : users) {
    const auto it = records.find(user);
    const UpsertRecords found = it == records.end() ? UpsertRecords{} : it->second;
    if ((found.inserts != 1 || found.updates != 3) && ++wrong <= 5) {
      ADD_FAILURE() << user << ": " << found.inserts << " insert and " << found.updates
                    << " update records";
    }
  }
  EXPECT_EQ(wrong, 0) << "held events without exactly their own records";
}

// One way of making the whole store fail, and of mending it.
class StoreFault {
 public:
  virtual ~StoreFault() = default;
  // Before riskd starts. Returns why the fault cannot be made here, or "".
  virtual std::string Prepare(RiskdProcess&) { return ""; }
  // Makes the store fail; a failed expectation ends the test.
  virtual void Begin(RiskdProcess& riskd) = 0;
  virtual void End() = 0;
  // SQLite's words for the fault, of which riskd's warnings name one.
  virtual std::vector<std::string> Causes() const = 0;
  // True while reads of the store fail too: HTTP reads answer 503, and the
  // test cannot read the table either.
  virtual bool ReadsFail() { return false; }
};

// ./data is a tmpfs that runs out of room in the middle of the ingest:
// shrunk to what the file takes plus a little, less than the events to
// come need. Growing it again (no restart) mends it.
class FullDataFileSystem : public StoreFault {
 public:
  std::string Prepare(RiskdProcess& riskd) override {
    data_ = std::make_unique<TmpfsMount>(riskd.Path("data"), kRoomy);
    return data_->mounted() ? "" : data_->error();
  }
  void Begin(RiskdProcess&) override { ASSERT_TRUE(data_->Resize(data_->Used() + (128 << 10))); }
  void End() override { ASSERT_TRUE(data_->Resize(kRoomy)); }
  std::vector<std::string> Causes() const override {
    return {"database or disk is full", "disk I/O error"};
  }

 private:
  static constexpr size_t kRoomy = 64 << 20;
  std::unique_ptr<TmpfsMount> data_;
};

// ./data turns read-only under the running service, then writable again.
class ReadOnlyData : public StoreFault {
 public:
  void Begin(RiskdProcess& riskd) override {
    read_only_ = std::make_unique<ReadOnlyBind>(riskd.Path("data"));
    ASSERT_TRUE(read_only_->mounted()) << read_only_->error();
  }
  void End() override { read_only_->Remove(); }
  std::vector<std::string> Causes() const override {
    return {"unable to open database file", "attempt to write a readonly database",
            "read-only file system"};
  }

 private:
  std::unique_ptr<ReadOnlyBind> read_only_;
};

// riskd starts on a read-only ./data, its file made by an earlier run:
// the connections it opens can read but never write, so writing again
// once ./data is writable takes fresh ones.
class ReadOnlyDataAtStart : public ReadOnlyData {
 public:
  void Begin(RiskdProcess& riskd) override {
    riskd.process().Kill();
    ReadOnlyData::Begin(riskd);
    if (::testing::Test::HasFatalFailure()) return;
    riskd.Start();
    ASSERT_TRUE(riskd.WaitForHttp()) << riskd.process().Stderr();
  }
};

// Another process (the sqlite3 shell) holds the file under an exclusive
// lock for 12 s, more than twice the store's busy timeout: neither writes
// nor reads get through meanwhile.
class ExclusiveLock : public StoreFault {
 public:
  void Begin(RiskdProcess& riskd) override {
    const std::string db = riskd.Path("data/local.db");
    ProcessOptions lock;
    lock.argv = {"sqlite3", db};
    lock.stdin_text = "BEGIN EXCLUSIVE;\n.shell sleep 12\nCOMMIT;\n";
    holder_ = std::make_unique<Subprocess>(lock);
    ASSERT_TRUE(WaitUntil([&] { return ReadersLockedOut(db); }, seconds(5))) << holder_->Stderr();
  }
  void End() override { EXPECT_EQ(holder_->Wait(seconds(30)), 0) << holder_->Stderr(); }
  std::vector<std::string> Causes() const override { return {"database is locked"}; }
  // The lock ends with the shell: while it runs, the lock has lasted since
  // Begin.
  bool ReadsFail() override { return holder_->Running(); }

 private:
  std::unique_ptr<Subprocess> holder_;
};

// Another process puts a `users` table of other columns in place of the
// real one, which it keeps aside and later brings back: every statement of
// the store fails, reads too.
class ForeignUsersTable : public StoreFault {
 public:
  void Begin(RiskdProcess& riskd) override {
    db_ = riskd.Path("data/local.db");
    ExecSql(db_,
            "BEGIN IMMEDIATE; ALTER TABLE users RENAME TO users_kept; "
            "CREATE TABLE users (id INTEGER PRIMARY KEY, note TEXT); COMMIT;");
    swapped_ =
        QueryInteger(db_, "SELECT count(*) FROM sqlite_master WHERE name = 'users_kept'") == 1;
    ASSERT_TRUE(swapped_) << "the real users table was not put aside";
  }
  void End() override {
    ExecSql(db_,
            "BEGIN IMMEDIATE; DROP TABLE users; ALTER TABLE users_kept RENAME TO users; COMMIT;");
    swapped_ = false;
  }
  std::vector<std::string> Causes() const override { return {"no such column"}; }
  bool ReadsFail() override { return swapped_; }

 private:
  std::string db_;
  bool swapped_ = false;
};

struct FaultCase {
  const char* name;
  std::function<std::unique_ptr<StoreFault>()> make;
};

// Names the case in test listings.
void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

class FaultsStore : public ::testing::TestWithParam<FaultCase> {};

// The events read while the store fails are held, not dropped: the group's
// committed offsets stay behind them, memory stays flat while more arrive
// than riskd's queues hold, reads the store still serves are answered as
// before and reads it refuses get 503. Once the fault is mended, without a
// restart, every event is applied once, in order, with its own log record.
TEST_P(FaultsStore, HeldEventsAreAllAppliedOnceTheStoreWorksAgain) {
  const std::unique_ptr<StoreFault> fault = GetParam().make();
  RiskdProcess::Options options = WatchedMemoryOptions();
  options.start = false;
  RiskdProcess riskd(options);
  if (const std::string why = fault->Prepare(riskd); !why.empty()) GTEST_SKIP() << why;
  riskd.Start();
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);

  // Before the fault: an ingest like the one to come, so that riskd's
  // memory is already what ingesting takes.
  Ingest ingest;
  std::vector<std::string> warm_users;
  for (int u = 0; u < 1000; ++u) warm_users.push_back(ingest.User("w" + std::to_string(u)));
  const std::string known = warm_users[0];
  ingest.Send(warm_users, 0, 1);
  ASSERT_TRUE(ingest.WaitUntilEveryEventApplied(riskd, seconds(90))) << Diagnostics(riskd);
  ASSERT_TRUE(riskd.WaitForQuietLog()) << Diagnostics(riskd);

  const size_t log_at_fault = riskd.EventsLog().size();
  fault->Begin(riskd);
  if (HasFatalFailure()) return;
  const size_t memory_before = ResidentBytes(riskd.process().pid());
  PeakMemory memory(riskd.process().pid());

  // A read of a known user while the fault lasts, and, when it waits for
  // the store, requests that need none meanwhile.
  const bool reads_fail = fault->ReadsFail();
  std::future<std::optional<HttpAnswer>> read_during =
      std::async(std::launch::async, [&] { return Get("/risk/score/" + known, seconds(20)); });
  if (reads_fail) {
    // Two connections: one on each I/O thread where there are two.
    for (int i = 0; i < 2; ++i) {
      const std::optional<HttpAnswer> not_found = Get("/elsewhere", seconds(2));
      ASSERT_TRUE(not_found.has_value()) << "an answer without the store waited for it";
      EXPECT_EQ(not_found->status, 404);
    }
  }

  // More events than riskd's queues hold (a few thousand), with ids long
  // enough that their rows need room the full file system lacks.
  std::vector<std::string> new_users;
  for (int u = 0; u < 4000; ++u) {
    new_users.push_back(ingest.User("f" + std::to_string(u) + "-" + std::string(100, 'p')));
  }
  std::vector<SentEvent> held = ingest.Send({known}, 2, 2);
  for (SentEvent& event : ingest.Send(new_users, 0, 3)) {
    held.push_back(std::move(event));
  }
  const Clock::time_point sent = Clock::now();

  const std::vector<std::string> causes = fault->Causes();
  ASSERT_TRUE(WaitForWarning(riskd, log_at_fault, causes, memory, seconds(30)))
      << "no warning names the fault" << Diagnostics(riskd);
  // riskd commits stored offsets every 5 s: give it one round with every
  // held event read or waiting in Kafka.
  memory.SampleUntil(sent + seconds(6));

  GroupOffsets group(kGroup);
  const std::optional<PartitionOffsets> committed = group.Committed();
  ASSERT_TRUE(committed.has_value()) << "the group coordinator did not answer";
  // While reads fail nothing can have been written since the fault began,
  // which was before the held events were sent.
  ExpectCommittedBehindUnapplied(
      *committed, held,
      fault->ReadsFail() ? std::map<std::string, int64_t>{} : ingest.StoredLevels(riskd));
  memory.Sample();
  std::fprintf(stderr, "while held: RSS %zu MiB before, %zu at most\n", memory_before >> 20,
               memory.peak() >> 20);
  EXPECT_LE(memory.peak(), memory_before + (size_t{64} << 20))
      << "resident memory grew from " << (memory_before >> 20) << " MiB to "
      << (memory.peak() >> 20) << " MiB while events were held";
  EXPECT_TRUE(riskd.process().Running()) << Diagnostics(riskd);

  ExpectAnswerDuringFault(read_during.get(), reads_fail);

  fault->End();
  EXPECT_TRUE(ingest.WaitUntilEveryEventApplied(riskd, seconds(120)))
      << ingest.UsersAtLastLevel(riskd) << " users at their last level" << Diagnostics(riskd);
  ingest.ExpectEveryEventApplied(riskd);
  EXPECT_EQ(IntegrityCheck(riskd.Path("data/local.db")), "ok");

  // One warning per attempt, not one per held event.
  const std::string log = riskd.EventsLogFrom(log_at_fault);
  const std::vector<std::string> warnings = WarningsNaming(log, causes);
  std::fprintf(stderr, "%zu warnings naming the fault, the first and last:\n%s\n%s\n",
               warnings.size(), warnings.front().c_str(), warnings.back().c_str());
  EXPECT_LT(warnings.size(), 100u) << "held events were warned of one by one";
  // Each held event got the records it would have had, once. (The known
  // user is left out: a riskd started again reads anew what its
  // predecessor applied after the last commit.)
  ExpectOwnRecordsOnce(log, new_users);

  const std::optional<HttpAnswer> after = Get("/risk/score/" + known);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->body.find("\"risk_level\":2"), std::string::npos) << after->body;
  // The held events' offsets are committed once they are applied, which
  // also spares the next riskd of the group from reading them again.
  EXPECT_TRUE(WaitUntil([&] { return group.CommittedReach(EndOf(held)); }, seconds(30)))
      << "the offsets of the applied events were not committed";
  EXPECT_TRUE(riskd.process().Running()) << Diagnostics(riskd);
}

INSTANTIATE_TEST_SUITE_P(
    , FaultsStore,
    ::testing::Values(
        FaultCase{"FullDataFileSystemMidIngest",
                  [] { return std::make_unique<FullDataFileSystem>(); }},
        FaultCase{"ReadOnlyData", [] { return std::make_unique<ReadOnlyData>(); }},
        FaultCase{"ReadOnlyDataAtStart", [] { return std::make_unique<ReadOnlyDataAtStart>(); }},
        FaultCase{"ExclusiveLockFor12s", [] { return std::make_unique<ExclusiveLock>(); }},
        FaultCase{"UsersTableWithoutOurColumns",
                  [] { return std::make_unique<ForeignUsersTable>(); }}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// Events of most of a megabyte each (the broker takes records up to 1 MiB)
// and what riskd holds of them: 1,500 of them are 1.3 GiB, which riskd's
// queues would hold whole if only their count bounded them.
class LargeEvents {
 public:
  static constexpr size_t kTimestampBytes = size_t{900} << 10;

  explicit LargeEvents(const std::string& prefix) : suffix_(FreshId(prefix)) {}

  // Sends levels 0 to `last` to `users` fresh users, level by level, each
  // user's events keyed by the user so they are read in that order.
  void Send(int users, int64_t last) {
    last_ = last;
    TestProducer producer;
    std::vector<size_t> numbers;
    for (int64_t level = 0; level <= last; ++level) {
      const std::string timestamp = Timestamp(level);
      for (int u = 0; u < users; ++u) {
        const std::string user = "u" + std::to_string(u) + "-" + suffix_;
        numbers.push_back(producer.Send(Event(user, level, timestamp), user));
      }
    }
    producer.Flush(300000);
    for (size_t number : numbers) {
      const RecordPosition& at = producer.positions()[number];
      end_[at.partition] = std::max(end_[at.partition], at.offset + 1);
    }
  }

  // Users with exactly one row, first added by level 0 and at the last
  // level: the whole of each timestamp is compared by its length and head,
  // so the test never reads gigabytes back.
  int64_t UsersAtLastLevel(const RiskdProcess& riskd) const {
    const std::string last = Timestamp(last_).substr(0, 8);
    const std::optional<int64_t> right = QueryInteger(
        riskd.Path("data/local.db"),
        "SELECT count(*) FROM (SELECT user_id FROM users WHERE user_id LIKE ? GROUP BY user_id "
        "HAVING count(*) = 1 AND max(risk_level) = " + std::to_string(last_) +
            " AND max(length(last_update)) = " + std::to_string(kTimestampBytes) +
            " AND max(substr(last_update, 1, 8)) = '" + last +
            "' AND max(substr(first_added, 1, 8)) = '" + Timestamp(0).substr(0, 8) + "')",
        "%-" + suffix_);
    return right.value_or(-1);
  }

  // For each partition, the offset after the last event sent.
  const PartitionOffsets& end() const { return end_; }

 private:
  static std::string Timestamp(int64_t level) {
    std::string head = "t" + std::to_string(level) + "-";
    return head + std::string(kTimestampBytes - head.size(), 'x');
  }

  std::string suffix_;
  int64_t last_ = 0;
  PartitionOffsets end_;
};

// While the store fails riskd holds at most its byte bound of events (64
// MiB over the intake queue, the pump, the writer's queue and its group)
// and librdkafka its prefetch; the rest waits in Kafka. The same holds
// while it catches up, when a group of the held events is applied while
// the queues fill again. Then every event is applied and committed.
TEST(FaultsStoreBytes, LargeEventsAreHeldWithinTheByteBound) {
  // What riskd may hold beyond its resident memory after large events have
  // been applied before: its own bound, librdkafka's queue of prefetched
  // records (queued.max.messages.kbytes, 64 MiB) and a fetch in flight (1
  // MiB a partition), AddressSanitizer's quarantine of freed memory, and a
  // few events' transient copies and the allocator's slack. Measured: 112
  // MiB more while held, 151 while catching up; with count bounds alone,
  // 513 MiB and 2 GiB.
  constexpr size_t kHeldBound = size_t{64} << 20;
  constexpr size_t kKafkaPrefetch = size_t{64 + 4} << 20;
  constexpr size_t kQuarantine = size_t{16} << 20;
  constexpr size_t kTransient = size_t{48} << 20;
  constexpr size_t kAllowed = kHeldBound + kKafkaPrefetch + kQuarantine + kTransient;

  RiskdProcess::Options options = WatchedMemoryOptions();
  options.config_yaml = RiskdProcess::DefaultConfig("warn");  // no record holds an event
  RiskdProcess riskd(options);
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  // Large events applied first, so that riskd's memory is already what
  // ingesting them takes.
  LargeEvents warm("warm");
  warm.Send(40, 0);
  ASSERT_TRUE(WaitUntil([&] { return warm.UsersAtLastLevel(riskd) == 40; }, seconds(120)))
      << warm.UsersAtLastLevel(riskd) << Diagnostics(riskd);
  ASSERT_TRUE(riskd.WaitForQuietLog()) << Diagnostics(riskd);

  const size_t log_at_fault = riskd.EventsLog().size();
  ReadOnlyData fault;
  fault.Begin(riskd);
  if (HasFatalFailure()) return;
  const size_t memory_before = ResidentBytes(riskd.process().pid());
  PeakMemory held_memory(riskd.process().pid());

  LargeEvents large("large");
  std::future<void> sending = std::async(std::launch::async, [&] { large.Send(500, 2); });
  ASSERT_TRUE(WaitForWarning(riskd, log_at_fault, fault.Causes(), held_memory, seconds(60)))
      << "no warning names the fault" << Diagnostics(riskd);
  while (sending.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    held_memory.Sample();
  }
  sending.get();
  // Time enough for riskd to read all it would hold: without the byte
  // bounds, every event sent.
  held_memory.SampleUntil(Clock::now() + seconds(30));
  EXPECT_EQ(large.UsersAtLastLevel(riskd), 0) << "applied while ./data was read-only";

  fault.End();
  // Offsets are committed only for events whose outcome is final, and
  // asking the broker is cheap: the store is looked into once, after.
  PeakMemory catch_up_memory(riskd.process().pid());
  GroupOffsets group(kGroup);
  EXPECT_TRUE(WaitUntil(
      [&] {
        catch_up_memory.Sample();
        return group.CommittedReach(large.end());
      },
      seconds(300)))
      << "the offsets of the held events were not all committed" << Diagnostics(riskd);
  EXPECT_EQ(large.UsersAtLastLevel(riskd), 500) << Diagnostics(riskd);

  std::fprintf(stderr, "RSS %zu MiB before, at most %zu while held, %zu while catching up\n",
               memory_before >> 20, held_memory.peak() >> 20, catch_up_memory.peak() >> 20);
  EXPECT_LE(held_memory.peak(), memory_before + kAllowed)
      << "resident memory grew from " << (memory_before >> 20) << " MiB to "
      << (held_memory.peak() >> 20) << " MiB while large events were held";
  EXPECT_LE(catch_up_memory.peak(), memory_before + kAllowed)
      << "resident memory grew from " << (memory_before >> 20) << " MiB to "
      << (catch_up_memory.peak() >> 20) << " MiB while held large events were applied";
  EXPECT_TRUE(riskd.process().Running()) << Diagnostics(riskd);
}

// events.log lives on a full file system: each record the file refuses
// gives the logger's failure line on standard error (and, as the logger
// promises, is not repeated on standard output), while events are still
// applied and requests answered. Freed space brings the records back.
TEST(FaultsStoreLog, FullLogFileSystemReportsOnStderrAndServiceGoesOn) {
  RiskdProcess::Options options;
  options.start = false;
  RiskdProcess riskd(options);
  ASSERT_EQ(::mkdir(riskd.Path("logfs").c_str(), 0755), 0);
  TmpfsMount logfs(riskd.Path("logfs"), 64 << 10);
  if (!logfs.mounted()) GTEST_SKIP() << logfs.error();
  ASSERT_EQ(::symlink(riskd.Path("logfs/events.log").c_str(), riskd.Path("events.log").c_str()), 0);
  riskd.Start();
  ASSERT_TRUE(riskd.WaitForHttp()) << Diagnostics(riskd);
  // An event applied before the file system fills: riskd holds its
  // partitions by then (the group may first wait for a member killed by
  // the test before), and what it replays of earlier tests is written.
  const std::string ready = FreshId("logready");
  SendEvents({{ready, 1}});
  ASSERT_TRUE(WaitForLevel(riskd, ready, 1)) << Diagnostics(riskd);
  ASSERT_TRUE(riskd.WaitForQuietLog()) << Diagnostics(riskd);

  ASSERT_GT(logfs.Fill(), 0u);
  // Enough records to run past the file's last partly used page, even when
  // the pump's "Message received" records all come before the writer's
  // (about 170 bytes each: 100 of them fill four pages).
  std::vector<std::pair<std::string, int64_t>> during;
  for (int i = 0; i < 100; ++i) during.push_back({FreshId("logfull"), i});
  SendEvents(during);
  for (const auto& [user, level] : during) {
    EXPECT_TRUE(WaitForLevel(riskd, user, level)) << user << Diagnostics(riskd);
  }
  const std::string err = riskd.process().Stderr();
  const size_t failures = Count(err, "Failed to write to log, ");
  EXPECT_GT(failures, 0u) << err;
  EXPECT_EQ(failures, Count(err, "Failed to write to log, No space left on device\n") +
                          Count(err, "Failed to write to log, short write\n"))
      << err;
  const std::string last = during.back().first;
  EXPECT_EQ(riskd.EventsLog().find("Message received: {" + last), std::string::npos)
      << "a record reached the full file system";
  EXPECT_EQ(riskd.process().Stdout().find("Message received: {" + last), std::string::npos)
      << "standard output got a record the file lost";
  const std::optional<HttpAnswer> read = Get("/risk/score/" + last);
  ASSERT_TRUE(read.has_value());
  EXPECT_NE(read->body.find("\"risk_level\":" + std::to_string(during.back().second)),
            std::string::npos)
      << read->body;
  EXPECT_TRUE(riskd.process().Running());

  logfs.Free();
  const std::string after = FreshId("logfree");
  SendEvents({{after, 4}});
  EXPECT_TRUE(riskd.WaitForLog("Message received: {" + after + " 4 t4}")) << Diagnostics(riskd);
  EXPECT_TRUE(riskd.process().Running());
}

}  // namespace
}  // namespace riskd::testing
