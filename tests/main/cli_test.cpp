// The command line as users meet it: the two argument scans, the usage
// line, the dispatch errors and their exit statuses.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>

#include "main/cli.h"
#include "support/alloc.h"
#include "support/output.h"
#include "support/temp_dir.h"

namespace {

const char usage[] = "Usage trelvo: TODO\n";
const char no_subcommand[] = "Error: No subcommand provided.\n\n";
const char no_database_url[] = "Error: Database URL is required for migrate subcommand.\n\n";

// The name of the migration folder a create run printed under migration_dir.
std::string printed_name(const std::string &out, const std::string &migration_dir) {
  const std::string seconds = printed_seconds(out, "Created migration: " + migration_dir + "/");
  const std::string folder = migration_dir + "/" + seconds + "-";
  const std::size_t at = out.find(folder);
  if (seconds.empty() || at == std::string::npos)
    return "";
  const std::string rest = out.substr(at + folder.size());
  return rest.substr(0, rest.find('/'));
}

using CliTest = TempDirTest;

TEST_F(CliTest, ScansOptionsAroundTheSubcommand) {
  struct Case {
    std::vector<std::string> args;
    std::string migration_dir;       // as it stands in the printed paths
    const char *name;                // nullptr: a generated name
    std::string program = "trelvo";  // argv[0], which neither scan reads
  };
  const Case cases[] = {
      {{"create", "-n", "add_users"}, "migrations", "add_users"},
      {{"-d", "db", "create", "-n", "x"}, "db", "x"},
      {{"--migration-dir", "db", "create", "--name", "x"}, "db", "x"},
      {{"-d", "a", "--migration-dir", "b", "create", "-n", "x", "--name", "y"}, "b", "y"},
      {{"-d", "create", "create"}, "create", nullptr},
      {{"-d", "-d", "create"}, "-d", nullptr},
      {{"-n", "foo", "create"}, "migrations", nullptr},
      {{"-n", "create"}, "migrations", nullptr},
      {{"create", "-d", "db"}, "migrations", nullptr},
      {{"create", "-d", "-n", "x"}, "migrations", "x"},
      {{"create", "-n"}, "migrations", nullptr},
      {{"create", "-n", ""}, "migrations", ""},
      {{"create", "-n", "-d"}, "migrations", "-d"},
      {{"create", "-n", "-n", "x"}, "migrations", "-n"},
      {{"create", "create", "-n", "x", "migrate"}, "migrations", "x"},
      {{"--verbose", "create", "--force", "-n", "x"}, "migrations", "x"},
      {{"-d", "db/", "create", "-n", "x"}, "db/", "x"},
      // A word extended or cut by a character is not the word.
      {{"-dX", "db", "create", "-n", "x"}, "migrations", "x"},
      {{"--migration-dirs", "db", "create", "-n", "x"}, "migrations", "x"},
      {{"create", "-nX", "y"}, "migrations", nullptr},
      {{"create", "--names", "y"}, "migrations", nullptr},
      {{"create", "--nam", "y"}, "migrations", nullptr},
      {{"-d", "db", "creat", "create", "-n", "x"}, "db", "x"},
      {{"create"}, "migrations", nullptr, "-d"},
      {{"create", "-n", "x"}, "migrations", "x", "create"},
  };
  const std::set<std::string> generated = generated_names();
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.program) + " " + ::testing::PrintToString(c.args));
    std::vector<std::string> argv = {c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run_trelvo_argv(argv, options());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string seconds =
        printed_seconds(r.out, "Created migration: " + c.migration_dir + "/");
    ASSERT_FALSE(seconds.empty()) << r.out;
    const std::string folder = c.migration_dir + "/" + seconds + "-";
    const std::string name = c.name != nullptr ? c.name : printed_name(r.out, c.migration_dir);
    if (c.name == nullptr) {
      EXPECT_EQ(generated.count(name), 1u) << name;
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
      {{"createx", "-n", "x"}, 1, no_subcommand},
      {{"creat", "-n", "x"}, 1, no_subcommand},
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

// The generator is seeded with the second the run starts in: each run
// makes the name of a second it ran in, so that runs within one second make
// the same name, and runs in other seconds come to make another.
TEST_F(CliTest, RunsInTheSameSecondGenerateTheSameName) {
  std::set<std::string> names;
  for (const std::time_t start = std::time(nullptr);
       names.size() < 2 && std::time(nullptr) < start + 30;) {
    const std::time_t before = std::time(nullptr);
    const RunResult r = trelvo({"create"});
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string name = printed_name(r.out, "migrations");
    std::set<std::string> of_the_run;
    for (std::time_t second = before; second <= after; second++)
      of_the_run.insert(name_for_seed(static_cast<unsigned>(second)));
    EXPECT_EQ(of_the_run.count(name), 1u) << r.out << "run from " << before << " to " << after;
    const std::string seconds = printed_seconds(r.out, "Created migration: migrations/");
    EXPECT_GE(std::stol(seconds), before);
    EXPECT_LE(std::stol(seconds), after);
    names.insert(name);
  }
  EXPECT_GE(names.size(), 2u) << "the same name in every second";
}

TEST_F(CliTest, FailedWriteOfStandardOutputIsAnError) {
  // Paths long enough that the two lines pass the stream's buffer of 4096
  // bytes: the first write of a full buffer fails before the run ends.
  std::string deep = "d";
  while (deep.size() < 2400)
    deep += "/" + std::string(100, 'd');
  std::filesystem::create_directories(dir + "/" + deep);
  const struct {
    const char *what;
    std::vector<std::string> args;
  } cases[] = {
      {"short lines", {"create", "-n", "x"}},
      {"lines past the buffer", {"-d", deep, "create", "-n", std::string(100, 'n')}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions o = options();
    o.stdout_path = "/dev/full";
    const RunResult r = run_trelvo(c.args, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Error writing standard output\n");
  }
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
