// trelvo-apply --status against the run's server, the warning for a
// migration applied out of order, and the command line: --help, --version
// and wrong arguments.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "support/apply.h"
#include "support/output.h"
#include "support/pg_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

class ApplyStatusTest : public ApplyTest {};

// Each migration in order, applied, pending or pending out of order (before
// the newest applied one), then each row without a folder; read-only, even
// where nothing may be written.
TEST_F(ApplyStatusTest, ListsEveryMigrationAndWritesNothing) {
  migration("1-a", mark("1"));
  migration("2-b", mark("2"));
  const RunResult fresh = status();
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.err, "");
  EXPECT_EQ(fresh.out, "pending 1-a\npending 2-b\n");
  EXPECT_EQ(pg_query(url, "SELECT to_regnamespace('trelvo') IS NULL"), "t\n");

  std::filesystem::remove_all(dir + "/migrations/2-b");
  migration("3-c", mark("3"));
  migration("0-gone", mark("0"));
  ASSERT_EQ(apply().status, 0);
  std::filesystem::remove_all(dir + "/migrations/0-gone");
  migration("2-b", mark("2"));
  migration("4-d", mark("4"));
  pg_query(url, "ALTER DATABASE " + database_name() + " SET default_transaction_read_only = on");
  const std::string listing =
      "applied 1-a\nout-of-order 2-b\napplied 3-c\npending 4-d\nmissing 0-gone\n";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{}, std::vector<std::string>{"migrations"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult r = status(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, listing);
  }
  pg_query(url, "BEGIN READ WRITE; ALTER DATABASE " + database_name() +
                    " RESET default_transaction_read_only; COMMIT");

  // Applied all the same, with a warning naming it.
  const RunResult up = apply();
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.err,
            "trelvo-apply: warning: the migration 2-b sorts before 3-c, which is applied, so it "
            "runs out of the order a fresh database sees\n");
  EXPECT_EQ(up.out, "Applied migration: 2-b\nApplied migration: 4-d\n");
  EXPECT_EQ(ran(), (std::vector<std::string>{"0", "1", "3", "2", "4"}));
  const RunResult after = status();
  EXPECT_EQ(after.out, "applied 1-a\napplied 2-b\napplied 3-c\napplied 4-d\nmissing 0-gone\n");
}

// Each message a run prints on standard error, its variable parts named as
// the manual page names them, is an entry of the page's DIAGNOSTICS.
TEST_F(ApplyStatusTest, ManualPageListsEachMessage) {
  const std::string formatter = system_program("groff");
  if (!have("groff", !formatter.empty()))
    return;
  RunOptions plain;
  plain.env = {"PATH=/usr/bin:/bin"};
  // One line for each entry's tag: no line length, no hyphenation.
  const RunResult page = run_program(formatter,
                                     {"groff", "-man", "-rLL=4000n", "-rHY=0", "-Tascii", "-P-cbou",
                                      std::string(TRELVO_BUILD_DIR) + "/doc/trelvo-apply.1"},
                                     plain);
  ASSERT_EQ(page.status, 0) << page.err;
  const std::string diagnostics = page.out.substr(page.out.find("\nDIAGNOSTICS\n"));
  std::set<std::string> tags;
  for (const std::string &line : lines(diagnostics))
    tags.insert(line.substr(std::min(line.find_first_not_of(' '), line.size())));

  migration("2-b", mark("2"));
  ASSERT_EQ(apply().status, 0);
  migration("1-a", mark("1"));
  RunOptions full = apply_options();
  full.stdout_path = "/dev/full";
  // A working folder removed before the run starts, DIR found all the same.
  std::vector<std::string> removed = {"sh", "-c", "cd \"$0\" && rmdir \"$0\" && exec \"$@\"",
                                      root + "/gone"};
  std::vector<std::string> command =
      target_command(TRELVO_APPLY_BINARY, {"trelvo-apply", url, dir + "/migrations"});
  if (!emulated())
    command[0] = TRELVO_APPLY_BINARY;
  removed.insert(removed.end(), command.begin(), command.end());
  std::filesystem::create_directories(root + "/gone");
  const struct {
    const char *what;
    RunResult run;
    std::vector<std::pair<std::string, std::string>> parts;  // as printed, as on the page
  } cases[] = {
      {"an empty DIR", apply({""}), {}},
      {"a listing that cannot be written",
       run_target_program(TRELVO_APPLY_BINARY, {"trelvo-apply", "--status", url}, full),
       {{std::strerror(ENOSPC), "reason"}}},
      {"no working folder",
       run_program("/bin/sh", removed, apply_options()),
       {{std::strerror(ENOENT), "reason"}}},
      {"out of order", apply(), {{"1-a", "name"}, {"2-b", "newest"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(lines(c.run.err).size(), 1u) << c.run.err;
    std::string message = lines(c.run.err)[0];
    for (const auto &[printed, named] : c.parts) {
      const std::size_t at = message.find(printed);
      ASSERT_NE(at, std::string::npos) << message;
      message.replace(at, printed.size(), named);
    }
    EXPECT_EQ(tags.count(message), 1u) << message;
  }
}

// Rows of any text come back byte for byte: an empty one, and ones holding
// a space, a line end or a character of more than one byte.
TEST_F(ApplyStatusTest, ListsRecordRowsOfAnyText) {
  migration("1-a", mark("1"));
  ASSERT_EQ(apply().status, 0);
  pg_query(url,
           "INSERT INTO trelvo.migration (name) VALUES (''), ('a b'), (E'two\\nlines'), "
           "(E'\\u00fc')");
  const RunResult r = status();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "applied 1-a\nmissing \nmissing a b\nmissing two\nlines\nmissing \xc3\xbc\n");
}

// --status takes no lock: it lists while a run holds the lock, and sees what
// that run has not committed yet as pending.
TEST_F(ApplyStatusTest, ListsWhileARunHoldsTheLock) {
  const std::string started = root + "/started", release = root + "/release";
  migration("1-holds", holding_entry_point(started, release) + mark("1"));
  Started run = start_apply();
  wait_for_file(started);
  const RunResult listed = status();
  write_file(release, "");
  const RunResult holder = finish_program(run);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(listed.out, "pending 1-holds\n");
  EXPECT_EQ(holder.status, 0) << holder.err;
  EXPECT_EQ(holder.out, "Applied migration: 1-holds\n");
}

class ApplyCliTest : public TempDirTest {
 protected:
  RunResult apply_argv(const std::vector<std::string> &argv) const {
    return run_target_program(TRELVO_APPLY_BINARY, argv, options());
  }
};

TEST_F(ApplyCliTest, HelpAndVersionGoToStandardOutput) {
  const RunResult help = apply_argv({"trelvo-apply", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with(apply_usage)) << help.out;
  for (const char *option : {"--down", "--status", "--help", "--version"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;

  const RunResult version = apply_argv({"trelvo-apply", "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.out, std::string("trelvo-apply ") + TRELVO_VERSION + "\n");
}

TEST_F(ApplyCliTest, RefusesWrongArguments) {
  const std::vector<std::string> wrong[] = {
      {"trelvo-apply"},
      {"trelvo-apply", "--status"},
      {"trelvo-apply", "--down", "--status", "db"},
      {"trelvo-apply", "--status", "--down", "db"},
      {"trelvo-apply", "--status", "a", "b", "c"},
      {"trelvo-apply", "-x", "db"},
      {"trelvo-apply", "--downs", "db"},
      {"trelvo-apply", "--stat", "db"},
      {"trelvo-apply", "--help", "db"},
      {"trelvo-apply", "--version", "db"},
  };
  for (const std::vector<std::string> &argv : wrong) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    const RunResult r = apply_argv(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, apply_usage);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
