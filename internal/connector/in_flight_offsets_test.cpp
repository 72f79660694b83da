#include "internal/connector/in_flight_offsets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>

namespace riskd::connector {
namespace {

// A case: its steps, each "+N" (insert offset N) or "-N" (erase it).
struct Case {
  std::string name;
  std::string steps;
};

// Every case against the multiset the ordered run stands in for: after each
// step, the same size and lowest offset, and the same answer from erase.
class InFlightOffsetsTest : public ::testing::TestWithParam<Case> {};

TEST_P(InFlightOffsetsTest, AnswersAsAMultisetDoes) {
  InFlightOffsets offsets;
  std::multiset<int64_t> model;
  std::istringstream steps(GetParam().steps);
  std::string step;
  while (steps >> step) {
    SCOPED_TRACE("step " + step);
    const int64_t offset = std::stoll(step.substr(1));
    if (step[0] == '+') {
      offsets.Insert(offset);
      model.insert(offset);
    } else {
      const auto it = model.find(offset);
      EXPECT_EQ(offsets.Erase(offset), it != model.end());
      if (it != model.end()) model.erase(it);
    }
    ASSERT_EQ(offsets.size(), model.size());
    ASSERT_EQ(offsets.empty(), model.empty());
    if (!model.empty()) {
      EXPECT_EQ(offsets.lowest(), *model.begin());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InFlightOffsetsTest,
    ::testing::Values(Case{"in_order", "+1 +2 +3 -1 -2 -3"},
                      // An undecodable record leaves before the ones ahead of it; it must
                      // not be counted twice nor hold the lowest once they go.
                      Case{"out_of_order", "+5 +6 +7 -7 -6 -5 +8 -8"},
                      Case{"duplicates", "+9 +9 +10 -9 -10 -9 -9"},
                      // A duplicate behind a settled one: the settled instance is skipped.
                      Case{"duplicate_behind_settled", "+1 +4 +4 +6 -4 -4 -4 -1 -6"},
                      // Read again from an older commit while later records are in flight.
                      Case{"begun_before_the_last", "+20 +21 -20 +15 +16 +17 -16 -15 -21 -17"},
                      Case{"erase_unknown", "-3 +3 -2 -4 -3 -3"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace riskd::connector
