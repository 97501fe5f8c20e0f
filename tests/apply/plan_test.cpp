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

// Rows read back in the order the folders apply in, as a record mostly is,
// give the same plan as rows in any other order.
TEST(PlanTest, RowsInTheFoldersOrderOrNot) {
  const std::vector<std::string> folders = {"1-a", "2-b", "3-c", "4-d"};
  const struct {
    const char *what;
    std::vector<std::string> rows;
    std::vector<std::string_view> states;
    std::vector<std::string> missing;
    std::string newest;
  } cases[] = {
      {"in order", {"1-a", "2-b"}, {"applied", "applied", "pending", "pending"}, {}, "2-b"},
      {"in order, the newest without a folder",
       {"1-a", "3-c", "5-e"},
       {"applied", "out-of-order", "applied", "out-of-order"},
       {"5-e"},
       "5-e"},
      {"a row twice and one between",
       {"1-a", "2-b", "2-b", "0-z", "3-c"},
       {"applied", "applied", "applied", "pending"},
       {"0-z"},
       "3-c"},
      {"the newest first",
       {"3-c", "1-a"},
       {"applied", "out-of-order", "applied", "pending"},
       {},
       "3-c"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Plan plan = make_plan(folders, c.rows);
    EXPECT_EQ(plan.states, c.states);
    EXPECT_EQ(plan.missing, c.missing);
    EXPECT_EQ(plan.newest, c.newest);
  }
}

TEST(PlanTest, NewestPassesOverRowsNotNamedLikeAMigration) {
  EXPECT_EQ(make_plan({}, {"9-a", "zzz", "10-a", "10-B", "1x-a"}).newest, "10-a");
  EXPECT_EQ(make_plan({}, {"zzz"}).newest, "");
  const Plan fresh = make_plan({"1-a", "2-b"}, {});
  EXPECT_EQ(fresh.states, (std::vector<std::string_view>{"pending", "pending"}));
  EXPECT_TRUE(fresh.missing.empty());
}

}  // namespace
