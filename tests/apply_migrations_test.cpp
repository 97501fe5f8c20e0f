// The example script that applies migrations, against the run's server: the
// order, the record of what was applied, failures, reverting, and runs at
// the same time.
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "support/output.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace {

const std::string script = std::string(TRELVO_SOURCE_DIR) + "/doc/examples/apply-migrations";

class ApplyMigrationsTest : public PgServerTest {
 protected:
  void SetUp() override {
    PgServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    url = pg_database(database_name());
    pg_query(url, "CREATE TABLE public.ran (id serial, step text)");
  }

  // A migration folder whose entry points are up and down.
  void migration(const std::string &name, const std::string &up,
                 const std::string &down = "") const {
    const std::string folder = dir + "/migrations/" + name;
    std::filesystem::create_directories(folder + "/up");
    std::filesystem::create_directories(folder + "/down");
    write_file(folder + "/up/00-entry-point.sql", up);
    write_file(folder + "/down/00-entry-point.sql", down);
  }

  // Runs the script in dir with the server's psql and the given arguments
  // after the URL (--down goes before it).
  RunResult apply(std::vector<std::string> args = {}, bool down = false,
                  std::vector<std::string> extra_env = {}) const {
    std::vector<std::string> argv = {"apply-migrations"};
    if (down)
      argv.emplace_back("--down");
    argv.push_back(url);
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o = options(std::move(extra_env));
    o.env[0] = "PATH=" + pg_server().bindir + ":/usr/bin:/bin";
    o.env.push_back("HOME=" + root);
    return run_program(script, argv, o);
  }

  // The recorded names in the order they would apply, in hex.
  std::vector<std::string> recorded() const {
    return lines(pg_query(url,
                          "SELECT encode(convert_to(name, 'UTF8'), 'hex') FROM trelvo.migration "
                          "ORDER BY substring(name, '^[0-9]+')::numeric, name COLLATE \"C\""));
  }
  std::vector<std::string> ran() const {
    return lines(pg_query(url, "SELECT step FROM public.ran ORDER BY id"));
  }

  std::string url;
};

// Marks in public.ran that step ran.
std::string mark(const std::string &step) {
  return "INSERT INTO public.ran (step) VALUES ('" + step + "');\n";
}

TEST_F(ApplyMigrationsTest, AppliesPendingMigrationsInOrderOnce) {
  // In the order they must apply: by the seconds as a number, then by the
  // whole name byte for byte (so "10-B" before "10-a", whatever the locale).
  const std::string names[] = {
      "9-z",
      "010-x",
      "10-B",
      "10-a",
      "10-it's \"quoted\" \\ $(touch pwned) `touch pwned` ; --",
      "10-new\nline",
      "10-with space",
      "10-\xc3\xbcnic\xc3\xb6"
      "de",
      "99999999999999999999-far",
  };
  std::vector<std::string> expected_hex, expected_ran;
  std::string expected_out;
  for (std::size_t i = std::size(names); i-- > 0;)
    migration(names[i], mark(std::to_string(i)));
  for (std::size_t i = 0; i < std::size(names); i++) {
    expected_hex.push_back(hex(names[i]));
    expected_ran.push_back(std::to_string(i));
    expected_out += "Applied migration: " + names[i] + "\n";
  }
  // Not migrations: no seconds, seconds without a name, a plain file.
  migration("notes", mark("notes"));
  migration("11", mark("11"));
  write_file(dir + "/migrations/12-file", "");

  const RunResult first = apply();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, expected_out);
  EXPECT_EQ(recorded(), expected_hex);
  EXPECT_EQ(ran(), expected_ran);
  EXPECT_FALSE(std::filesystem::exists(dir + "/pwned"));

  // Nothing left to do: nothing printed, nothing run again.
  const RunResult second = apply();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(ran(), expected_ran);
}

TEST_F(ApplyMigrationsTest, EntryPointIncludesFilesBesideItAndIgnoresStartUpFiles) {
  migration("1-split", "\\ir 01-more.sql\n" + mark("split"));
  write_file(dir + "/migrations/1-split/up/01-more.sql", mark("beside"));
  write_file(root + "/.psqlrc", "\\set AUTOCOMMIT off\n");
  write_file(root + "/rc", "\\set AUTOCOMMIT off\n");
  const RunResult r = apply({}, false, {"PSQLRC=" + root + "/rc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Applied migration: 1-split\n");
  // Read by another session: committed.
  EXPECT_EQ(ran(), (std::vector<std::string>{"beside", "split"}));
  EXPECT_EQ(recorded(), std::vector<std::string>{hex("1-split")});
}

// The first failure stops the run with psql's error and status; the failed
// migration leaves no change and no row, those before it stay applied. An
// entry point cannot hide its failure or move the row the script writes.
TEST_F(ApplyMigrationsTest, FirstFailureStopsTheRunAndLeavesNoTrace) {
  const struct {
    const char *what;
    std::string up;
  } failures[] = {
      {"a failing statement", mark("2") + "SELECT 1/0;\n"},
      {"ON_ERROR_STOP turned off",
       "\\set ON_ERROR_STOP off\n" + mark("2") + "SELECT 1/0;\n" + mark("2 after")},
      {"the script's variables set",
       "\\set ON_ERROR_STOP 0\n\\set found 0\n\\set entry_point /dev/null\n\\set dir /\n" +
           mark("2") + "SELECT 1/0;\n"},
  };
  for (const auto &f : failures) {
    SCOPED_TRACE(f.what);
    std::filesystem::remove_all(dir + "/migrations");
    pg_query(url, "DROP SCHEMA IF EXISTS trelvo CASCADE; TRUNCATE public.ran");
    migration("1-ok", mark("1"));
    migration("2-fails", f.up);
    migration("3-after", mark("3"));
    const RunResult r = apply();
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("division by zero"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "Applied migration: 1-ok\n");
    EXPECT_EQ(recorded(), std::vector<std::string>{hex("1-ok")});
    EXPECT_EQ(ran(), std::vector<std::string>{"1"});
  }
}

TEST_F(ApplyMigrationsTest, EntryPointSettingTheScriptsVariablesChangesNothing) {
  migration("1-sets",
            "\\set dir /nonexistent\n\\set found 0\n\\set entry_point /dev/null\n"
            "\\set ON_ERROR_STOP 0\n\\pset format aligned\n\\pset tuples_only off\n"
            "\\o /dev/null\n" +
                mark("1"));
  migration("2-next", mark("2"));
  const RunResult r = apply();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Applied migration: 1-sets\nApplied migration: 2-next\n");
  EXPECT_EQ(recorded(), (std::vector<std::string>{hex("1-sets"), hex("2-next")}));
  EXPECT_EQ(ran(), (std::vector<std::string>{"1", "2"}));
}

TEST_F(ApplyMigrationsTest, DownRevertsTheNewestAppliedOne) {
  migration("9-old", mark("up 9"), mark("down 9"));
  migration("10-new", mark("up 10"), mark("down 10"));
  migration("11-fails", mark("up 11"), mark("down 11") + "SELECT 1/0;\n");
  // With nothing applied yet, there is nothing to revert.
  const RunResult none = apply({}, true);
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "");
  ASSERT_EQ(apply().status, 0);

  const RunResult failed = apply({}, true);
  EXPECT_EQ(failed.status, 3);
  EXPECT_NE(failed.err.find("division by zero"), std::string::npos) << failed.err;
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(recorded().size(), 3u);

  std::filesystem::remove_all(dir + "/migrations/11-fails");
  pg_query(url, "DELETE FROM trelvo.migration WHERE name = '11-fails'");
  const RunResult reverted = apply({"migrations"}, true);
  EXPECT_EQ(reverted.status, 0) << reverted.err;
  EXPECT_EQ(reverted.out, "Reverted migration: 10-new\n");
  EXPECT_EQ(recorded(), std::vector<std::string>{hex("9-old")});
  EXPECT_EQ(ran(), (std::vector<std::string>{"up 9", "up 10", "up 11", "down 10"}));
}

// The names travel as data: more than one argument can hold.
TEST_F(ApplyMigrationsTest, ReadsMoreFolderNamesThanOneArgumentHolds) {
  const std::string long_name(200, 'n');
  std::string applied = "INSERT INTO trelvo.migration (name) VALUES ";
  for (int i = 1; i <= 400; i++) {
    const std::string name = std::to_string(i) + "-" + long_name;
    migration(name, mark(std::to_string(i)));
    if (i < 400)
      applied += std::string(i > 1 ? "," : "") + "('" + name + "')";
  }
  pg_query(url, "CREATE SCHEMA trelvo; CREATE TABLE trelvo.migration (name text PRIMARY KEY); " +
                    applied);
  const RunResult r = apply();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Applied migration: 400-" + long_name + "\n");
  EXPECT_EQ(ran(), std::vector<std::string>{"400"});
}

// Runs at the same time end as some one-after-the-other order would: every
// migration applied once, and what stays applied is a prefix of the order.
TEST_F(ApplyMigrationsTest, RunsAtTheSameTimeEndAsOneAfterTheOther) {
  const int count = 12;
  std::vector<std::string> order;
  for (int i = 1; i <= count; i++) {
    const std::string name = std::to_string(i) + "-m";
    migration(name, "DO $$BEGIN PERFORM pg_sleep(0.02); END$$;\n" + mark("up " + name),
              mark("down " + name));
    order.push_back(hex(name));
  }

  std::vector<RunResult> ups(4);
  {
    std::vector<std::thread> runs;
    for (RunResult &r : ups)
      runs.emplace_back([&] { r = apply(); });
    for (std::thread &t : runs)
      t.join();
  }
  std::multiset<std::string> printed;
  for (const RunResult &r : ups) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string &line : lines(r.out))
      printed.insert(line);
  }
  EXPECT_EQ(printed.size(), static_cast<std::size_t>(count));
  EXPECT_EQ(std::set<std::string>(printed.begin(), printed.end()).size(), printed.size());
  EXPECT_EQ(recorded(), order);
  EXPECT_EQ(ran().size(), static_cast<std::size_t>(count));

  // Half reverted, then an up beside a down: the down reverts one, which
  // the up applies again if it comes after; never a hole in the order.
  for (int i = 0; i < count / 2; i++)
    ASSERT_EQ(apply({}, true).status, 0);
  RunResult up, down;
  {
    std::thread up_run([&] { up = apply(); });
    std::thread down_run([&] { down = apply({}, true); });
    up_run.join();
    down_run.join();
  }
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(down.status, 0) << down.err;
  const std::vector<std::string> stays = recorded();
  EXPECT_TRUE(stays.size() == order.size() || stays.size() == order.size() - 1) << stays.size();
  EXPECT_TRUE(std::equal(stays.begin(), stays.end(), order.begin()));
}

TEST_F(ApplyMigrationsTest, RefusesWrongArguments) {
  const struct {
    std::vector<std::string> argv;
    int status;
    std::string err;
  } cases[] = {
      {{"apply-migrations"}, 2, "usage: apply-migrations [--down] DB_URL [DIR]\n"},
      {{"apply-migrations", "--down"}, 2, "usage: apply-migrations [--down] DB_URL [DIR]\n"},
      {{"apply-migrations", "a", "b", "c"}, 2, "usage: apply-migrations [--down] DB_URL [DIR]\n"},
      {{"apply-migrations", "db", "missing"}, 1, "apply-migrations: missing is not a folder\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const RunResult r = run_program(script, c.argv, options());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ExampleScriptTest, IsCleanUnderShellcheck) {
  const std::string checker = system_program("shellcheck");
  if (!have("shellcheck", !checker.empty()))
    return;
  RunOptions o;
  o.env = {"PATH=/usr/bin:/bin"};
  const RunResult r = run_program(checker, {"shellcheck", "--shell=sh", script}, o);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(access(script.c_str(), X_OK), 0);
}

}  // namespace
