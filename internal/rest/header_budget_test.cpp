#include "internal/rest/header_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace riskd::rest {
namespace {

TEST(HeaderBudget, WaitersAreGrantedInOrderAsBytesComeBack) {
  HeaderBudget budget(100);
  ASSERT_TRUE(budget.TryTake(60));
  EXPECT_FALSE(budget.TryTake(50));  // 40 left
  std::vector<int> granted;
  (void)budget.Wait(50, [&] { granted.push_back(1); });
  // Fits, but the first waiter came before it.
  EXPECT_FALSE(budget.TryTake(10));
  (void)budget.Wait(10, [&] { granted.push_back(2); });
  (void)budget.Wait(80, [&] { granted.push_back(3); });
  EXPECT_TRUE(granted.empty());

  budget.Give(20);  // 60: the first two fit, the third not
  EXPECT_EQ(granted, (std::vector<int>{1, 2}));
  EXPECT_EQ(budget.available(), 0u);
  budget.Give(60);
  EXPECT_EQ(granted, (std::vector<int>{1, 2}));
  budget.Give(20);
  EXPECT_EQ(granted, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(budget.available(), 0u);
  budget.Give(100);
  EXPECT_EQ(budget.available(), 100u);  // nothing lost or made up
}

TEST(HeaderBudget, AWaiterIsGrantedAtOnceWhenBytesCameBackMeanwhile) {
  HeaderBudget budget(10);
  bool granted = false;
  (void)budget.Wait(10, [&] { granted = true; });
  EXPECT_TRUE(granted);
  EXPECT_EQ(budget.available(), 0u);
}

TEST(HeaderBudget, CancelWithdrawsAWaiterAndLetsThoseBehindItIn) {
  HeaderBudget budget(100);
  ASSERT_TRUE(budget.TryTake(90));
  std::vector<int> granted;
  const HeaderBudget::Ticket big = budget.Wait(50, [&] { granted.push_back(1); });
  const HeaderBudget::Ticket small = budget.Wait(10, [&] { granted.push_back(2); });
  EXPECT_TRUE(budget.Cancel(big));
  EXPECT_EQ(granted, (std::vector<int>{2}));  // it no longer waits behind the big one
  // Granted already: the bytes are the holder's, and Cancel says so.
  EXPECT_FALSE(budget.Cancel(small));
  EXPECT_FALSE(budget.Cancel(big));
  budget.Give(100);
  EXPECT_EQ(budget.available(), 100u);
  EXPECT_EQ(granted, (std::vector<int>{2}));
}

}  // namespace
}  // namespace riskd::rest
