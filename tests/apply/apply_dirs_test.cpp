// The folders trelvo-apply reads, against the run's server: what is listed
// is what runs, from any working folder; which names are migrations, and
// their order; folders and entry points it cannot use.
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>

#include "support/apply.h"
#include "support/output.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace {

class ApplyFolderTest : public ApplyTest {};

// From a working folder reached through a symbolic link, DIR "../m" is the
// folder beside the physical working folder, and the entry points run are
// those listed there, not those of the folder beside the link.
TEST_F(ApplyFolderTest, WhatIsListedIsWhatRuns) {
  std::filesystem::create_directories(root + "/real/work");
  std::filesystem::create_directory_symlink("real/work", root + "/link");
  for (const std::string tree : {"real", "."}) {
    const std::string folder = root + "/" + tree + "/m/1-x/up";
    std::filesystem::create_directories(folder);
    write_file(folder + "/00-entry-point.sql", "\\ir more.sql\n" + mark(tree + " 1"));
    write_file(folder + "/more.sql", mark(tree + " more"));
  }
  std::filesystem::create_directories(root + "/m/2-only-beside-the-link/up");
  write_file(root + "/m/2-only-beside-the-link/up/00-entry-point.sql", mark("beside the link"));

  RunOptions o = apply_options({"PWD=" + root + "/link"});
  o.cwd = root + "/link";
  const RunResult listed =
      run_target_program(TRELVO_APPLY_BINARY, {"trelvo-apply", "--status", url, "../m"}, o);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "pending 1-x\n");
  const RunResult r = run_target_program(TRELVO_APPLY_BINARY, {"trelvo-apply", url, "../m"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Applied migration: 1-x\n");
  EXPECT_EQ(ran(), (std::vector<std::string>{"real more", "real 1"}));
  EXPECT_EQ(recorded(), std::vector<std::string>{hex("1-x")});
}

// The working folder's path reaches psql as data, whatever bytes it holds:
// an entry point included from it, psql's folder restored after a \cd, a
// file included relative to it.
TEST_F(ApplyFolderTest, RunsFromAWorkingFolderOfAnyName) {
  const std::string names[] = {
      "it's",
      "\"double\" and \\back\\slash",
      "new\nline",
      "colon :x :'y' :\"z\"",
      "$HOME `true` $(true) ; | &",
      "percent %s %n",
      "\xc3\xbcnic\xc3\xb6"
      "de and space",
  };
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    pg_query(url, "DROP SCHEMA IF EXISTS trelvo CASCADE; TRUNCATE public.ran");
    dir = root + "/" + name;
    std::filesystem::create_directories(dir);
    migration("1-cd", "\\cd /\n\\ir more.sql\n" + mark("1"));
    write_file(dir + "/migrations/1-cd/up/more.sql", mark("more 1"));
    migration("2-relative", "\\i migrations/2-relative/up/more.sql\n");
    write_file(dir + "/migrations/2-relative/up/more.sql", mark("more 2"));
    const RunResult r = apply();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Applied migration: 1-cd\nApplied migration: 2-relative\n");
    EXPECT_EQ(ran(), (std::vector<std::string>{"more 1", "1", "more 2"}));
  }
}

// "<seconds>-", the folder an empty name gives, is a migration; folders
// whose seconds are followed by anything but "-", or by nothing, are not,
// and break no run. Migrations pending beside an existing record still
// apply in the order of their seconds as a number.
TEST_F(ApplyFolderTest, NamesAndOrderBesideAnExistingRecord) {
  migration("1-a", mark("1"), mark("down 1"));
  ASSERT_EQ(apply().status, 0);
  migration("10-c", mark("10"), mark("down 10"));
  migration("9-b", mark("9"), mark("down 9"));
  migration("5-", mark("5"), mark("down 5"));
  migration("4b-x", mark("4b"), mark("down 4b"));
  migration("3", mark("3"), mark("down 3"));
  std::filesystem::create_directories(dir + "/migrations/2a-notes");
  write_file(dir + "/migrations/2a-notes/read-me", "notes\n");

  const RunResult listed = status();
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "applied 1-a\npending 5-\npending 9-b\npending 10-c\n");
  const RunResult r = apply();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Applied migration: 5-\nApplied migration: 9-b\nApplied migration: 10-c\n");
  EXPECT_EQ(ran(), (std::vector<std::string>{"1", "5", "9", "10"}));
  EXPECT_EQ(recorded(), (std::vector<std::string>{hex("1-a"), hex("5-"), hex("9-b"), hex("10-c")}));
  const RunResult down = apply({}, true), again = apply({}, true), third = apply({}, true);
  EXPECT_EQ(down.out + again.out + third.out,
            "Reverted migration: 10-c\nReverted migration: 9-b\nReverted migration: 5-\n");
  EXPECT_EQ(recorded(), std::vector<std::string>{hex("1-a")});
}

// --down reverts the newest row named like a migration, passing over rows
// of the record that are not, which it leaves in place.
TEST_F(ApplyFolderTest, DownPassesOverRowsNotNamedLikeMigrations) {
  migration("1-a", mark("1"), mark("down 1"));
  migration("2-b", mark("2"), mark("down 2"));
  ASSERT_EQ(apply().status, 0);
  pg_query(url,
           "INSERT INTO trelvo.migration (name) VALUES ('99'), ('100a-x'), ('notes'), ('-3-x'), "
           "(' 4-x'), ('')");
  const RunResult first = apply({}, true), second = apply({}, true), none = apply({}, true);
  for (const RunResult *r : {&first, &second, &none}) {
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_EQ(r->err, "");
  }
  EXPECT_EQ(first.out + second.out + none.out,
            "Reverted migration: 2-b\nReverted migration: 1-a\n");
  EXPECT_EQ(ran(), (std::vector<std::string>{"1", "2", "down 2", "down 1"}));
  EXPECT_EQ(pg_query(url, "SELECT count(*) FROM trelvo.migration"), "6\n");
}

// A DIR that cannot be used, and an up entry point that cannot be read, are
// refused and named before anything is applied. Root reads any file: the
// unreadable cases run as nobody.
TEST_F(ApplyFolderTest, RefusesWhatItCannotRead) {
  const struct {
    const char *what;
    std::string dir_argument;
    int mode;               // of that folder, or of 2-x's up entry point
    bool entry_point_mode;  // whether mode is the entry point's
    bool as_nobody;
    std::string err;
  } cases[] = {
      {"an empty DIR", "", 0755, false, false, "trelvo-apply: DIR is empty: it names no folder\n"},
      {"a DIR listable but not searchable", "migrations", 0644, false, true,
       "trelvo-apply: cannot read the folder migrations\n"},
      {"an up entry point that cannot be read", "migrations", 0, true, true,
       "trelvo-apply: migrations/2-x has no readable up/00-entry-point.sql\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir + "/migrations");
    migration("1-ok", mark("1"));
    migration("2-x", mark("2"));
    migration("3-after", mark("3"));
    const std::string target =
        c.entry_point_mode ? dir + "/migrations/2-x/up/00-entry-point.sql" : dir + "/migrations";
    chmod(target.c_str(), static_cast<mode_t>(c.mode));
    RunResult r;
    if (!c.as_nobody || geteuid() != 0)
      r = apply({c.dir_argument});
    else if (!apply_as("nobody", {url, c.dir_argument}, r))
      return;
    chmod(target.c_str(), c.entry_point_mode ? 0644 : 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ran(), std::vector<std::string>{});
    EXPECT_EQ(pg_query(url, "SELECT to_regnamespace('trelvo') IS NULL"), "t\n");
  }
}

}  // namespace
