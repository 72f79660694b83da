// Group commit and the writer thread: every event ends with the records and
// the outcome it would have had alone, in the order submitted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/sqlite/queries.h"
#include "internal/database/sqlite/sqlite_write_engine.h"
#include "tests/support/store_fixture.h"
#include "internal/metrics/service_metrics.h"
#include "tests/support/wait_until.h"

namespace riskd::database {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the writer's counters gained since it was made.
class StoreCounts {
 public:
  StoreCounts() : start_(Now()) {}
  struct Values {
    uint64_t inserted, updated, failed, groups, grouped_events, timed;
    bool operator==(const Values&) const = default;
  };
  Values Gained() const {
    const Values now = Now();
    return {now.inserted - start_.inserted,
            now.updated - start_.updated,
            now.failed - start_.failed,
            now.groups - start_.groups,
            now.grouped_events - start_.grouped_events,
            now.timed - start_.timed};
  }

 private:
  static Values Now() {
    const metrics::StoreMetrics& store = metrics::Service().store;
    const metrics::Histogram::Counts sizes = store.group_size.Take();
    const metrics::Histogram::Counts times = store.commit_duration.Take();
    uint64_t groups = 0, timed = 0;
    for (const uint64_t n : sizes.buckets) groups += n;
    for (const uint64_t n : times.buckets) timed += n;
    return {store.inserted.Value(), store.updated.Value(), store.failed_write.Value(), groups,
            sizes.sum, timed};
  }
  const Values start_;
};

class Group : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    OpenStore();
    TakeRecords();
  }

  // The group a1, bad, b1, a2: a2 updates the row a1 inserted in the same
  // group.
  std::vector<structs::Message> GroupWithBad() {
    return {Event("a", 1, "2020-03-01", 10), Event("bad", 2, "2020-03-01", 11),
            Event("b", 3, "2020-03-01", 12), Event("a", 4, "2020-03-02", 13)};
  }

  void ExpectGoodEventsApplied() {
    const std::vector<StoredRow> a = Rows("a");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].first_added, "2020-03-01");
    EXPECT_EQ(a[0].last_update, "2020-03-02");
    EXPECT_EQ(a[0].risk_level, 4);
    EXPECT_EQ(Rows("b").size(), 1u);
    EXPECT_THAT(Rows("bad"), IsEmpty());
    EXPECT_THAT(outcomes_, ElementsAre(10, 11, 12, 13));
  }

  std::vector<LogRecord> RecordsAsIfAlone(const std::string& bad_error) {
    return {Info(Inserting("a")),
            Info(Inserting("bad")),
            Error(std::string("There was an issue while executing the database query: ") +
                  kInsertUser + ". The error was: " + bad_error),
            Warning("Unable to insert user risk level. Error was: " + bad_error),
            Info(Inserting("b")),
            Info(Updating("a"))};
  }
};

TEST_F(Group, FailingEventIsRolledBackAloneAndTheRestCommit) {
  SideExec(
      "CREATE TRIGGER refuse BEFORE INSERT ON users WHEN NEW.user_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Apply(GroupWithBad());
  ExpectGoodEventsApplied();
  EXPECT_EQ(TakeRecords(), RecordsAsIfAlone("refused"));
}

// RAISE(ROLLBACK) ends the whole transaction, taking the group's earlier
// events with it: the group is applied again, one event at a time.
TEST_F(Group, TransactionEndedBySqliteIsAppliedAgainEventByEvent) {
  SideExec(
      "CREATE TRIGGER refuse BEFORE INSERT ON users WHEN NEW.user_id = 'bad' "
      "BEGIN SELECT RAISE(ROLLBACK, 'gone'); END");
  Apply(GroupWithBad());
  ExpectGoodEventsApplied();
  EXPECT_EQ(TakeRecords(), RecordsAsIfAlone("gone"));
}

int FailFirstCommit(void* calls) { return ++*static_cast<int*>(calls) == 1 ? 1 : 0; }

TEST_F(Group, FailedCommitIsAppliedAgainEventByEventWithoutRepeatingRecords) {
  int commits = 0;
  sqlite3_commit_hook(writer_->connection().Get().value()->get(), FailFirstCommit, &commits);
  Apply({Event("a", 1, "2020-03-01", 10), Event("b", 3, "2020-03-01", 12),
         Event("a", 4, "2020-03-02", 13)});
  EXPECT_EQ(commits, 4);  // the group's, then one per event
  EXPECT_THAT(TakeRecords(),
              ElementsAre(Info(Inserting("a")), Info(Inserting("b")), Info(Updating("a"))));
  EXPECT_EQ(Rows("a").size(), 1u);
  EXPECT_EQ(Rows("a")[0].risk_level, 4);
  EXPECT_EQ(Rows("b").size(), 1u);
  EXPECT_THAT(outcomes_, ElementsAre(10, 12, 13));
}

// A group committed at once: a stored user's event, answered by its UPDATE
// alone, counts as updated all the same.
TEST_F(Group, CommittedGroupCountsEachEventByWhatItDid) {
  const StoreCounts counts;
  Apply({Event("a", 1, "2020-03-01", 10), Event("b", 3, "2020-03-01", 12),
         Event("a", 4, "2020-03-02", 13), Event("b", 5, "2020-03-03", 14)});
  EXPECT_EQ(counts.Gained(), (StoreCounts::Values{.inserted = 2,
                                                  .updated = 2,
                                                  .failed = 0,
                                                  .groups = 1,
                                                  .grouped_events = 4,
                                                  .timed = 1}));
}

// A group committed only on the second try is one group, and each of its
// events is counted once.
TEST_F(Group, FailedCommitCountsTheGroupOnceAndEachEventOnce) {
  int commits = 0;
  sqlite3_commit_hook(writer_->connection().Get().value()->get(), FailFirstCommit, &commits);
  const StoreCounts counts;
  Apply({Event("a", 1, "2020-03-01", 10), Event("b", 3, "2020-03-01", 12),
         Event("a", 4, "2020-03-02", 13)});
  EXPECT_EQ(counts.Gained(), (StoreCounts::Values{.inserted = 2,
                                                  .updated = 1,
                                                  .failed = 0,
                                                  .groups = 1,
                                                  .grouped_events = 3,
                                                  .timed = 1}));
}

// Under load the queue fills and groups form; each user's events still take
// effect in the order submitted, as readers on other threads see.
TEST_F(Group, WriterThreadAppliesEachUsersEventsInOrderUnderLoad) {
  constexpr int kEvents = 20000;
  constexpr int kUsers = 7;
  std::atomic<int> reported{0};
  std::atomic<bool> out_of_order{false};
  writer_->Start({.done = [&](std::span<const structs::Message> batch) {
    for (const structs::Message& message : batch) {
      if (message.offset != reported.load()) out_of_order = true;
      reported.fetch_add(1);
    }
  }});

  std::atomic<bool> writing{true};
  std::atomic<int> regressions{0};
  std::thread reader([&] {
    // Levels only grow per user, so a reader must never see one go down.
    int64_t seen[kUsers] = {};
    while (writing) {
      for (int u = 0; u < kUsers; ++u) {
        const std::string id = "user" + std::to_string(u);
        if (!reads_->CheckIfUserExists(id)) continue;
        Result<structs::User> user = reads_->GetUser(id);
        if (!user.ok()) continue;
        if (user.value().RiskLevel < seen[u]) regressions.fetch_add(1);
        seen[u] = user.value().RiskLevel;
      }
    }
  });
  for (int i = 0; i < kEvents; ++i) {
    writer_->Submit(
        Event("user" + std::to_string(i % kUsers), i, std::to_string(1583064000 + i), i));
  }
  const bool done =
      testing::WaitUntil([&] { return reported.load() == kEvents; }, std::chrono::seconds(120));
  writing = false;
  reader.join();
  ASSERT_TRUE(done) << reported.load() << " of " << kEvents << " reported";
  EXPECT_FALSE(out_of_order);
  EXPECT_EQ(regressions.load(), 0);
  EXPECT_EQ(RowCount(), kUsers);
  for (int u = 0; u < kUsers; ++u) {
    const int last = kEvents - 1 - (kEvents - 1 - u) % kUsers;
    const std::vector<StoredRow> rows = Rows("user" + std::to_string(u));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].risk_level, last);
    EXPECT_EQ(rows[0].first_added, std::to_string(1583064000 + u));
    EXPECT_EQ(rows[0].last_update, std::to_string(1583064000 + last));
  }
  int inserting = 0;
  for (const LogRecord& record : TakeRecords()) {
    if (record.msg.find("Inserting.") != std::string::npos) ++inserting;
    EXPECT_EQ(record.level, "info") << record.msg;
  }
  EXPECT_EQ(inserting, kUsers);
}

// The store cannot take the group (the operator renamed a column): the
// whole group is held, nothing of it reported, and each attempt writes one
// warning instead of the events' records. Once the column is back, the
// group is applied in order with exactly the records it would have had.
TEST_F(Group, StoreWideFailureHoldsTheGroupUntilTheStoreWorksThenAppliesItInOrder) {
  SideExec("ALTER TABLE users RENAME COLUMN risk_level TO level");
  std::thread writer([this] {
    Apply({Event("a", 1, "2020-03-01", 10), Event("b", 3, "2020-03-01", 11),
           Event("a", 4, "2020-03-02", 12)});
  });
  ASSERT_TRUE(WaitForHeldWarnings(2));
  {
    std::lock_guard lock(outcomes_mutex_);
    EXPECT_THAT(outcomes_, IsEmpty());
  }
  SideExec("ALTER TABLE users RENAME COLUMN level TO risk_level");
  writer.join();

  std::vector<LogRecord> records = TakeRecords();
  ASSERT_GE(records.size(), 5u);
  const std::vector<LogRecord> applied(records.end() - 3, records.end());
  records.resize(records.size() - 3);
  for (const LogRecord& record : records) {
    EXPECT_THAT(record, HeldWarning(3, "table users has no column named risk_level"));
  }
  EXPECT_THAT(applied,
              ElementsAre(Info(Inserting("a")), Info(Inserting("b")), Info(Updating("a"))));
  EXPECT_THAT(outcomes_, ElementsAre(10, 11, 12));
  const std::vector<StoredRow> a = Rows("a");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].first_added, "2020-03-01");
  EXPECT_EQ(a[0].risk_level, 4);
  EXPECT_EQ(Rows("b").size(), 1u);
}

// The store fails part way through a group that was being applied event by
// event: the events already final are reported at once (their offsets may
// be stored), the rest held; once the store works, the rest are applied
// and reported, none twice.
TEST_F(Group, StoreFailingPartWayReportsWhatIsFinalAndHoldsTheRest) {
  SideExec(
      "CREATE TRIGGER refuse BEFORE INSERT ON users WHEN NEW.user_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
      "CREATE TRIGGER stall BEFORE INSERT ON users WHEN NEW.user_id = 'b' "
      "BEGIN SELECT json('not json'); END");
  std::thread writer([this] {
    Apply({Event("a", 1, "2020-03-01", 10), Event("bad", 2, "2020-03-01", 11),
           Event("b", 3, "2020-03-01", 12), Event("c", 4, "2020-03-01", 13)});
  });
  ASSERT_TRUE(WaitForHeldWarnings());
  {
    std::lock_guard lock(outcomes_mutex_);
    EXPECT_THAT(outcomes_, ElementsAre(10, 11));
  }
  SideExec("DROP TRIGGER stall");
  writer.join();

  std::vector<LogRecord> records = TakeRecords();
  ASSERT_GE(records.size(), 7u);
  const std::vector<LogRecord> first(records.begin(), records.begin() + 4);
  const std::vector<LogRecord> last(records.end() - 2, records.end());
  EXPECT_THAT(first, ElementsAre(Info(Inserting("a")), Info(Inserting("bad")),
                                 Error(std::string("There was an issue while executing the "
                                                   "database query: ") +
                                       kInsertUser + ". The error was: refused"),
                                 Warning("Unable to insert user risk level. Error was: refused")));
  for (size_t i = 4; i + 2 < records.size(); ++i) {
    EXPECT_THAT(records[i], HeldWarning(2, "malformed JSON"));
  }
  EXPECT_THAT(last, ElementsAre(Info(Inserting("b")), Info(Inserting("c"))));
  EXPECT_THAT(outcomes_, ElementsAre(10, 11, 12, 13));
  EXPECT_EQ(Rows("a").size(), 1u);
  EXPECT_EQ(Rows("b").size(), 1u);
  EXPECT_EQ(Rows("c").size(), 1u);
  EXPECT_THAT(Rows("bad"), IsEmpty());
}

// A writer being destroyed does not wait for a store that never comes
// back; the events it could not apply are never reported, so their offsets
// are never stored and they are read again after a restart.
TEST_F(Group, StoppingWriterGivesUpHeldEventsUnreported) {
  SideExec("ALTER TABLE users RENAME COLUMN risk_level TO level");
  std::atomic<int> reported{0};
  writer_->Start({.done = [&](std::span<const structs::Message> batch) {
    reported.fetch_add(static_cast<int>(batch.size()));
  }});
  writer_->Submit(Event("a", 1, "2020-03-01", 10));
  ASSERT_TRUE(WaitForHeldWarnings());
  writer_.reset();
  EXPECT_EQ(reported.load(), 0);
  SideExec("ALTER TABLE users RENAME COLUMN level TO risk_level");
  EXPECT_THAT(Rows("a"), IsEmpty());
}

// While the store fails the writer holds its group, not its queue: what is
// held counts both, or an alert on it would stay silent in a quiet outage.
TEST_F(Group, HeldEventsCountTheGroupBeingRetried) {
  SideExec("ALTER TABLE users RENAME COLUMN risk_level TO level");
  writer_->Start({});
  writer_->Submit(Event("a", 1, "2020-03-01", 10));
  writer_->Submit(Event("b", 2, "2020-03-01", 11));
  ASSERT_TRUE(WaitForHeldWarnings());
  // The first event may have been taken alone, the second then queued.
  EXPECT_EQ(writer_->HeldEvents(), 2u);
  EXPECT_LT(writer_->QueueDepth(), 2u);
  SideExec("ALTER TABLE users RENAME COLUMN level TO risk_level");
  EXPECT_TRUE(testing::WaitUntil([&] { return writer_->HeldEvents() == 0; },
                                 std::chrono::seconds(10)));
  EXPECT_EQ(Rows("a").size(), 1u);
  EXPECT_EQ(Rows("b").size(), 1u);
}

// Events read under an assignment given up since (their partition moved to
// another consumer in a rebalance) are given up, not applied: the partition's
// new owner reads them again, and applying them here could write an older
// level over the one that owner wrote since. The others apply as ever.
TEST_F(Group, EventsOfPartitionsNoLongerAssignedAreGivenUpAndTheRestApplied) {
  const auto assigned = [](const structs::Message& message) { return message.offset != 11; };
  Apply({Event("a", 1, "2020-03-01", 10), Event("b", 2, "2020-03-01", 11),
         Event("c", 3, "2020-03-01", 12)},
        assigned);
  EXPECT_THAT(outcomes_, ElementsAre(10, 12));
  EXPECT_THAT(given_up_, ElementsAre(11));
  EXPECT_THAT(Rows("b"), IsEmpty());
  EXPECT_EQ(Rows("a").size(), 1u);
  EXPECT_EQ(Rows("c").size(), 1u);
  EXPECT_THAT(TakeRecords(),
              ElementsAre(Warning("Events given up because their partition moved to another "
                                  "consumer, which reads them again: 1."),
                          Info(Inserting("a")), Info(Inserting("c"))));
}

// The store fails for longer than the rebalance waits: the events held for
// a retry whose partition was given up meanwhile never reach the store once
// it is mended; the rest do.
TEST_F(Group, EventsHeldWhileTheirPartitionMovesAreNeverApplied) {
  SideExec("ALTER TABLE users RENAME COLUMN risk_level TO level");
  std::atomic<bool> moved{false};
  std::atomic<int> done{0};
  std::atomic<int> given_up{0};
  writer_->Start({.done = [&](std::span<const structs::Message> batch) { done += batch.size(); },
                  .given_up = [&](std::span<const structs::Message> batch) {
                    given_up += batch.size();
                  },
                  .still_assigned = [&](const structs::Message& message) {
                    return message.partition != 1 || !moved.load();
                  }});
  structs::Message stays = Event("a", 1, "2020-03-01", 10);
  stays.partition = 0;
  structs::Message goes = Event("b", 2, "2020-03-01", 10);
  goes.partition = 1;
  writer_->Submit(stays);
  writer_->Submit(goes);
  ASSERT_TRUE(WaitForHeldWarnings());
  moved = true;
  SideExec("ALTER TABLE users RENAME COLUMN level TO risk_level");
  ASSERT_TRUE(testing::WaitUntil([&] { return done.load() + given_up.load() == 2; },
                                 std::chrono::seconds(30)));
  EXPECT_EQ(given_up.load(), 1);
  EXPECT_EQ(Rows("a").size(), 1u);
  EXPECT_THAT(Rows("b"), IsEmpty());
}

// A store shared by several instances fences partitions: once it says one
// was claimed by another instance (kMoved, and Holds false from then on),
// the writer gives up that partition's events at once, without a retry
// wait, and applies the rest.
class FencingEngine final : public WriteEngine {
 public:
  FencingEngine(std::string path, int32_t claimed_elsewhere)
      : sqlite_(std::move(path)), claimed_elsewhere_(claimed_elsewhere) {}
  void CreateSchema() override { sqlite_.CreateSchema(); }
  Status ApplyGroup(std::span<const structs::Message> events, RecordSink& held) override {
    if (Status fenced = Fence(events); !fenced.ok()) return fenced;
    return sqlite_.ApplyGroup(events, held);
  }
  Status ApplyAlone(const structs::Message& message, RecordSink& sink) override {
    if (Status fenced = Fence(std::span(&message, 1)); !fenced.ok()) return fenced;
    return sqlite_.ApplyAlone(message, sink);
  }
  void PrepareRetry(const Status& failure) override { sqlite_.PrepareRetry(failure); }
  bool Holds(const structs::Message& message) const override {
    return !(found_ && message.partition == claimed_elsewhere_);
  }

 private:
  Status Fence(std::span<const structs::Message> events) {
    for (const structs::Message& message : events) {
      if (message.partition == claimed_elsewhere_) {
        found_ = true;
        return Status::Error("partition claimed elsewhere", FailureScope::kMoved);
      }
    }
    return Status();
  }
  SqliteWriteEngine sqlite_;
  const int32_t claimed_elsewhere_;
  bool found_ = false;
};

TEST_F(Group, PartitionFencedByTheStoreIsGivenUpAndTheRestApplied) {
  writer_ = std::make_unique<Writer>(std::make_unique<FencingEngine>(kDatabasePath, 1));
  writer_->engine().CreateSchema();
  std::vector<structs::Message> events = {Event("a", 1, "2020-03-01", 10),
                                          Event("b", 2, "2020-03-01", 20),
                                          Event("a", 3, "2020-03-02", 11)};
  events[0].partition = 0;
  events[1].partition = 1;
  events[2].partition = 0;
  const StoreCounts counts;
  Apply(events);
  EXPECT_THAT(outcomes_, ElementsAre(10, 11));
  EXPECT_THAT(given_up_, ElementsAre(20));
  ASSERT_EQ(Rows("a").size(), 1u);
  EXPECT_EQ(Rows("a")[0].risk_level, 3);
  EXPECT_THAT(Rows("b"), IsEmpty());
  EXPECT_EQ(counts.Gained().failed, 0u);
  // Given up at once: no retry, so no warning that events are held.
  EXPECT_THAT(TakeRecords(),
              ElementsAre(Warning("Events given up because their partition moved to another "
                                  "consumer, which reads them again: 1."),
                          Info(Inserting("a")), Info(Updating("a"))));
}

// A table the operator gave a CHECK refuses some events' values: each such
// event alone is logged and dropped, and the events behind it apply, the
// same whether they came as one group or one by one.
class RefusedValues : public StoreFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    SideExec(
        "CREATE TABLE users (user_id TEXT NOT NULL, first_added DATETIME NOT NULL, "
        "last_update DATETIME NOT NULL, risk_level INT NOT NULL CHECK (risk_level <= 10))");
    OpenStore();
    TakeRecords();
  }

  // Levels 99 break the CHECK: the second event of a, the first of b.
  const std::vector<structs::Message> events_ = {
      Event("a", 1, "2020-03-01", 1), Event("a", 99, "2020-03-02", 2),
      Event("b", 99, "2020-03-01", 3), Event("b", 2, "2020-03-03", 4),
      Event("a", 3, "2020-03-04", 5)};

  // As one group, or one by one.
  void ApplyEvents() {
    if (GetParam()) {
      Apply(events_);
    } else {
      for (const structs::Message& event : events_) Apply({event});
    }
  }
};

TEST_P(RefusedValues, AreDroppedAloneAndTheEventsBehindThemApply) {
  ApplyEvents();
  const std::string refused = "CHECK constraint failed: risk_level <= 10";
  EXPECT_THAT(
      TakeRecords(),
      ElementsAre(Info(Inserting("a")), Info(Updating("a")),
                  Error(std::string("There was an issue while executing the database query: ") +
                        kUpdateUser + ". The error was: " + refused),
                  Warning("Unable to update user risk level. Error was: " + refused),
                  Info(Inserting("b")),
                  Error(std::string("There was an issue while executing the database query: ") +
                        kInsertUser + ". The error was: " + refused),
                  Warning("Unable to insert user risk level. Error was: " + refused),
                  Info(Inserting("b")), Info(Updating("a"))));
  EXPECT_THAT(outcomes_, ElementsAre(1, 2, 3, 4, 5));
  ASSERT_EQ(Rows("a").size(), 1u);
  EXPECT_EQ(Rows("a")[0].risk_level, 3);
  EXPECT_EQ(Rows("a")[0].last_update, "2020-03-04");
  ASSERT_EQ(Rows("b").size(), 1u);
  EXPECT_EQ(Rows("b")[0].risk_level, 2);
  EXPECT_EQ(Rows("b")[0].first_added, "2020-03-03");
}

TEST_P(RefusedValues, AreCountedOnceAsFailedAndTheRestByWhatTheyDid) {
  const StoreCounts counts;
  ApplyEvents();
  const StoreCounts::Values gained = counts.Gained();
  EXPECT_EQ(gained.inserted, 2u);
  EXPECT_EQ(gained.updated, 1u);
  EXPECT_EQ(gained.failed, 2u);
  EXPECT_EQ(gained.grouped_events, events_.size());
}

INSTANTIATE_TEST_SUITE_P(AsGroupOrAlone, RefusedValues, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AsOneGroup" : "EachAlone";
                         });

}  // namespace
}  // namespace riskd::database
