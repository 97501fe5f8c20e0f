// The folders against the record: applied, pending, out of order, missing,
// and the newest row --down reverts.
#include "apply/plan.h"

#include <gtest/gtest.h>

namespace {

TEST(PlanTest, ComparesFoldersWithTheRecord) {
  // The folders in order; the rows in any order, one of them not named
  // like a migration and one without a folder.
  const Plan plan =
      make_plan({"1-a", "2-b", "9-c", "10-d", "11-e"}, {"9-c", "notes", "1-a", "10-gone", "010-d"});
  EXPECT_EQ(plan.states, (std::vector<std::string_view>{"applied", "out-of-order", "applied",
                                                        "out-of-order", "pending"}));
  EXPECT_EQ(plan.missing, (std::vector<std::string>{"010-d", "10-gone", "notes"}));
  EXPECT_EQ(plan.newest, "10-gone");
}

TEST(PlanTest, NewestPassesOverRowsNotNamedLikeAMigration) {
  EXPECT_EQ(make_plan({}, {"9-a", "zzz", "10-a", "10-B", "1x-a"}).newest, "10-a");
  EXPECT_EQ(make_plan({}, {"zzz"}).newest, "");
  const Plan fresh = make_plan({"1-a", "2-b"}, {});
  EXPECT_EQ(fresh.states, (std::vector<std::string_view>{"pending", "pending"}));
  EXPECT_TRUE(fresh.missing.empty());
}

}  // namespace
