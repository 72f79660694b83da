// Positions in ./data/local.db: made with a new file, moved in the
// transaction of the events they follow, taken over once by a file of a
// riskd that kept none; and a corrupt file set aside at start.
#include "internal/database/sqlite/positions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>

#include "internal/database/sqlite/corrupt_store.h"
#include "internal/database/sqlite/open_store_connection.h"
#include "tests/support/store_fixture.h"

namespace riskd::database {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using Positions = std::map<int32_t, int64_t>;

// Each event carries the same timestamp, so tests tell events apart by user, level and offset. The
// position it should leave behind is `offset` + 1.
structs::Message FromKafka(std::string id, int64_t level, int32_t partition, int64_t offset) {
  structs::Message message;
  message.UserID = std::move(id);
  message.RiskLevel = level;
  message.Timestamp = "2020-01-01";
  message.partition = partition;
  message.offset = offset;
  return message;
}

// Reads through a new SqlitePositions, and so a new connection, on every call: what it returns is
// what has been committed to the file, not state remembered by the writer. It also checks that the
// file does not count as predating positions, so a test that expects that flag must call
// SqlitePositions itself.
Positions Read(const char* path = kDatabasePath) {
  SqlitePositions positions(path);
  Result<structs::StoredPositions> stored = positions.Read();
  EXPECT_TRUE(stored.ok()) << stored.status().text();
  if (!stored.ok()) return {};
  EXPECT_FALSE(stored.value().predates_positions);
  return stored.value().next;
}

class StorePositions : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    OpenStore();
    // Takes the records logged while the store opened, so that a test counting records sees just
    // its own.
    TakeRecords();
  }
};

TEST_F(StorePositions, ANewFileHasNoneAndEveryOutcomeMovesItsPartitionInItsTransaction) {
  EXPECT_THAT(Read(), IsEmpty());
  // A group over two partitions, then one event alone (a group of one).
  Apply({FromKafka("a", 1, 0, 10), FromKafka("b", 2, 1, 5), FromKafka("a", 3, 0, 11)});
  // Partition 0 got offsets 10 and 11: the last one wins, and 11 + 1 = 12. Partition 1 got 5, so
  // 6.
  EXPECT_THAT(Read(), ElementsAre(Pair(0, 12), Pair(1, 6)));
  Apply({FromKafka("c", 4, 1, 6)});
  EXPECT_THAT(Read(), ElementsAre(Pair(0, 12), Pair(1, 7)));
  // Events not from Kafka move nothing.
  Apply({Event("d", 5, "2020-01-01")});
  EXPECT_THAT(Read(), ElementsAre(Pair(0, 12), Pair(1, 7)));
}

TEST_F(StorePositions, AGroupThatFailsStoreWideMovesNeitherUsersNorPositions) {
  Apply({FromKafka("a", 1, 0, 0)});
  // The table goes: every attempt fails until it is made again, and the
  // attempt that succeeds writes users and position together.
  SideExec("DROP TABLE positions");
  Apply({FromKafka("a", 9, 0, 1), FromKafka("b", 2, 0, 2)});
  EXPECT_TRUE(WaitForHeldWarnings());
  // Offset 2 was the last of the group, hence 3. Offset 1 from the first event would still stand
  // here had the group not been applied.
  EXPECT_THAT(Read(), ElementsAre(Pair(0, 3)));
  EXPECT_EQ(Scalar(Side(), "SELECT risk_level FROM users WHERE user_id = 'a'"), "9");
}

TEST_F(StorePositions, AFileOfAnEarlierReleaseTakesTheGroupsOffsetsOnceAndKeepsItsOwnAfter) {
  // With users present and positions gone, ReadOn sets `predates_positions`.
  SideExec("DROP TABLE positions");
  SqlitePositions positions(kDatabasePath);
  Result<structs::StoredPositions> before = positions.Read();
  ASSERT_TRUE(before.ok());
  EXPECT_TRUE(before.value().predates_positions);
  EXPECT_THAT(before.value().next, IsEmpty());

  // Committed offsets already name the next offset to read, so Adopt stores them as given, without
  // adding one.
  Result<structs::StoredPositions> adopted = positions.Adopt({{0, 120}, {2, 7}});
  ASSERT_TRUE(adopted.ok()) << adopted.status().text();
  EXPECT_THAT(adopted.value().next, ElementsAre(Pair(0, 120), Pair(2, 7)));
  Apply({FromKafka("a", 1, 0, 120)});
  // A second instance (or start) that took them over later changes nothing.
  Result<structs::StoredPositions> again = positions.Adopt({{0, 100}, {1, 3}});
  ASSERT_TRUE(again.ok());
  // The table exists by now, so Adopt skips its writes: 100 does not pull partition 0 back from
  // 121, and partition 1 is not added.
  EXPECT_THAT(again.value().next, ElementsAre(Pair(0, 121), Pair(2, 7)));
  EXPECT_THAT(Read(), ElementsAre(Pair(0, 121), Pair(2, 7)));
}

TEST_F(StorePositions, APositionThatIsNoOffsetIsLeftOutWithAWarning) {
  // INTEGER affinity leaves 'abc' as text and 2.5 as a real, so both fail the type check; -4 is an
  // integer but fails the range check.
  SideExec("INSERT INTO positions VALUES (0, 'abc'), (1, -4), (2, 2.5), (3, 17)");
  EXPECT_THAT(Read(), ElementsAre(Pair(3, 17)));
  const std::vector<LogRecord> records = TakeRecords();
  ASSERT_EQ(records.size(), 3u);
  // Rows are read in partition order, so the first warning is partition 0's.
  EXPECT_EQ(records[0], Warning("The store's position of partition 0 is not an offset (abc): the "
                                "partition is read as if it had none."));
}

TEST_F(StorePositions, AFileWithoutTablesHasNoPositionsAndDoesNotPredateThem) {
  SideExec("DROP TABLE positions");
  SideExec("DROP TABLE users");
  // The flag follows the users table, so without it the file counts as new; Read checks that.
  EXPECT_THAT(Read(), IsEmpty());
}

class CorruptStore : public StoreFixture {};

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream-buffer iterators keep whitespace bytes, which formatted reads would skip.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(CorruptStore, ASoundOrMissingFileIsLeftAlone) {
  EXPECT_EQ(CorruptionOf(kDatabasePath), std::nullopt);  // missing
  OpenStore();
  Apply({FromKafka("a", 1, 0, 0)});
  EXPECT_EQ(CorruptionOf(kDatabasePath), std::nullopt);
  EXPECT_EQ(SetAsideIfCorrupt(kDatabasePath), std::nullopt);
}

TEST_F(CorruptStore, NotADatabaseIsRenamedWithItsCompanionsEveryByteKept) {
  const std::string garbage(8192, 'x');
  WriteFile(kDatabasePath, garbage);
  WriteFile(std::string(kDatabasePath) + "-wal", "log bytes");
  const std::optional<std::string> aside = SetAsideIfCorrupt(kDatabasePath);
  ASSERT_TRUE(aside.has_value());
  EXPECT_THAT(*aside, ::testing::MatchesRegex(R"(\./data/local\.db\.corrupt-[0-9]{8}T[0-9]{6}Z)"));
  EXPECT_EQ(ReadFile(*aside), garbage);
  EXPECT_EQ(ReadFile(*aside + "-wal"), "log bytes");
  struct stat st {};
  // The old name must be gone: a copy would leave the bad file in place.
  EXPECT_NE(::stat(kDatabasePath, &st), 0);
  const std::vector<LogRecord> records = TakeRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "error");
  EXPECT_THAT(records[0].msg, ::testing::HasSubstr("it was renamed " + *aside));
}

TEST_F(CorruptStore, ADamagedPageIsFoundAtStart) {
  OpenStore();
  std::vector<structs::Message> events;
  for (int i = 0; i < 2000; ++i) events.push_back(FromKafka("user-" + std::to_string(i), 1, 0, i));
  Apply(events);
  // Both sides let go of the file before its bytes are replaced beneath SQLite.
  writer_.reset();
  reads_.reset();
  // Overwrite a page in the middle of the table with noise.
  std::string bytes = ReadFile(kDatabasePath);
  ASSERT_GT(bytes.size(), 4096u * 4);
  // Spares the header at the start, so the file still looks like a database and the damage shows
  // only when its pages are examined.
  for (size_t i = 4096 * 2; i < 4096 * 3; ++i) bytes[i] = static_cast<char>(i * 7);
  WriteFile(kDatabasePath, bytes);
  EXPECT_TRUE(CorruptionOf(kDatabasePath).has_value());
}

TEST(CorruptNameTest, SaysWhatAndWhenInUtc) {
  // The remainder after whole days is 36,900 seconds, which is 10 hours 15 minutes: the 101500 in
  // the name.
  EXPECT_EQ(CorruptName("./data/local.db", 1'766'052'900), "./data/local.db.corrupt-20251218T101500Z");
}

}  // namespace
}  // namespace riskd::database
