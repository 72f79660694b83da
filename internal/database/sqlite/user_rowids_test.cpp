// The writer's remembered rowids (user_rowids.h) never change what a group
// does to the table: whatever another connection did to the file between
// groups, and whatever a rolled-back group left behind, every event ends as
// the way through the index would have left it.
#include "internal/database/sqlite/user_rowids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/store_fixture.h"

namespace riskd::database {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(UserRowids, RemembersForgetsAndStaysBounded) {
  UserRowids rowids;
  rowids.Remember("a", 7);
  EXPECT_EQ(rowids.Find("a"), 7);
  EXPECT_EQ(rowids.Find("b"), std::nullopt);
  rowids.Remember("a", 9);
  EXPECT_EQ(rowids.Find("a"), 9);
  rowids.Forget("a");
  EXPECT_EQ(rowids.Find("a"), std::nullopt);
  for (size_t i = 0; i < UserRowids::kMaxUsers + 10; ++i) rowids.Remember(std::to_string(i), 1);
  EXPECT_EQ(rowids.size(), UserRowids::kMaxUsers);
  EXPECT_FALSE(rowids.HasRoom());
  rowids.Remember("0", 5);  // known users are still updated when full
  EXPECT_EQ(rowids.Find("0"), 5);
  rowids.Clear();
  EXPECT_EQ(rowids.size(), 0u);
}

class RememberedRows : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    OpenStore();
    // Groups of two, so that each goes the group's way: "a" and "b" are
    // inserted and remembered.
    Apply({Event("a", 1, "t1"), Event("b", 1, "t1")});
    (void)TakeRecords();
  }
};

struct ChangeElsewhere {
  const char* name;
  const char* sql;
};

// Another connection's change to the file between two groups: the next
// group sees the table as it is, not as the writer remembered it.
TEST_F(RememberedRows, ChangesByAnotherConnectionAreSeen) {
  const ChangeElsewhere changes[] = {
      // A second row for a known user: both are updated.
      {"second row", "INSERT INTO users VALUES ('a', 'x', 'x', 0)"},
      // The user's row gone: the event inserts it again.
      {"row deleted", "DELETE FROM users WHERE user_id = 'a'"},
      // The user's row gone and its rowid given to another user's row,
      // which the event must not touch.
      {"rowid reused",
       "DELETE FROM users WHERE user_id = 'a'; "
       "INSERT INTO users (rowid, user_id, first_added, last_update, risk_level) "
       "SELECT 1, 'c', 'x', 'x', 0"},
  };
  for (const ChangeElsewhere& change : changes) {
    SCOPED_TRACE(change.name);
    SideExec("DELETE FROM users");
    Apply({Event("a", 1, "t1"), Event("b", 1, "t1")});
    SideExec(change.sql);
    const size_t rows_before = Rows("a").size();
    Apply({Event("a", 2, "t2"), Event("b", 2, "t2")});
    const std::vector<StoredRow> a = Rows("a");
    ASSERT_EQ(a.size(), rows_before == 0 ? 1u : rows_before);
    for (const StoredRow& row : a) {
      EXPECT_EQ(row.last_update, "t2");
      EXPECT_EQ(row.risk_level, 2);
    }
    for (const StoredRow& row : Rows("c")) EXPECT_EQ(row.risk_level, 0);
    ASSERT_EQ(Rows("b").size(), 1u);
    EXPECT_EQ(Rows("b")[0].risk_level, 2);
  }
}

// A group rolled back takes the rows it inserted with it, and the rowids
// the writer remembered from it: the group applied again, and the groups
// after it, update the rows as they are.
TEST_F(RememberedRows, RowidsOfARolledBackGroupAreForgotten) {
  SideExec(
      "CREATE TRIGGER refuse BEFORE INSERT ON users WHEN NEW.user_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Apply({Event("e0", 1, "t1"), Event("d", 1, "t1"), Event("bad", 1, "t1")});
  SideExec("DROP TRIGGER refuse");
  Apply({Event("d", 2, "t2"), Event("e0", 2, "t2")});
  ASSERT_EQ(Rows("d").size(), 1u);
  EXPECT_EQ(Rows("d")[0].risk_level, 2);
  ASSERT_EQ(Rows("e0").size(), 1u);
  EXPECT_EQ(Rows("e0")[0].risk_level, 2);
  EXPECT_THAT(Rows("bad"), IsEmpty());
}

// Users the writer found in the file, not inserted itself, are looked up
// once and then updated by rowid like the rest; a user with several rows
// keeps having all of them updated.
TEST_F(RememberedRows, UsersFoundInTheFileAreUpdatedWholly) {
  SideExec(
      "INSERT INTO users VALUES ('old', 'x', 'x', 0); "
      "INSERT INTO users VALUES ('two', 'x', 'x', 0); "
      "INSERT INTO users VALUES ('two', 'y', 'y', 0)");
  for (int level = 1; level <= 3; ++level) {
    const std::string t = "t" + std::to_string(level);
    Apply({Event("old", level, t), Event("two", level, t)});
  }
  const std::vector<StoredRow> old = Rows("old");
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].first_added, "x");
  EXPECT_EQ(old[0].risk_level, 3);
  const std::vector<StoredRow> two = Rows("two");
  ASSERT_EQ(two.size(), 2u);
  for (const StoredRow& row : two) EXPECT_EQ(row.risk_level, 3);
  EXPECT_THAT(TakeRecords(),
              ElementsAre(Info(Updating("old")), Info(Updating("two")), Info(Updating("old")),
                          Info(Updating("two")), Info(Updating("old")), Info(Updating("two"))));
}

}  // namespace
}  // namespace riskd::database
