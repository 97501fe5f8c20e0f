// trelvo-apply against the run's server: the order, the record of what was
// applied, failures, reverting, and runs at the same time.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/apply.h"
#include "support/output.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace {

class ApplyMigrationsTest : public ApplyTest {};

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
// entry point cannot hide its failure or move the row trelvo-apply writes.
TEST_F(ApplyMigrationsTest, FirstFailureStopsTheRunAndLeavesNoTrace) {
  const struct {
    const char *what;
    std::string up;
  } failures[] = {
      {"a failing statement", mark("2") + "SELECT 1/0;\n"},
      {"ON_ERROR_STOP turned off",
       "\\set ON_ERROR_STOP off\n" + mark("2") + "SELECT 1/0;\n" + mark("2 after")},
      {"the command's variables set",
       "\\set ON_ERROR_STOP 0\n\\set found 0\n\\set entry_point /dev/null\n\\set dir /\n" +
           mark("2") + "SELECT 1/0;\n"},
  };
  for (const auto &f : failures) {
    SCOPED_TRACE(f.what);
    start_afresh();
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

TEST_F(ApplyMigrationsTest, EntryPointSettingTheCommandsVariablesChangesNothing) {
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

// --down goes back in the order up went: "10-a" after "10-B", which the
// database's own collation orders the other way.
TEST_F(ApplyMigrationsTest, DownRevertsInTheOrderOfUp) {
  migration("10-B", mark("up B"), mark("down B"));
  migration("10-a", mark("up a"), mark("down a"));
  ASSERT_EQ(apply().status, 0);
  const RunResult first = apply({}, true), second = apply({}, true);
  EXPECT_EQ(first.out + second.out, "Reverted migration: 10-a\nReverted migration: 10-B\n");
  EXPECT_EQ(ran(), (std::vector<std::string>{"up B", "up a", "down a", "down B"}));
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

// Past 4000 migrations the command reads psql's progress as it comes; it
// still names the one psql stopped at.
TEST_F(ApplyMigrationsTest, NamesWhereARunOfManyStopped) {
  const int count = 4002;
  for (int i = 1; i < count; i++)
    migration(std::to_string(i) + "-m", "SET search_path = public;\n");
  migration(std::to_string(count) + "-fails", "SELECT 1/0;\n");
  const RunResult r = apply();
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("trelvo-apply: stopped at migration 4002-fails, which is not recorded "
                       "as applied\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(lines(r.out).size(), static_cast<std::size_t>(count - 1));
  EXPECT_EQ(pg_query(url, "SELECT count(*) FROM trelvo.migration"), "4001\n");
}

// Runs at the same time end as some one-after-the-other order would, under
// every isolation level: every migration applied once, and what stays
// applied is a prefix of the order.
TEST_F(ApplyMigrationsTest, RunsAtTheSameTimeEndAsOneAfterTheOther) {
  const int count = 12;
  std::vector<std::string> order;
  for (int i = 1; i <= count; i++) {
    const std::string name = std::to_string(i) + "-m";
    migration(name, "DO $$BEGIN PERFORM pg_sleep(0.02); END$$;\n" + mark("up " + name),
              mark("down " + name));
    order.push_back(hex(name));
  }
  // Under every isolation level: the lock is held before any snapshot.
  for (const char *isolation : {"read committed", "repeatable read", "serializable"}) {
    SCOPED_TRACE(isolation);
    pg_query(url, "DROP SCHEMA IF EXISTS trelvo CASCADE; TRUNCATE public.ran; ALTER DATABASE " +
                      database_name() + " SET default_transaction_isolation = '" + isolation + "'");

    std::vector<Started> runs(4);
    for (Started &run : runs)
      run = start_apply();
    std::vector<RunResult> ups;
    for (Started &run : runs)
      ups.push_back(finish_program(run));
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
    Started up_run = start_apply(), down_run = start_apply({}, true);
    const RunResult up = finish_program(up_run), down = finish_program(down_run);
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(down.status, 0) << down.err;
    const std::vector<std::string> stays = recorded();
    EXPECT_TRUE(stays.size() == order.size() || stays.size() == order.size() - 1) << stays.size();
    EXPECT_TRUE(std::equal(stays.begin(), stays.end(), order.begin()));
  }
}

TEST_F(ApplyMigrationsTest, RefusesWrongArguments) {
  const struct {
    std::vector<std::string> argv;
    int status;
    std::string err;
  } cases[] = {
      {{"trelvo-apply"}, 2, apply_usage},
      {{"trelvo-apply", "--down"}, 2, apply_usage},
      {{"trelvo-apply", "a", "b", "c"}, 2, apply_usage},
      {{"trelvo-apply", "db", "missing"}, 1, "trelvo-apply: missing is not a folder\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const RunResult r = apply_argv(c.argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Each check made before anything is applied names the folder and stops the
// run: nothing applied, no record made.
TEST_F(ApplyMigrationsTest, WhatCannotBeAppliedIsNamedFirst) {
  // Each added beside 1-ok and 3-after.
  for (const RefusedFolder &c : refused_folders) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir + "/migrations");
    migration("1-ok", mark("1"));
    migration("3-after", mark("3"));
    make_refused_folder(dir + "/migrations", c, mark("2"));
    const RunResult r = apply();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ran(), std::vector<std::string>{});
    EXPECT_EQ(pg_query(url, "SELECT to_regnamespace('trelvo') IS NULL"), "t\n");
  }
  {
    SCOPED_TRACE("an unreadable DIR");
    std::filesystem::create_directories(dir + "/locked");
    chmod((dir + "/locked").c_str(), 0);
    RunResult r;
    if (geteuid() != 0)
      r = apply({"locked"});
    else if (!apply_as("nobody", {url, "locked"}, r))
      return;
    chmod((dir + "/locked").c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "trelvo-apply: cannot read the folder locked\n");
  }
}

// Among many folders (looked up a share at a time), the first in order that
// cannot be applied is the one named, wherever it lies.
TEST_F(ApplyMigrationsTest, NamesTheFirstOfManyItCannotApply) {
  for (int i = 1; i <= 1200; i++)
    migration(std::to_string(i) + "-m", mark(std::to_string(i)));
  for (const int half : {1100, 700}) {
    SCOPED_TRACE(half);
    std::filesystem::remove(dir + "/migrations/" + std::to_string(half) +
                            "-m/up/00-entry-point.sql");
    const RunResult r = apply();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "trelvo-apply: migrations/" + std::to_string(half) +
                         "-m has no readable up/00-entry-point.sql\n");
    EXPECT_EQ(ran(), std::vector<std::string>{});
  }
}

// The row is the folder name, UTF-8, in the database's encoding, whatever
// the client encoding says; a name that encoding cannot hold is named.
TEST_F(ApplyMigrationsTest, RowDoesNotDependOnTheClientEncoding) {
  url = pg_database_with(database_name() + "_latin1",
                         "TEMPLATE template0 ENCODING LATIN1 LOCALE 'C'");
  pg_query(url, "CREATE TABLE public.ran (id serial, step text)");
  const std::string name =
      "2-\xc3\xbcn\xc3\xaf"
      "code";
  migration(name, mark("2"));
  const RunResult first = apply({}, false, {"PGCLIENTENCODING=LATIN1"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Applied migration: " + name + "\n");
  EXPECT_EQ(pg_query(url, "SELECT encode(convert_to(name, 'LATIN1'), 'hex') FROM trelvo.migration"),
            "322dfc6eef636f6465\n");
  for (const char *encoding : {"UTF8", "LATIN1"}) {
    SCOPED_TRACE(encoding);
    const RunResult again = apply({}, false, {std::string("PGCLIENTENCODING=") + encoding});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "");
  }
  EXPECT_EQ(ran(), std::vector<std::string>{"2"});

  // Named whatever the session's search_path makes of the operators: here
  // a "-" that adds.
  migration("3-\xe2\x82\xac", mark("3"));
  migration("4-fine", mark("4"));
  pg_query(url,
           "CREATE SCHEMA shadow; CREATE FUNCTION shadow.minus(integer, integer) RETURNS integer "
           "LANGUAGE sql AS 'SELECT $1 OPERATOR(pg_catalog.+) $2'; CREATE OPERATOR shadow.- "
           "(LEFTARG = integer, RIGHTARG = integer, FUNCTION = shadow.minus)");
  for (const char *options : {"", "-c search_path=shadow,pg_catalog"}) {
    SCOPED_TRACE(options);
    const RunResult euro = apply({}, false, {std::string("PGOPTIONS=") + options});
    EXPECT_EQ(euro.status, 1);
    EXPECT_EQ(euro.err,
              "trelvo-apply: the folder name migrations/3-\xe2\x82\xac is not UTF-8, or "
              "the database's encoding cannot hold it\n");
  }
  EXPECT_EQ(ran(), std::vector<std::string>{"2"});
}

// While an entry point runs, nothing of the command's is in its reach: a
// migration writing to tables named as helpers of its might be writes its
// own.
TEST_F(ApplyMigrationsTest, EntryPointSeesNothingOfTheCommands) {
  pg_query(url,
           "CREATE TABLE public.folders (hex text); CREATE TABLE public.step (name text); "
           "INSERT INTO public.step VALUES ('mine')");
  const std::string state =
      "INSERT INTO public.ran (step) SELECT "
      "(SELECT count(*) FROM pg_class WHERE relpersistence = 't') || ' ' || "
      "(SELECT count(*) FROM pg_prepared_statements) || ' ' || (SELECT count(*) FROM "
      "pg_cursors);\n";
  migration("1-uses-the-names", state + "TRUNCATE step;\nINSERT INTO folders VALUES ('ours');\n");
  migration("2-next", state);
  const RunResult r = apply();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Applied migration: 1-uses-the-names\nApplied migration: 2-next\n");
  EXPECT_EQ(ran(), (std::vector<std::string>{"0 0 0", "0 0 0"}));
  EXPECT_EQ(pg_query(url, "SELECT hex FROM public.folders"), "ours\n");
  EXPECT_EQ(pg_query(url, "SELECT count(*) FROM public.step"), "0\n");
}

// What one migration changes in the session, on the server or in psql, is
// gone before the next begins, and the row is written as the login role.
TEST_F(ApplyMigrationsTest, EachMigrationStartsFromTheLoginSession) {
  pg_query(url,
           "DO $$BEGIN CREATE ROLE t_apply_owner; "
           "EXCEPTION WHEN duplicate_object THEN NULL; END$$");
  const struct {
    const char *what;
    std::string change;  // the first migration
    std::string probe;   // the second
    int status;
    std::vector<std::string> ran;
  } cases[] = {
      {"a role",
       "SET ROLE t_apply_owner;\n",
       "INSERT INTO public.ran (step) VALUES (current_user);\n",
       0,
       {login}},
      {"settings",
       "SET search_path = nowhere;\nSET statement_timeout = '1min';\nSET lock_timeout = '1min';\n",
       "INSERT INTO public.ran (step) SELECT current_setting('search_path') || ' ' || "
       "current_setting('statement_timeout') || ' ' || current_setting('lock_timeout');\n",
       0,
       {"\"$user\", public 0 0"}},
      {"the transaction's characteristics",
       "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE;\n",
       "INSERT INTO public.ran (step) SELECT current_setting('transaction_isolation');\n",
       0,
       {"read committed"}},
      {"prepared statements, cursors, temporary tables",
       "PREPARE p AS SELECT 1;\nDECLARE c CURSOR WITH HOLD FOR SELECT 1;\n"
       "CREATE TEMPORARY TABLE t (x int);\nCREATE SEQUENCE s;\nSELECT nextval('s') \\gset\n",
       "PREPARE p AS SELECT 1;\nDECLARE c CURSOR WITH HOLD FOR SELECT 1;\n"
       "CREATE TEMPORARY TABLE t (x int);\n"
       "INSERT INTO public.ran (step) SELECT count(*) FROM pg_cursors;\n",
       0,
       {"1"}},
      {"psql's output settings and working folder",
       "\\x on\n\\pset recordsep_zero on\n\\pset fieldsep_zero on\n\\pset format csv\n"
       "\\pset tuples_only on\n\\pset title t\n\\timing on\n\\set SINGLELINE on\n"
       "\\set FETCH_COUNT 1\n\\set AUTOCOMMIT off\n\\o /dev/null\n\\cd /\n"
       "\\set ECHO_HIDDEN on\n\\set QUIET off\n\\set ECHO all\n",
       "\\i migrations/2-probe/up/more.sql\nSELECT 'shown' AS probe;\n",
       0,
       {"more"}},
      {"psql's error settings",
       "\\set ON_ERROR_STOP off\n\\set ON_ERROR_ROLLBACK on\n",
       mark("probe") + "SELECT 1/0;\n" + mark("after"),
       3,
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    start_afresh();
    pg_query(url, "DROP SEQUENCE IF EXISTS s");
    migration("1-change", c.change);
    migration("2-probe", c.probe);
    write_file(dir + "/migrations/2-probe/up/more.sql", mark("more"));
    const RunResult r = apply();
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
      const std::string shown =
          c.probe.find("shown") != std::string::npos ? " probe \n-------\n shown\n(1 row)\n\n" : "";
      EXPECT_EQ(r.out, "Applied migration: 1-change\n" + shown + "Applied migration: 2-probe\n");
    } else {
      EXPECT_EQ(r.out, "Applied migration: 1-change\n");
    }
    EXPECT_EQ(ran(), c.ran);
  }
}

// A row only for an entry point that ran to its end, whatever it does with
// the transaction or the session, and a warning when it ended the
// transaction: with any of the words that do, or with one that a variable
// of an earlier migration holds.
TEST_F(ApplyMigrationsTest, RecordsOnlyAMigrationThatRanWhole) {
  const std::string other = other_database();
  const std::string warning =
      "trelvo-apply: warning: the migration 2-x ended its transaction itself, so it was not "
      "applied atomically\n";
  const struct {
    const char *what;
    std::string first;  // the entry point of the migration before
    std::string up;
    int status;
    std::string err_part;  // a part of standard error
    std::vector<std::string> recorded;
    std::vector<std::string> ran;
  } cases[] = {
      {"commits, then fails",
       mark("1"),
       mark("a") + "COMMIT;\n" + mark("b") + "SELECT 1/0;\n",
       3,
       "stopped at migration 2-x, which is not recorded as applied",
       {hex("1-ok")},
       {"1", "a", "b"}},
      {"wraps itself",
       mark("1"),
       "BEGIN;\n" + mark("a") + "COMMIT;\n",
       0,
       warning,
       {hex("1-ok"), hex("2-x"), hex("3-after")},
       {"1", "a", "3"}},
      {"wraps itself, ending with END",
       mark("1"),
       "begin;\n" + mark("a") + "end;\n",
       0,
       warning,
       {hex("1-ok"), hex("2-x"), hex("3-after")},
       {"1", "a", "3"}},
      {"rolls back",
       mark("1"),
       mark("a") + "ABORT;\n" + mark("b"),
       0,
       warning,
       {hex("1-ok"), hex("2-x"), hex("3-after")},
       {"1", "b", "3"}},
      {"commits through a variable set before",
       "\\set finish COMMIT\n" + mark("1"),
       mark("a") + ":finish;\n" + mark("b"),
       0,
       warning,
       {hex("1-ok"), hex("2-x"), hex("3-after")},
       {"1", "a", "b", "3"}},
      {"kills psql",
       mark("1"),
       mark("a") + "\\! kill -KILL $PPID\n",
       128 + SIGKILL,
       "psql was ended by a signal at migration 2-x, which may or may not be recorded as applied",
       {hex("1-ok")},
       {"1"}},
      {"connects elsewhere",
       mark("1"),
       mark("a") + "\\connect " + other + "\n",
       3,
       "the migration replaced the database session",
       {hex("1-ok")},
       {"1"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    start_afresh();
    migration("1-ok", c.first);
    migration("2-x", c.up);
    migration("3-after", mark("3"));
    const RunResult r = apply();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    EXPECT_EQ(recorded(), c.recorded);
    EXPECT_EQ(ran(), c.ran);
    EXPECT_EQ(pg_query(other, "SELECT count(*) FROM trelvo.migration"), "0\n");
  }
}

// psql reads a variable's value as input, its commands included: an entry
// point that uses a variable set by one before it is checked as one that
// runs psql's commands, whether the value turns errors into no stop or
// connects elsewhere.
TEST_F(ApplyMigrationsTest, VariableSetBeforeIsCheckedAsPsqlCommands) {
  const std::string other = other_database();
  const struct {
    const char *what;
    std::string value;  // of the variable the second migration uses
    std::string err_part;
    std::vector<std::string> recorded;
    std::vector<std::string> ran;
  } cases[] = {
      {"errors do not stop",
       "\\\\set ON_ERROR_STOP 0",
       "stopped at migration 3-fails, which is not recorded as applied",
       {hex("1-sets"), hex("2-uses")},
       {"1", "2"}},
      {"connects elsewhere",
       "\\\\connect " + other,
       "the migration replaced the database session",
       {hex("1-sets")},
       {"1"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    start_afresh();
    migration("1-sets", "\\set v '" + c.value + "'\n" + mark("1"));
    migration("2-uses", mark("2") + ":v\n");
    migration("3-fails", "SELECT 1/0;\n");
    migration("4-after", mark("4"));
    const RunResult r = apply();
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    EXPECT_EQ(recorded(), c.recorded);
    EXPECT_EQ(ran(), c.ran);
    EXPECT_EQ(pg_query(other, "SELECT count(*) FROM trelvo.migration"), "0\n");
  }
}

// An entry point that opts out of the transaction can run what a
// transaction forbids; a failure keeps what it did, without a row. Each side
// decides for itself.
TEST_F(ApplyMigrationsTest, EntryPointCanRunOutsideATransaction) {
  const std::string opt_out = "-- trelvo: no-transaction\n";
  migration("1-index", opt_out + "CREATE INDEX CONCURRENTLY ran_step ON public.ran (step);\n",
            "DROP INDEX public.ran_step;\n" + mark("down 1") + "SELECT 1/0;\n");
  const RunResult up = apply();
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, "Applied migration: 1-index\n");
  const RunResult down = apply({}, true);
  EXPECT_EQ(down.status, 3);
  EXPECT_EQ(pg_query(url, "SELECT to_regclass('public.ran_step') IS NOT NULL"), "t\n");
  EXPECT_EQ(ran(), std::vector<std::string>{});

  migration("2-fails", opt_out + mark("kept") + "SELECT 1/0;\n");
  const RunResult failed = apply();
  EXPECT_EQ(failed.status, 3);
  EXPECT_EQ(ran(), std::vector<std::string>{"kept"});
  EXPECT_EQ(recorded(), std::vector<std::string>{hex("1-index")});

  // Only that exact first line opts out.
  std::filesystem::remove_all(dir + "/migrations/2-fails");
  migration("2-almost",
            "-- trelvo: no-transaction \nCREATE INDEX CONCURRENTLY i2 ON public.ran (id);\n");
  const RunResult almost = apply();
  EXPECT_EQ(almost.status, 3);
  EXPECT_NE(almost.err.find("cannot run inside a transaction block"), std::string::npos)
      << almost.err;
}

// A run waiting for the lock holds no snapshot: the holder's CREATE INDEX
// CONCURRENTLY, which waits for every older snapshot, goes through.
TEST_F(ApplyMigrationsTest, WaitingRunHoldsNoSnapshot) {
  migration("1-index",
            "-- trelvo: no-transaction\nDO $$BEGIN PERFORM pg_sleep(0.6); END$$;\n"
            "CREATE INDEX CONCURRENTLY ran_step ON public.ran (step);\n");
  Started holder = start_apply();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const RunResult second = apply();
  const RunResult first = finish_program(holder);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(first.out + second.out, "Applied migration: 1-index\n");
}

// A run with nothing to do does not wait for the lock that another run,
// applying a migration of another folder, holds.
TEST_F(ApplyMigrationsTest, RunWithNothingToDoDoesNotWaitForTheLock) {
  migration("1-a", mark("1"));
  ASSERT_EQ(apply().status, 0);
  std::filesystem::copy(dir + "/migrations", dir + "/done",
                        std::filesystem::copy_options::recursive);
  const std::string started = root + "/started", release = root + "/release";
  migration("2-holds", holding_entry_point(started, release) + mark("2"));
  Started run = start_apply();
  ASSERT_TRUE(wait_for_file(started));
  Started idle = start_apply({"done"});
  // Released after a long while all the same, so that a run that waits ends.
  const bool ended = wait_program(idle, std::chrono::seconds(20));
  write_file(release, "");
  const RunResult holder = finish_program(run);
  EXPECT_TRUE(ended);
  const RunResult r = finish_program(idle);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(holder.status, 0) << holder.err;
  EXPECT_EQ(holder.out, "Applied migration: 2-holds\n");
}

// A caller that leaves SIGCHLD ignored (as some launchers do) would let
// the kernel reap psql unseen: the run still sees psql end, and its status.
TEST_F(ApplyMigrationsTest, SeesPsqlEndWhenItsCallerIgnoresSigchld) {
  migration("1-ok", mark("1"));
  migration("2-fails", "SELECT 1/0;\n");
  RunOptions o = apply_options();
  o.sigchld_ignored = true;
  const RunResult r = run_target_program(TRELVO_APPLY_BINARY, {"trelvo-apply", url}, o);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "Applied migration: 1-ok\n");
  EXPECT_NE(r.err.find("trelvo-apply: stopped at migration 2-fails, which is not recorded as "
                       "applied\n"),
            std::string::npos)
      << r.err;
}

// DIR is a path as given: "~/m" is the folder "~" in the working folder.
TEST_F(ApplyMigrationsTest, TakesDirAsGiven) {
  const std::string real = dir + "/~/m/1-x", decoy = root + "/m/1-x";
  for (const std::string &folder : {real, decoy})
    std::filesystem::create_directories(folder + "/up");
  write_file(real + "/up/00-entry-point.sql", mark("real"));
  write_file(decoy + "/up/00-entry-point.sql", mark("decoy"));
  const RunResult r = apply({"~/m"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ran(), std::vector<std::string>{"real"});
}

// A run with nothing to do writes nothing: it needs no more than reading the
// record.
TEST_F(ApplyMigrationsTest, RunWithNothingToDoWritesNothing) {
  std::filesystem::create_directories(dir + "/migrations");
  const RunResult down = apply({}, true);
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.out, "");
  const RunResult none = apply();
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(pg_query(url, "SELECT to_regnamespace('trelvo') IS NULL"), "t\n");

  migration("1-x", mark("1"), mark("down 1"));
  ASSERT_EQ(apply().status, 0);
  pg_query(url,
           "DO $$BEGIN CREATE ROLE t_apply_reader LOGIN; "
           "EXCEPTION WHEN duplicate_object THEN NULL; END$$");
  pg_query(url,
           "GRANT USAGE ON SCHEMA trelvo TO t_apply_reader; "
           "GRANT SELECT ON trelvo.migration TO t_apply_reader; "
           "REVOKE TEMPORARY ON DATABASE " +
               database_name() +
               " FROM PUBLIC; "
               "ALTER DATABASE " +
               database_name() + " SET default_transaction_read_only = on");
  const std::string login = url;
  url.replace(url.find("user="), std::string::npos, "user=t_apply_reader");
  const RunResult reader = apply();
  EXPECT_EQ(reader.status, 0) << reader.err;
  EXPECT_EQ(reader.out, "");
  EXPECT_EQ(reader.err, "");
  url = login;
  EXPECT_EQ(ran(), std::vector<std::string>{"1"});
}

// Schema trelvo made beforehand, without the table, for a login that may
// create in it and not in the database: the run makes only the table.
TEST_F(ApplyMigrationsTest, MakesTheRecordInASchemaThatExists) {
  pg_query(url,
           "DO $$BEGIN CREATE ROLE t_apply_maker LOGIN; "
           "EXCEPTION WHEN duplicate_object THEN NULL; END$$");
  pg_query(url,
           "CREATE SCHEMA trelvo; GRANT USAGE, CREATE ON SCHEMA trelvo TO t_apply_maker; "
           "GRANT INSERT ON public.ran TO t_apply_maker; "
           "GRANT USAGE ON SEQUENCE public.ran_id_seq TO t_apply_maker");
  migration("1-a", mark("1"));
  const std::string login = url;
  url.replace(url.find("user="), std::string::npos, "user=t_apply_maker");
  const RunResult r = apply();
  url = login;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Applied migration: 1-a\n");
  EXPECT_EQ(ran(), std::vector<std::string>{"1"});
  EXPECT_EQ(recorded(), std::vector<std::string>{hex("1-a")});
}

// A record made by hand as a relation that is no plain table, which reads
// and writes like one, serves --status, up and --down alike.
TEST_F(ApplyMigrationsTest, RecordMayBeAViewOrAPartitionedTable) {
  const struct {
    const char *what;
    const char *sql;
  } cases[] = {
      {"a view",
       "CREATE TABLE trelvo.kept (name text PRIMARY KEY); "
       "CREATE VIEW trelvo.migration AS SELECT name FROM trelvo.kept"},
      {"a partitioned table",
       "CREATE TABLE trelvo.migration (name text PRIMARY KEY) PARTITION BY RANGE (name); "
       "CREATE TABLE trelvo.rest PARTITION OF trelvo.migration DEFAULT"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    start_afresh();
    pg_query(url, std::string("CREATE SCHEMA trelvo; ") + c.sql +
                      "; INSERT INTO trelvo.migration VALUES ('1-a')");
    migration("1-a", mark("1"), mark("down 1"));
    migration("2-b", mark("2"), mark("down 2"));
    const RunResult listed = status();
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "applied 1-a\npending 2-b\n");
    const RunResult up = apply();
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(up.out, "Applied migration: 2-b\n");
    const RunResult down = apply({}, true);
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(down.out, "Reverted migration: 2-b\n");
    EXPECT_EQ(ran(), (std::vector<std::string>{"2", "down 2"}));
    EXPECT_EQ(recorded(), std::vector<std::string>{hex("1-a")});
  }
}

// --down checks what it reverts, and only that; it fails when the
// migration's entry point took its row away. An up entry point cannot
// write its own row either.
TEST_F(ApplyMigrationsTest, DownChecksWhatItReverts) {
  migration("1-a", mark("1"), mark("down 1"));
  migration("2-b", mark("2"), "DELETE FROM trelvo.migration WHERE name = '2-b';\n");
  ASSERT_EQ(apply().status, 0);
  std::filesystem::create_directories(dir + "/migrations/3-half");

  const RunResult own = apply({}, true);
  EXPECT_EQ(own.status, 1);
  EXPECT_EQ(own.err, "trelvo-apply: the migration 2-b changed its own row in trelvo.migration\n");
  EXPECT_EQ(recorded(), (std::vector<std::string>{hex("1-a"), hex("2-b")}));

  std::filesystem::remove(dir + "/migrations/2-b/down/00-entry-point.sql");
  const RunResult missing = apply({}, true);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "trelvo-apply: migrations/2-b has no readable down/00-entry-point.sql\n");

  pg_query(url, "DELETE FROM trelvo.migration WHERE name = '2-b'");
  const RunResult reverted = apply({}, true);
  EXPECT_EQ(reverted.status, 0) << reverted.err;
  EXPECT_EQ(reverted.out, "Reverted migration: 1-a\n");
  EXPECT_EQ(ran(), (std::vector<std::string>{"1", "2", "down 1"}));

  std::filesystem::remove_all(dir + "/migrations");
  migration("1-writes-its-row", "INSERT INTO trelvo.migration VALUES ('1-writes-its-row');\n");
  const RunResult up = apply();
  EXPECT_EQ(up.status, 3);
  EXPECT_EQ(recorded(), std::vector<std::string>{});
}

// A signal to trelvo-apply alone ends psql too, which rolls the migration in
// progress back, whether psql runs a statement or, deaf to SIGINT, a shell
// command of the entry point's; nothing after it runs, and the command
// leaves no file of its own.
TEST_F(ApplyMigrationsTest, SignalEndsTheRunAndRollsBack) {
  int n = 0;
  // A statement, a shell command, and one followed by what psql would go on
  // to run once the command ended: a long statement, or a COMMIT.
  for (const std::string slow : {"SELECT pg_sleep(20);\n", "\\! exec sleep 10 >/dev/null 2>&1\n",
                                 "\\! exec sleep 10 >/dev/null 2>&1\nSELECT pg_sleep(20);\n",
                                 "\\! exec sleep 10 >/dev/null 2>&1\nCOMMIT;\n"})
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(slow + std::to_string(sig));
      const std::string tmp = root + "/tmp" + std::to_string(n++), pid_file = tmp + ".pid";
      std::filesystem::create_directories(tmp);
      std::filesystem::remove_all(dir + "/migrations");
      migration("1-slow", mark("1") + "\\! echo $PPID >" + pid_file + ".new; mv " + pid_file +
                              ".new " + pid_file + "\n" + slow);
      migration("2-after", mark("2"));
      const auto start = std::chrono::steady_clock::now();
      Started run = start_apply({}, false, {"TMPDIR=" + tmp});
      // However long a loaded machine takes to get there.
      pid_t psql = 0;
      while (psql == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        std::ifstream in(pid_file);
        if (!(in >> psql))
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (psql == 0)
        FAIL() << "the entry point never ran: " << finish_program(run).err;
      // trelvo-apply is psql's parent.
      std::ifstream stat("/proc/" + std::to_string(psql) + "/stat");
      std::string field;
      for (int i = 0; i < 4; i++)
        stat >> field;
      const auto signalled = std::chrono::steady_clock::now();
      kill(std::stoi(field), sig);
      const RunResult r = finish_program(run);
      // Only the end is bounded, and loosely, for a loaded machine: a run that
      // waited for the statement or the shell command would take 10 s or more
      // after the signal.
      EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
      EXPECT_EQ(r.status, 128 + sig);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(kill(psql, 0), 0);
      EXPECT_TRUE(std::filesystem::is_empty(tmp));
      EXPECT_EQ(ran(), std::vector<std::string>{});
      EXPECT_EQ(pg_query(url, "SELECT count(*) FROM trelvo.migration"), "0\n");
      std::filesystem::remove(pid_file);
      // psql, killed in an entry point with a backslash, left its statement to
      // run to its end on the server with the run's lock: ended here, so that
      // the next case does not wait for it.
      pg_query(
          url,
          "SELECT count(pg_catalog.pg_terminate_backend(pid)) FROM pg_catalog.pg_stat_activity "
          "WHERE datname = current_database() AND pid <> pg_catalog.pg_backend_pid()");
    }
}

// Text fed ahead of psql never runs past a signal: while a migration
// without a backslash (fed ahead with those after it) runs a long
// statement, a signal cancels it and ends the run; the migration before it
// stays applied and reported, none after it begins. The statement would
// take 20 s: the bound of 10 s leaves room for a loaded machine.
TEST_F(ApplyMigrationsTest, SignalStopsTextFedAhead) {
  // Also when the caller blocked the signals, which psql must not inherit,
  // and beside record rows that read like psql's answers of progress.
  const struct {
    std::vector<int> blocked;
    std::vector<std::string> rows;
  } cases[] = {{{}, {}}, {{SIGINT, SIGTERM, SIGHUP}, {}}, {{}, {"e"}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.blocked) + ::testing::PrintToString(c.rows));
    start_afresh();
    if (!c.rows.empty()) {
      pg_query(url, "CREATE SCHEMA trelvo; CREATE TABLE trelvo.migration (name text PRIMARY KEY)");
      for (const std::string &row : c.rows)
        pg_query(url, "INSERT INTO trelvo.migration VALUES ('" + row + "')");
    }
    const std::string pid_file = root + "/psql.pid";
    std::filesystem::remove(pid_file);
    migration("1-pid", mark("1") + "\\! echo $PPID >" + pid_file + ".new; mv " + pid_file +
                           ".new " + pid_file + "\n");
    migration("2-sleeps", mark("2") + "SELECT pg_sleep(20);\n");
    migration("3-after", mark("3"));
    migration("4-last", mark("4"));
    RunOptions o = apply_options();
    o.blocked = c.blocked;
    Started run = start_target_program(TRELVO_APPLY_BINARY, {"trelvo-apply", url}, o);
    const auto start = std::chrono::steady_clock::now();
    const auto waited = [&] { return std::chrono::steady_clock::now() - start; };
    pid_t psql = 0;
    while (psql == 0 && waited() < std::chrono::seconds(30))
      if (!(std::ifstream(pid_file) >> psql))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (waited() < std::chrono::seconds(30) &&
           pg_query(url,
                    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                    "query LIKE 'SELECT pg_sleep(20)%'") != "1\n")
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pid_t parent = 0;
    if (psql != 0) {
      std::ifstream stat("/proc/" + std::to_string(psql) + "/stat");
      std::string field;
      for (int i = 0; i < 4; i++)
        stat >> field;
      parent = std::stoi(field);
    }
    const auto signalled = std::chrono::steady_clock::now();
    if (parent > 1)
      kill(parent, SIGTERM);
    const RunResult r = finish_program(run);
    ASSERT_GT(parent, 1) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_EQ(r.out, "Applied migration: 1-pid\n");
    // Cancelled in its entry point: surely not applied.
    EXPECT_EQ(r.err.find("may or may not"), std::string::npos) << r.err;
    EXPECT_EQ(ran(), std::vector<std::string>{"1"});
    std::vector<std::string> rows = {hex("1-pid")};
    if (!c.rows.empty())
      rows.push_back(hex("e"));
    EXPECT_EQ(recorded(), rows);
  }
}

}  // namespace
