// The command line as users meet it: the two argument scans, the usage
// line, the dispatch errors and their exit statuses.
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "main/cli.h"
#include "main/migration.h"
#include "support/alloc.h"
#include "support/output.h"
#include "support/temp_dir.h"

namespace {

const char usage[] = "Usage trelvo: TODO\n";
const char no_subcommand[] = "Error: No subcommand provided.\n\n";
const char no_database_url[] = "Error: Database URL is required for migrate subcommand.\n\n";

std::string name_for_seed(unsigned seed) {
  std::srand(seed);
  char name[128];
  generate_migration_name(name, sizeof name);
  return name;
}

bool is_generated_name(const std::string &name) {
  for (unsigned seed = 0; seed < 200; seed++) {
    if (name_for_seed(seed) == name)
      return true;
  }
  return false;
}

using CliTest = TempDirTest;

TEST_F(CliTest, ScansOptionsAroundTheSubcommand) {
  struct Case {
    std::vector<std::string> args;
    std::string migration_dir;  // as it stands in the printed paths
    const char *name;           // nullptr: a generated name
  };
  const Case cases[] = {
      {{"create", "-n", "add_users"}, "migrations", "add_users"},
      {{"-d", "db", "create", "-n", "x"}, "db", "x"},
      {{"--migration-dir", "db", "create", "--name", "x"}, "db", "x"},
      {{"-d", "a", "--migration-dir", "b", "create", "-n", "x", "--name", "y"}, "b", "y"},
      {{"-d", "create", "create"}, "create", nullptr},
      {{"-n", "foo", "create"}, "migrations", nullptr},
      {{"-n", "create"}, "migrations", nullptr},
      {{"create", "-d", "db"}, "migrations", nullptr},
      {{"create", "-d", "-n", "x"}, "migrations", "x"},
      {{"create", "-n"}, "migrations", nullptr},
      {{"create", "-n", ""}, "migrations", ""},
      {{"create", "-n", "-d"}, "migrations", "-d"},
      {{"create", "create", "-n", "x", "migrate"}, "migrations", "x"},
      {{"--verbose", "create", "--force", "-n", "x"}, "migrations", "x"},
      {{"-d", "db/", "create", "-n", "x"}, "db/", "x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = trelvo(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string seconds =
        printed_seconds(r.out, "Created migration: " + c.migration_dir + "/");
    ASSERT_FALSE(seconds.empty()) << r.out;
    const std::string folder = c.migration_dir + "/" + seconds + "-";
    std::string name = c.name != nullptr ? c.name : "";
    if (c.name == nullptr) {
      name = r.out.substr(r.out.find(folder) + folder.size());
      name = name.substr(0, name.find('/'));
      EXPECT_TRUE(is_generated_name(name)) << name;
    }
    EXPECT_EQ(r.out, created_lines(folder + name));
    EXPECT_TRUE(is_folder(dir + "/" + folder + name + "/down"));
    std::filesystem::remove_all(dir + "/" + c.migration_dir);
  }
}

TEST_F(CliTest, EndsWithUsageAndStatusWhenNothingCanRun) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{}, 0, ""},
      {{"--help"}, 1, no_subcommand},
      {{"Create", "-n", "x"}, 1, no_subcommand},
      {{"-d"}, 1, no_subcommand},
      {{"-d", "create"}, 1, no_subcommand},
      {{"migrate"}, 1, no_database_url},
      {{"fetch", "-d", "db"}, 1, no_database_url},
      {{"-d", "db", "migrate", "create", "-n", "x"}, 1, no_database_url},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = trelvo(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(tree(dir).empty());
  }
}

TEST_F(CliTest, UsageNamesTheProgramAsInvoked) {
  const struct {
    std::vector<std::string> argv;
    std::string out;
  } cases[] = {
      {{"/opt/bin/trelvo"}, "Usage /opt/bin/trelvo: TODO\n"},
      {{"/opt/bin/trelvo", "--help"}, "Usage /opt/bin/trelvo: TODO\n"},
      {{}, "Usage trelvo: TODO\n"},
      {{""}, "Usage trelvo: TODO\n"},
      {{"", "nope"}, "Usage : TODO\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const RunResult r = run_trelvo_argv(c.argv, options());
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(CliTest, GeneratedNameComesFromTheStartTimeSeed) {
  const std::time_t before = std::time(nullptr);
  const RunResult r = trelvo({"create"});
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(r.status, 0);
  const std::string seconds = printed_seconds(r.out, "Created migration: migrations/");
  const std::string rest = r.out.substr(r.out.find(seconds + "-") + seconds.size() + 1);
  const std::string name = rest.substr(0, rest.find('/'));
  bool seeded_by_time = false;
  for (std::time_t t = before; t <= after; t++)
    seeded_by_time = seeded_by_time || name_for_seed(static_cast<unsigned>(t)) == name;
  EXPECT_TRUE(seeded_by_time) << name;
  EXPECT_GE(std::stol(seconds), before);
  EXPECT_LE(std::stol(seconds), after);
}

TEST_F(CliTest, FailedWriteOfStandardOutputIsAnError) {
  RunOptions o = options();
  o.stdout_path = "/dev/full";
  const RunResult r = run_trelvo({"create", "-n", "x"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Error writing standard output\n");
}

// No run may end in an uncaught exception: with no memory to be had, the
// tool says so and fails like any other error.
TEST_F(CliTest, RunningOutOfMemoryIsAnError) {
  const ScopedEnv path("PATH", bin.c_str());
  std::vector<std::string> args = {"trelvo", "-d", dir + "/m", "create", "-n", "x"};
  std::vector<char *> argv;
  for (std::string &arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  EXPECT_EXIT(
      {
        const FailingAllocations no_memory;
        std::exit(trelvo_main(static_cast<int>(args.size()), argv.data()));
      },
      ::testing::ExitedWithCode(1),
      ::testing::Matcher<const std::string &>(::testing::Eq("Error: Out of memory\n")));
}

}  // namespace
