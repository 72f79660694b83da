/*
 * Checks the exact text JoinPieces makes of strings, integers, a Status and a Message, in
 * particular where a space is added.
 */
#include "internal/logs/log_piece.h"

#include <gtest/gtest.h>

namespace riskd::logs {
namespace {

template <typename... Pieces>
std::string Join(const Pieces&... pieces) {
  // LogPiece cannot be copied, so each element is built in place; the array and the arguments it
  // may point into outlive the JoinPieces call.
  const LogPiece rendered[] = {LogPiece(pieces)...};
  return JoinPieces(rendered);
}

TEST(LogPieces, TextJoinsBareAndAdjacentValuesGetOneSpace) {
  const Status error = Status::Error("database is locked");
  const structs::Message message{"u-17", 3, "2020-06-01T10:00:00Z"};
  EXPECT_EQ(Join("User ", std::string("a b"), " exists in the database. Updating."),
            "User a b exists in the database. Updating.");
  EXPECT_EQ(Join("There was an error while retrieving the user: ", error),
            "There was an error while retrieving the user: database is locked");
  EXPECT_EQ(Join("Message received: ", message), "Message received: {u-17 3 2020-06-01T10:00:00Z}");
  EXPECT_EQ(Join(int64_t{1}, int64_t{-2}), "1 -2");
  EXPECT_EQ(Join(error, 7), "database is locked 7");
  // The text between the two values means neither side gets a space.
  EXPECT_EQ(Join(error, "!", 7), "database is locked!7");
  EXPECT_EQ(Join(std::string_view("")), "");
}

}  // namespace
}  // namespace riskd::logs
