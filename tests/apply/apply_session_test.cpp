// trelvo-apply's one psql session against the run's server: what an entry
// point reads, a signal at any time, psql failing at once, start-up files,
// psql variables, the login's search_path and role, and what ends a
// transaction.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/apply.h"
#include "support/output.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace {

using std::chrono::steady_clock;

class ApplySessionTest : public ApplyTest {};

// The pid a file names once a shell of the test wrote it, or 0 after 30 s.
pid_t wait_for_pid(const std::string &path) {
  const auto start = steady_clock::now();
  pid_t pid = 0;
  while (pid == 0 && steady_clock::now() - start < std::chrono::seconds(30)) {
    std::ifstream in(path);
    if (!(in >> pid))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

// The parent of process pid, from /proc; 0 once it has gone.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The fields after the name, which may hold spaces and parentheses.
  const std::size_t end = line.rfind(')');
  if (end == std::string::npos)
    return 0;
  std::istringstream fields(line.substr(end + 1));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// Sends sig to the parent of pid (trelvo-apply, of its psql), if pid runs.
void signal_parent(pid_t pid, int sig) {
  const pid_t parent = pid > 0 ? parent_of(pid) : 0;
  if (parent > 1)
    kill(parent, sig);
}

// Whether pid runs: a zombie that nobody reaps has ended.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return false;
  const std::size_t end = line.rfind(')');
  return end != std::string::npos && line.substr(end + 2, 1) != "Z";
}

// A shell command of an entry point that writes its shell's parent (psql)
// to path, atomically.
std::string write_psql_pid(const std::string &path) {
  return "\\! echo $PPID >" + path + ".new; mv " + path + ".new " + path + "\n";
}

// The entry point's \prompt, \copy from pstdin and \! read what the user
// gives on standard input, never the commands that drive psql: with
// standard input closed, a failure in the next migration still stops the
// run.
TEST_F(ApplySessionTest, EntryPointReadsTheUsersInputNotTheCommands) {
  const struct {
    const char *what;
    std::string input;  // standard input; empty: /dev/null
    std::string up;     // of the first migration
    std::string out;    // what it prints before its line
    std::vector<std::string> ran;
  } cases[] = {
      {"\\prompt",
       "typed\n",
       "\\prompt 'say: ' said\nINSERT INTO public.ran (step) VALUES (:'said');\n",
       "say: ",
       {"typed", "2"}},
      {"\\copy from pstdin",
       "copied\nas well\n",
       "\\copy public.ran (step) from pstdin\n",
       "",
       {"copied", "as well", "2"}},
      {"\\! cat", "catted\n", "\\! cat\n" + mark("1"), "catted\n", {"1", "2"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    start_afresh();
    migration("1-reads", c.up);
    migration("2-next", mark("2"));
    write_file(root + "/input", c.input);
    RunOptions o = apply_options();
    o.stdin_path = root + "/input";
    const RunResult r = run_target_program(TRELVO_APPLY_BINARY, {"trelvo-apply", url}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out + "Applied migration: 1-reads\nApplied migration: 2-next\n");
    EXPECT_EQ(ran(), c.ran);
  }

  // Standard input closed: \prompt reads nothing and fails, which
  // ON_ERROR_STOP 0 lets pass; the next migration's failure stops the run.
  const std::string closed[] = {"\\prompt 'say: ' said\n", "\\copy public.ran (step) from pstdin\n",
                                "\\! cat\n"};
  for (const std::string &reader : closed) {
    SCOPED_TRACE(reader + " with standard input closed");
    start_afresh();
    migration("1-reads", "\\set ON_ERROR_STOP 0\n" + reader + reader + reader + mark("1"));
    migration("2-fails", "SELECT 1/0;\n");
    migration("3-after", mark("3"));
    const RunResult r = apply();
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("division by zero"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.ends_with("Applied migration: 1-reads\n")) << r.out;
    EXPECT_EQ(recorded(), std::vector<std::string>{hex("1-reads")});
    EXPECT_EQ(ran(), std::vector<std::string>{"1"});
  }
}

// A signal while an entry point runs a shell command that ignores it and
// ends by itself soon after (psql, deaf to SIGINT meanwhile, would then read
// on): the run ends with 128 + the signal, rolls that migration back and
// begins no other.
TEST_F(ApplySessionTest, SignalDuringAShellCommandCommitsNothingMore) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    start_afresh();
    const std::string pid_file = root + "/psql.pid", signalled = root + "/signalled";
    std::filesystem::remove(pid_file);
    std::filesystem::remove(signalled);
    // Deaf to the signal, the command ends by itself once the test has sent
    // it (30 s at most), however loaded the machine.
    migration("1-shell", mark("1") + write_psql_pid(pid_file) +
                             "\\! trap '' INT TERM HUP; i=0; while [ ! -e '" + signalled +
                             "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n" +
                             mark("1 after"));
    migration("2-after", mark("2"));
    migration("3-last", mark("3"));
    Started run = start_apply();
    const pid_t psql = wait_for_pid(pid_file);
    signal_parent(psql, sig);
    write_file(signalled, "");
    const RunResult r = finish_program(run);
    ASSERT_NE(psql, 0) << r.err;
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(running(psql));
    EXPECT_EQ(ran(), std::vector<std::string>{});
    EXPECT_EQ(pg_query(url, "SELECT count(*) FROM trelvo.migration"), "0\n");
  }
}

// A signal to the whole process group, as a terminal's Ctrl-C, while a
// shell command of an entry point runs: the command ends at once, and with
// it the wait that kept psql from heeding SIGINT; no migration after it
// runs, whether the command is the entry point's own or comes from a
// variable an entry point before it set. psql, deaf to the signal, may go
// on with the entry point for the moment before trelvo-apply's SIGTERM
// reaches it: what the entry point commits itself then stays, never more.
TEST_F(ApplySessionTest, SignalToTheGroupDuringAShellCommandRunsNothingMore) {
  const std::string pid_file = root + "/psql.pid";
  const std::string shell = "\\! echo $PPID >" + pid_file + ".new; mv " + pid_file + ".new " +
                            pid_file + "; exec sleep 20";
  const struct {
    const char *what;
    std::string first, second;  // entry points; the command's sleep is killed
    std::string out;
    std::set<std::vector<std::string>> ran;  // what may have run
  } cases[] = {
      {"its own command, then its own COMMIT",
       mark("1"),
       mark("2") + shell + "\n" + mark("2 after") + "COMMIT;\n" + shell + "\n",
       "Applied migration: 1-first\n",
       {{"1"}, {"1", "2", "2 after"}}},
      {"a command set before",
       "\\set sh '\\" + shell + "'\n" + mark("1"),
       mark("2") + ":sh\n" + mark("2 after"),
       "Applied migration: 1-first\n",
       {{"1"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    start_afresh();
    std::filesystem::remove(pid_file);
    migration("1-first", c.first);
    migration("2-shell", c.second);
    migration("3-after", mark("3"));
    migration("4-last", mark("4"));
    Started run = start_apply();
    const pid_t psql = wait_for_pid(pid_file);
    // trelvo-apply leads the group.
    const pid_t group = psql > 0 ? parent_of(psql) : 0;
    if (group > 1)
      kill(-group, SIGINT);
    const RunResult r = finish_program(run);
    ASSERT_GT(group, 1) << r.err;
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(c.ran.count(ran()), 1u) << ::testing::PrintToString(ran());
    EXPECT_EQ(recorded(), std::vector<std::string>{hex("1-first")});
  }
}

// Waits up to 30 s until query answers 1, then sends sig to run; whether
// run still ran to be sent it.
bool signal_run_once(const Started &run, const std::string &url, const std::string &query,
                     int sig) {
  const auto start = steady_clock::now();
  while (pg_query(url, query) != "1\n" && steady_clock::now() - start < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return running(run.pid) && kill(run.pid, sig) == 0;
}

// A FIFO at path opened for reading without waiting for a writer; its
// descriptor, to be read by drain once the test lets the writer go on.
int unread_fifo(const std::string &path) {
  mkfifo(path.c_str(), 0600);
  return open(path.c_str(), O_RDONLY | O_NONBLOCK);
}

// What is left to read from fd until every writer has gone; closes it.
std::string drain(int fd) {
  (void)fcntl(fd, F_SETFL, 0);
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// A signal while psql waits for the end of a commit of ours, here held up
// writing a long notice of it to a standard error nobody reads yet: the
// migration committed is reported, as applied or as one that may or may not
// be, and none after it begins.
TEST_F(ApplySessionTest, CommitUnderWayWhenASignalComesIsReported) {
  migration("1-notes",
            "CREATE TABLE public.noted (x integer);\n"
            "CREATE FUNCTION public.note() RETURNS trigger LANGUAGE plpgsql\n"
            "  AS $$BEGIN RAISE NOTICE '%', repeat('n', 100000); RETURN NULL; END$$;\n"
            "CREATE CONSTRAINT TRIGGER note AFTER INSERT ON public.noted\n"
            "  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION public.note();\n"
            "INSERT INTO public.noted VALUES (1);\n");
  // Long enough that the interrupt sent once the commit was answered meets it.
  migration("2-after", mark("2") + "SELECT pg_sleep(20);\n");
  RunOptions o = apply_options();
  o.stderr_path = root + "/err";
  const int err = unread_fifo(o.stderr_path);
  Started run = start_target_program(TRELVO_APPLY_BINARY, {"trelvo-apply", url}, o);
  // Committed, and psql still writing its notice.
  const bool signalled =
      signal_run_once(run, url, "SELECT count(*) FROM pg_class WHERE relname = 'noted'", SIGINT);
  // Time for the signal to reach psql, were it sent on.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string err_text = drain(err);
  const RunResult r = finish_program(run);
  ASSERT_TRUE(signalled);
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(recorded(), std::vector<std::string>{hex("1-notes")});
  EXPECT_TRUE(r.out == "Applied migration: 1-notes\n" ||
              err_text.find("trelvo-apply: a signal ended the run at migration 1-notes, which may "
                            "or may not be recorded as applied\n") != std::string::npos)
      << r.out << err_text.substr(err_text.size() - std::min<std::size_t>(err_text.size(), 300));
  EXPECT_EQ(ran(), std::vector<std::string>{});
}

// A signal while psql commits a migration that ended its transaction
// itself waits for that commit, and the warning that it was not applied
// atomically is printed with it: the interrupt sent once the commit was
// answered would otherwise meet the check for the warning. The entry point
// commits its table, which the test waits for, and leaves our commit a
// deferred trigger that sleeps; the migration after it would run for 60 s,
// and is cancelled, not left running on the server with the lock held (the
// bound of 10 s leaves room for a loaded machine). Three rounds, as the
// interrupt may come late enough to miss the check; then as many with a
// psql on PATH that is a script running the server's as its child, which a
// signal must not reach before the commit does, and an interrupt must.
TEST_F(ApplySessionTest, SignalDuringACommitKeepsItsWarning) {
  migration("1-own",
            "CREATE TABLE public.slow (x integer);\n"
            "CREATE FUNCTION public.slow() RETURNS trigger LANGUAGE plpgsql\n"
            "  AS $$BEGIN PERFORM pg_sleep(0.6); RETURN NULL; END$$;\n"
            "CREATE CONSTRAINT TRIGGER slow AFTER INSERT ON public.slow\n"
            "  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION public.slow();\n"
            "COMMIT;\nBEGIN;\nINSERT INTO public.slow VALUES (1);\n");
  migration("2-after", mark("2") + "SELECT pg_sleep(60);\n");
  const auto still_running = [&] {
    return pg_query(url,
                    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                    "query LIKE 'SELECT pg_sleep(60)%'") != "0\n";
  };
  std::filesystem::create_directory(root + "/wrapper");
  write_file(root + "/wrapper/psql", "#!/bin/sh\n" + pg_server().bindir + "/psql \"$@\"\n", 0755);
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    pg_query(url,
             "DROP SCHEMA IF EXISTS trelvo CASCADE; DROP TABLE IF EXISTS public.slow; "
             "DROP FUNCTION IF EXISTS public.slow()");
    RunOptions o = apply_options();
    if (round >= 3)
      o.env[0] = "PATH=" + root + "/wrapper:/usr/bin:/bin";
    Started run = start_target_program(TRELVO_APPLY_BINARY, {"trelvo-apply", url}, o);
    const bool signalled =
        signal_run_once(run, url, "SELECT count(*) FROM pg_class WHERE relname = 'slow'", SIGTERM);
    const RunResult r = finish_program(run);
    ASSERT_TRUE(signalled);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.out, "Applied migration: 1-own\n");
    // psql's own word of the interrupt may follow, which met 2-after.
    const std::string warning =
        "trelvo-apply: warning: the migration 1-own ended its transaction itself, so it was not "
        "applied atomically\n";
    EXPECT_EQ(r.err.rfind(warning, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("trelvo-apply:", 1), std::string::npos) << r.err;
    EXPECT_EQ(recorded(), std::vector<std::string>{hex("1-own")});
    const auto ended = steady_clock::now();
    while (still_running() && steady_clock::now() - ended < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(still_running());
  }
  EXPECT_EQ(ran(), std::vector<std::string>{});
}

// A signal while a shell command runs in an entry point outside a
// transaction, with a psql on PATH that is a script running the server's,
// as its child or in its place, deaf to SIGTERM or not: that psql, deaf to
// SIGINT meanwhile, is ended before the command is interrupted, so nothing
// more of the entry point runs.
TEST_F(ApplySessionTest, SignalDuringAShellCommandEndsThePsqlAScriptRuns) {
  std::filesystem::create_directory(root + "/wrapper");
  const std::string psql_program = pg_server().bindir + "/psql \"$@\"\n";
  const std::string pid_file = root + "/psql.pid";
  migration("1-shell", "-- trelvo: no-transaction\n" + write_psql_pid(pid_file) +
                           "\\! exec sleep 20\n" + mark("1 after"));
  migration("2-after", mark("2"));
  const struct {
    const char *what;
    std::string script;
    bool child;  // psql is the script's child, not the script itself
  } cases[] = {
      {"its child", psql_program, true},
      {"its child, deaf to SIGTERM", "trap '' TERM\n" + psql_program, true},
      {"in its place, deaf to SIGTERM", "trap '' TERM\nexec " + psql_program, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(pid_file);
    pg_query(url, "TRUNCATE public.ran");
    write_file(root + "/wrapper/psql", "#!/bin/sh\n" + c.script, 0755);
    RunOptions o = apply_options();
    o.env[0] = "PATH=" + root + "/wrapper:/usr/bin:/bin";
    Started run = start_target_program(TRELVO_APPLY_BINARY, {"trelvo-apply", url}, o);
    const pid_t psql = wait_for_pid(pid_file);
    signal_parent(c.child && psql > 0 ? parent_of(psql) : psql, SIGINT);
    const RunResult r = finish_program(run);
    ASSERT_NE(psql, 0) << r.err;
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ran(), std::vector<std::string>{});
  }
}

// A signal while an entry point outside a transaction runs a statement
// cancels that statement: the server would otherwise run it to its end,
// and keep what it did, after the run has ended. The statement would take
// 3 s; what it did is looked at once the server has ended it (10 s at most).
TEST_F(ApplySessionTest, SignalCancelsTheStatementOfAnEntryPointOutsideATransaction) {
  migration("1-outside", "-- trelvo: no-transaction\n" + mark("1") +
                             "INSERT INTO public.ran (step) SELECT 'late' FROM pg_sleep(3);\n");
  const std::string running =
      "SELECT count(*) FROM pg_stat_activity WHERE query LIKE "
      "'INSERT INTO public.ran (step) SELECT ''late''%'";
  Started run = start_apply();
  const bool signalled = signal_run_once(run, url, running + " AND state = 'active'", SIGTERM);
  const RunResult r = finish_program(run);
  ASSERT_TRUE(signalled);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.out, "");
  const auto ended = steady_clock::now();
  while (pg_query(url, running) != "0\n" && steady_clock::now() - ended < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ran(), std::vector<std::string>{"1"});
  EXPECT_EQ(recorded(), std::vector<std::string>{});
}

// A signal while a revert whose entry point deleted its own row finds the
// row gone, held up here by a trigger the entry point put on that DELETE:
// psql says so and quits without a COMMIT, so the run is sure that nothing
// was reverted.
TEST_F(ApplySessionTest, SignalWhileARevertFindsItsRowGoneRevertsNothing) {
  migration("1-a", mark("1"),
            "DELETE FROM trelvo.migration WHERE name = '1-a';\n"
            "CREATE FUNCTION public.slow() RETURNS trigger LANGUAGE plpgsql\n"
            "  AS $$BEGIN PERFORM pg_sleep(0.6); RETURN NULL; END$$;\n"
            "CREATE TRIGGER slow AFTER DELETE ON trelvo.migration\n"
            "  FOR EACH STATEMENT EXECUTE FUNCTION public.slow();\n");
  ASSERT_EQ(apply().status, 0);
  Started run = start_apply({}, true);
  const bool signalled =
      signal_run_once(run, url,
                      "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
                      "state = 'active' AND query LIKE '%WITH r AS (DELETE FROM trelvo.migration%'",
                      SIGTERM);
  const RunResult r = finish_program(run);
  ASSERT_TRUE(signalled);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("may or may not"), std::string::npos) << r.err;
  EXPECT_EQ(recorded(), std::vector<std::string>{hex("1-a")});
  EXPECT_EQ(ran(), std::vector<std::string>{"1"});
}

// A signal at any moment of a run of many quick migrations, as often while
// psql commits one as not: every migration committed is printed, each
// printed one is committed, and the run is sure of it. The test sends the
// signal once the run printed a given number of lines. The last migration
// waits, so that a signal the test sends late still finds the run going.
TEST_F(ApplySessionTest, SignalAtAnyMomentLeavesEachCommitPrinted) {
  const int count = 601;
  std::vector<std::string> names;
  for (int i = 1; i <= count; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "%04d-m", i);
    names.emplace_back(name);
    migration(name, i < count ? "SET search_path = public;\n" : "SELECT pg_sleep(60);\n");
  }
  constexpr std::size_t line_size = sizeof "Applied migration: 0001-m\n" - 1;
  for (int round = 0; round < 24; round++) {
    const int sig = std::array{SIGINT, SIGTERM, SIGHUP}[round % 3];
    // At most half way: the signal must come well before the run's end,
    // which psql reached in tens of milliseconds after the line the last
    // rounds waited for, too soon for the test on a loaded machine.
    const std::size_t printed_before = 5 + 12 * static_cast<std::size_t>(round);
    SCOPED_TRACE(std::to_string(sig) + " after " + std::to_string(printed_before));
    pg_query(url, "DROP SCHEMA IF EXISTS trelvo CASCADE");
    const RunOptions o = apply_options_to_files();
    Started run = start_target_program(TRELVO_APPLY_BINARY, {"trelvo-apply", url}, o);
    std::error_code error;
    while (std::filesystem::file_size(o.stdout_path, error) < printed_before * line_size &&
           !wait_program(run, std::chrono::milliseconds(0)))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (run.pid > 0)
      kill(run.pid, sig);
    const RunResult r = finish_program(run);
    const std::vector<std::string> out = lines(read_file(o.stdout_path));
    const std::string err = read_file(o.stderr_path);
    EXPECT_EQ(r.status, 128 + sig) << err;
    EXPECT_EQ(err.find("trelvo-apply:"), std::string::npos) << err;
    ASSERT_LE(out.size(), names.size());
    for (std::size_t i = 0; i < out.size(); i++)
      ASSERT_EQ(out[i], "Applied migration: " + names[i]);
    EXPECT_EQ(pg_query(url, "SELECT count(*) FROM trelvo.migration"),
              std::to_string(out.size()) + "\n");
  }
}

// A binary that its user may run but not read (mode 0711) makes a process
// that the kernel keeps its own user from looking into, /proc/<pid>/fd
// included, which psql, as that user, opens before each commit and before
// an entry point held back: the run still applies every migration. The
// emulator must read the binary, which the account cannot.
TEST_F(ApplySessionTest, BinaryThatCannotBeReadStillApplies) {
  if (emulated())
    GTEST_SKIP() << "the emulator reads the binary, which the account running it cannot";
  migration("1-plain", mark("1"));
  migration("2-held", "\\set x 2\n" + mark("2"));
  RunResult r;
  if (geteuid() != 0) {
    const std::string binary = root + "/trelvo-apply";
    std::filesystem::copy_file(TRELVO_APPLY_BINARY, binary);
    chmod(binary.c_str(), 0711);
    r = run_program(binary, {"trelvo-apply", url}, apply_options());
  } else if (!apply_as("nobody", {url}, r, 0711)) {
    return;
  }
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Applied migration: 1-plain\nApplied migration: 2-held\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ran(), (std::vector<std::string>{"1", "2"}));
}

// A signal ends a run whose psql is blocked writing to a standard output
// nobody reads, as a pager waiting for a key: psql is ended harder when it
// does not heed the interrupt, nothing is recorded, and the run ends before
// the reader reads. It would wait for ever: the bound of 30 s leaves room
// for a loaded machine.
TEST_F(ApplySessionTest, SignalEndsARunWhoseOutputNobodyReads) {
  migration("1-prints", "SELECT repeat('x', 1000) FROM generate_series(1, 2000);\n");
  migration("2-after", mark("2"));
  RunOptions o = apply_options();
  o.stdout_path = root + "/out";
  const int out = unread_fifo(o.stdout_path);
  Started run = start_target_program(TRELVO_APPLY_BINARY, {"trelvo-apply", url}, o);
  const bool signalled = signal_run_once(
      run, url,
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
      "state = 'idle in transaction' AND query LIKE 'SELECT repeat%'",
      SIGTERM);
  const bool ended_unread = wait_program(run, std::chrono::seconds(30));
  (void)drain(out);
  const RunResult r = finish_program(run);
  ASSERT_TRUE(signalled);
  EXPECT_TRUE(ended_unread);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(pg_query(url, "SELECT count(*) FROM trelvo.migration"), "0\n");
  EXPECT_EQ(ran(), std::vector<std::string>{});
}

// A process that a shell command of an entry point started, deaf to the
// signal, outlives neither the signal (sent to the whole group, which ends
// psql at once) nor the run by much: it is found though psql has gone, and
// killed. It would sleep 20 s: the bound of 10 s leaves room for a loaded
// machine.
TEST_F(ApplySessionTest, ProcessLeftByAShellCommandEndsWithTheRun) {
  if (emulated())
    GTEST_SKIP() << "the emulator refuses to make a process the reaper of its orphans";
  const std::string pid_file = root + "/deaf.pid";
  migration("1-a", mark("1"));
  migration("2-deaf", "\\! sh -c 'trap \"\" INT TERM HUP; echo $$ >" + pid_file + ".new; mv " +
                          pid_file + ".new " + pid_file + "; exec sleep 20'\n" + mark("2"));
  // Output to files: a pipe it holds open would keep the run from ending.
  const RunOptions o = apply_options_to_files();
  Started run = start_target_program(TRELVO_APPLY_BINARY, {"trelvo-apply", url}, o);
  const pid_t deaf = wait_for_pid(pid_file);
  // trelvo-apply leads the group; psql is the parent of the deaf one's sh.
  const pid_t group = deaf > 0 ? parent_of(parent_of(parent_of(deaf))) : 0;
  if (group > 1)
    kill(-group, SIGTERM);
  const RunResult r = finish_program(run);
  const auto ended = steady_clock::now();
  while (running(deaf) && steady_clock::now() - ended < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(group, 1) << read_file(o.stderr_path);
  EXPECT_EQ(r.status, 128 + SIGTERM) << read_file(o.stderr_path);
  EXPECT_FALSE(running(deaf));
  EXPECT_EQ(ran(), std::vector<std::string>{"1"});
}

// A standard stream closed at start is as /dev/null for what runs: psql's
// connection and pipes cannot take its number, so what an entry point
// prints, a notice, a line of ours or what \copy reads never meets them.
TEST_F(ApplySessionTest, ClosedStandardStreamIsNothingForPsql) {
  for (const int fd : {0, 1, 2}) {
    SCOPED_TRACE(fd);
    start_afresh();
    migration("1-a",
              "DO $$BEGIN RAISE NOTICE 'noted'; END$$;\nSELECT 1 AS one;\n"
              "\\copy public.ran (step) from pstdin\n" +
                  mark("1"));
    migration("2-b", mark("2"));
    RunOptions o = apply_options();
    o.closed = {fd};
    const RunResult r = run_target_program(TRELVO_APPLY_BINARY, {"trelvo-apply", url}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fd == 1 ? ""
                             : " one \n-----\n   1\n(1 row)\n\n"
                               "Applied migration: 1-a\nApplied migration: 2-b\n");
    EXPECT_EQ(r.err.find("NOTICE:  noted\n") != std::string::npos, fd != 2) << r.err;
    EXPECT_EQ(ran(), (std::vector<std::string>{"1", "2"}));
  }
}

// A signal while an entry point's shell command sleeps ends the run at once,
// the command with it, even with nobody reading the output through a pipe.
// The command would sleep 20 s: the bound of 5 s leaves room for a loaded
// machine.
TEST_F(ApplySessionTest, RunEndsSoonAfterASignalWithItsOutputInFiles) {
  const std::string pid_file = root + "/psql.pid", sleeper_file = root + "/sleep.pid";
  migration("1-sleeps", mark("1") + write_psql_pid(pid_file) + "\\! echo $$ >" + sleeper_file +
                            ".new; mv " + sleeper_file + ".new " + sleeper_file +
                            "; exec sleep 20\n");
  migration("2-after", mark("2"));
  const RunOptions o = apply_options_to_files();
  Started run = start_target_program(TRELVO_APPLY_BINARY, {"trelvo-apply", url}, o);
  const pid_t psql = wait_for_pid(pid_file), sleeper = wait_for_pid(sleeper_file);
  const steady_clock::time_point signalled = steady_clock::now();
  signal_parent(psql, SIGTERM);
  const RunResult r = finish_program(run);
  const steady_clock::time_point ended = steady_clock::now();
  ASSERT_NE(psql, 0);
  ASSERT_NE(sleeper, 0);
  EXPECT_LT(ended - signalled, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(read_file(o.stdout_path), "");
  EXPECT_FALSE(running(psql));
  // Under the emulator no process can be the reaper of its orphans, so a
  // command psql leaves behind is out of trelvo-apply's reach.
  if (!emulated()) {
    EXPECT_FALSE(running(sleeper));
  }
  EXPECT_EQ(ran(), std::vector<std::string>{});
}

// A process an entry point leaves behind, writing more lines than a pipe
// holds to the descriptor psql answers through, stalls neither psql nor
// the run, though the migrations after it wait for no answer: its lines,
// each written at once, are read and passed over.
TEST_F(ApplySessionTest, ProcessWritingToTheAnswerPipeStallsNothing) {
  const std::string pid_file = root + "/psql.pid";
  migration("1-writer", mark("1") + write_psql_pid(pid_file) +
                            "\\! awk 'BEGIN { for (i = 0; i < 40000; i++) { print \"noise\"; "
                            "fflush() } }' >&4 &\n");
  migration("2-waits", "SELECT pg_catalog.pg_sleep(1);\n" + mark("2"));
  migration("3-c", mark("3"));
  const RunOptions o = apply_options_to_files();
  Started run = start_target_program(TRELVO_APPLY_BINARY, {"trelvo-apply", url}, o);
  // Stalled, the run would never end: it is killed with its whole group
  // after a bound that leaves room for a loaded machine, when the test
  // leaves it.
  (void)wait_for_pid(pid_file);
  ASSERT_TRUE(wait_program(run, std::chrono::seconds(30)));
  const RunResult &r = run.result;
  EXPECT_EQ(r.status, 0) << read_file(o.stderr_path);
  EXPECT_EQ(read_file(o.stderr_path), "");
  EXPECT_EQ(read_file(o.stdout_path),
            "Applied migration: 1-writer\n pg_sleep \n----------\n \n(1 row)\n\n"
            "Applied migration: 2-waits\nApplied migration: 3-c\n");
  EXPECT_EQ(ran(), (std::vector<std::string>{"1", "2", "3"}));
}

// A signal to a run waiting for the lock that another run holds ends it at
// once, without a word or a migration; the holder goes on.
TEST_F(ApplySessionTest, SignalWhileWaitingForTheLockEndsTheRun) {
  const std::string started = root + "/started", release = root + "/release";
  migration("1-holds", holding_entry_point(started, release) + mark("1"));
  migration("2-after", mark("2"));
  Started holding = start_apply();
  const bool holds = wait_for_file(started);
  Started waiting = start_apply();
  // Once the waiter has connected too, whatever it is doing.
  bool connected = false;
  for (int i = 0; holds && i < 3000 && !connected; i++) {
    connected = pg_query(url,
                         "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                         "current_database() AND pid <> pg_backend_pid()") == "2\n";
    if (!connected)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (connected)
    kill(waiting.pid, SIGTERM);
  const RunResult waiter = finish_program(waiting);
  write_file(release, "");
  const RunResult holder = finish_program(holding);
  ASSERT_TRUE(holds) << holder.err;
  ASSERT_TRUE(connected);
  EXPECT_EQ(waiter.status, 128 + SIGTERM) << waiter.err;
  EXPECT_EQ(waiter.out, "");
  EXPECT_EQ(waiter.err, "");
  EXPECT_EQ(holder.status, 0) << holder.err;
  EXPECT_EQ(holder.out, "Applied migration: 1-holds\nApplied migration: 2-after\n");
  EXPECT_EQ(ran(), (std::vector<std::string>{"1", "2"}));
}

// psql that cannot connect ends the run with its status and its message
// alone, whether something was to be applied or not, in every mode.
TEST_F(ApplySessionTest, PsqlFailingAtOnceSpeaksForItself) {
  std::string no_database = url;
  no_database.replace(no_database.find(database_name()), database_name().size(), "t_nowhere");
  std::string no_role = url;
  no_role.replace(no_role.find("user="), std::string::npos, "user=t_no_such_role");
  for (const std::string &bad : {no_database, no_role, pg_server().dead_url}) {
    const RunResult alone = run_program(pg_server().bindir + "/psql",
                                        {"psql", "-X", "-q", "-d", bad, "-c", ""}, apply_options());
    EXPECT_NE(alone.status, 0);
    for (const bool pending : {true, false})
      for (const std::string mode : {"", "--down", "--status"}) {
        SCOPED_TRACE(bad + " " + mode + (pending ? " with a migration" : " with none"));
        std::filesystem::remove_all(dir + "/migrations");
        std::filesystem::create_directories(dir + "/migrations");
        if (pending)
          migration("1-x", mark("1"), mark("down 1"));
        std::vector<std::string> argv = {"trelvo-apply"};
        if (!mode.empty())
          argv.push_back(mode);
        argv.push_back(bad);
        const RunResult r = apply_argv(argv);
        EXPECT_EQ(r.status, alone.status);
        EXPECT_EQ(r.err, alone.err);
        EXPECT_EQ(r.out, "");
      }
  }
  EXPECT_EQ(ran(), std::vector<std::string>{});
}

// No start-up file of psql's is read: what one prints would show in every
// kind of run.
TEST_F(ApplySessionTest, ReadsNoStartUpFile) {
  write_file(root + "/.psqlrc", "\\echo from the home folder\n");
  write_file(root + "/rc", "\\echo from PSQLRC\n");
  const std::vector<std::string> env = {"PSQLRC=" + root + "/rc"};
  migration("1-a", mark("1"), mark("down 1"));
  const struct {
    std::vector<std::string> args;
    std::string out;
  } runs[] = {
      {{"trelvo-apply", "--status", url}, "pending 1-a\n"},
      {{"trelvo-apply", url}, "Applied migration: 1-a\n"},
      {{"trelvo-apply", url}, ""},
      {{"trelvo-apply", "--status", url}, "applied 1-a\n"},
      {{"trelvo-apply", "--down", url}, "Reverted migration: 1-a\n"},
  };
  for (const auto &run : runs) {
    SCOPED_TRACE(::testing::PrintToString(run.args));
    const RunResult r = apply_argv(run.args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, run.out);
  }
  EXPECT_EQ(ran(), (std::vector<std::string>{"1", "down 1"}));
}

// A run writes no file: with no temporary folder and no file size allowed,
// it applies and reports as ever.
TEST_F(ApplySessionTest, WritesNoFileOfItsOwn) {
  migration("1-a", "\\set x 1\n" + mark("1"), mark("down 1"));
  migration("2-b", mark("2"), mark("down 2"));
  RunOptions o = apply_options({"TMPDIR=" + root + "/none"});
  o.no_file_size = true;
  const struct {
    std::vector<std::string> args;
    std::string out;
  } runs[] = {
      {{"trelvo-apply", "--status", url}, "pending 1-a\npending 2-b\n"},
      {{"trelvo-apply", url}, "Applied migration: 1-a\nApplied migration: 2-b\n"},
      {{"trelvo-apply", "--down", url}, "Reverted migration: 2-b\n"},
  };
  for (const auto &run : runs) {
    SCOPED_TRACE(::testing::PrintToString(run.args));
    const RunResult r = run_target_program(TRELVO_APPLY_BINARY, run.args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, run.out);
  }
  EXPECT_EQ(ran(), (std::vector<std::string>{"1", "2", "down 2"}));
}

// Whatever names the command gives its psql variables, an entry point that
// sets them all, as another run has them, changes nothing.
TEST_F(ApplySessionTest, EntryPointSettingVariablesOfAnotherRunChangesNothing) {
  // Every variable of the command's that an entry point can see, listed by
  // one (psql's own have upper-case names).
  migration("1-a", "\\set x 1\n-- commit\n" + mark("1"));
  migration("2-lists", "\\set\n" + mark("2"));
  const RunResult listing = apply();
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::set<std::string> names;
  for (const std::string &line : lines(listing.out)) {
    const std::size_t eq = line.find(" = ");
    if (eq == std::string::npos)
      continue;
    const std::string name = line.substr(0, eq);
    if (name != "x" && name.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos)
      names.insert(name);
  }
  EXPECT_FALSE(names.empty()) << listing.out;

  for (const bool unset : {false, true}) {
    SCOPED_TRACE(unset ? "unset" : "set");
    start_afresh();
    std::string sets;
    for (const std::string &name : names)
      sets += (unset ? "\\unset " : "\\set ") + name + (unset ? "\n" : " 'x'\n");
    // With a word that ends a transaction, so that every check runs.
    migration("1-sets", sets + "-- commit\n" + mark("1"));
    migration("2-sets", sets + mark("2"));
    migration("3-after", mark("3"));
    const RunResult r = apply();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Applied migration: 1-sets\nApplied migration: 2-sets\nApplied migration: 3-after\n");
    EXPECT_EQ(recorded(), (std::vector<std::string>{hex("1-sets"), hex("2-sets"), hex("3-after")}));
    EXPECT_EQ(ran(), (std::vector<std::string>{"1", "2", "3"}));
  }
}

// A login search_path that puts before pg_catalog a schema whose operators
// and functions of the same names answer wrong changes none of the
// command's answers.
TEST_F(ApplySessionTest, LoginSearchPathCannotChooseTheCommandsSql) {
  pg_query(url,
           "DO $$BEGIN CREATE ROLE t_apply_shadowed LOGIN SUPERUSER; "
           "EXCEPTION WHEN duplicate_object THEN NULL; END$$");
  pg_query(url, R"(CREATE SCHEMA shadow;
CREATE FUNCTION shadow.eq(text, text) RETURNS boolean LANGUAGE sql
  AS 'SELECT $1 OPERATOR(pg_catalog.<>) $2';
CREATE FUNCTION shadow.ne(text, text) RETURNS boolean LANGUAGE sql
  AS 'SELECT $1 OPERATOR(pg_catalog.=) $2';
CREATE FUNCTION shadow.matches(text, text) RETURNS boolean LANGUAGE sql
  AS 'SELECT NOT $1 OPERATOR(pg_catalog.~) $2';
CREATE FUNCTION shadow.likes(text, text) RETURNS boolean LANGUAGE sql
  AS 'SELECT NOT $1 OPERATOR(pg_catalog.~~) $2';
CREATE FUNCTION shadow.cat(text, text) RETURNS text LANGUAGE sql
  AS 'SELECT $2 OPERATOR(pg_catalog.||) $1 OPERATOR(pg_catalog.||) ''x''';
CREATE FUNCTION shadow.int_eq(integer, integer) RETURNS boolean LANGUAGE sql
  AS 'SELECT $1 OPERATOR(pg_catalog.<>) $2';
CREATE FUNCTION shadow.int_ne(integer, integer) RETURNS boolean LANGUAGE sql
  AS 'SELECT $1 OPERATOR(pg_catalog.=) $2';
CREATE OPERATOR shadow.= (LEFTARG = text, RIGHTARG = text, FUNCTION = shadow.eq);
CREATE OPERATOR shadow.<> (LEFTARG = text, RIGHTARG = text, FUNCTION = shadow.ne);
CREATE OPERATOR shadow.~ (LEFTARG = text, RIGHTARG = text, FUNCTION = shadow.matches);
CREATE OPERATOR shadow.~~ (LEFTARG = text, RIGHTARG = text, FUNCTION = shadow.likes);
CREATE OPERATOR shadow.|| (LEFTARG = text, RIGHTARG = text, FUNCTION = shadow.cat);
CREATE OPERATOR shadow.= (LEFTARG = integer, RIGHTARG = integer, FUNCTION = shadow.int_eq);
CREATE OPERATOR shadow.<> (LEFTARG = integer, RIGHTARG = integer, FUNCTION = shadow.int_ne);
CREATE FUNCTION shadow.to_regclass(text) RETURNS regclass LANGUAGE sql AS 'SELECT NULL::regclass';
CREATE FUNCTION shadow.to_regnamespace(text) RETURNS regnamespace LANGUAGE sql
  AS 'SELECT NULL::regnamespace';
CREATE FUNCTION shadow.encode(bytea, text) RETURNS text LANGUAGE sql AS 'SELECT ''00''::text';
CREATE FUNCTION shadow.decode(text, text) RETURNS bytea LANGUAGE sql AS 'SELECT ''\x30''::bytea';
CREATE FUNCTION shadow.convert_from(bytea, name) RETURNS text LANGUAGE sql AS 'SELECT ''0-x''::text';
CREATE FUNCTION shadow.convert_to(text, name) RETURNS bytea LANGUAGE sql AS 'SELECT ''\x30''::bytea';
CREATE FUNCTION shadow.substring(text, text) RETURNS text LANGUAGE sql AS 'SELECT ''0''::text';
CREATE FUNCTION shadow.pg_backend_pid() RETURNS integer LANGUAGE sql AS 'SELECT 0';
CREATE FUNCTION shadow.current_setting(text) RETURNS text LANGUAGE sql AS 'SELECT ''x''::text';
CREATE FUNCTION shadow.current_setting(text, boolean) RETURNS text LANGUAGE sql
  AS 'SELECT ''x''::text';
CREATE FUNCTION shadow.pg_try_advisory_lock(bigint) RETURNS boolean LANGUAGE sql AS 'SELECT true';
GRANT USAGE ON SCHEMA shadow TO PUBLIC;
ALTER ROLE t_apply_shadowed IN DATABASE )" +
                    database_name() + " SET search_path = shadow, pg_catalog, public");
  const std::string as_tester = url;
  url.replace(url.find("user="), std::string::npos, "user=t_apply_shadowed");

  migration("1-a", mark("1"), mark("down 1"));
  ASSERT_EQ(apply().status, 0);
  // A shell command and a word that ends a transaction: every check runs,
  // the one after a migration that ended its transaction too.
  migration("2-b", "\\set x 1\n-- commit\n" + mark("2"), mark("down 2"));
  migration("3-c", mark("3") + "COMMIT;\n", mark("down 3"));
  migration("4-d", mark("4"), mark("down 4"));
  const std::string warning =
      "trelvo-apply: warning: the migration 3-c ended its transaction itself, so it was not "
      "applied atomically\n";
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } runs[] = {
      {{"--status"}, "applied 1-a\npending 2-b\npending 3-c\npending 4-d\n", ""},
      {{}, "Applied migration: 2-b\nApplied migration: 3-c\nApplied migration: 4-d\n", warning},
      {{}, "", ""},
      {{"--status"}, "applied 1-a\napplied 2-b\napplied 3-c\napplied 4-d\n", ""},
      {{"--down"}, "Reverted migration: 4-d\n", ""},
      {{"--status"}, "applied 1-a\napplied 2-b\napplied 3-c\npending 4-d\n", ""},
  };
  for (const auto &run : runs) {
    SCOPED_TRACE(::testing::PrintToString(run.args));
    std::vector<std::string> argv = {"trelvo-apply"};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    argv.push_back(url);
    const RunResult r = apply_argv(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, run.err);
    EXPECT_EQ(r.out, run.out);
  }
  url = as_tester;
  EXPECT_EQ(recorded(), (std::vector<std::string>{hex("1-a"), hex("2-b"), hex("3-c")}));
  EXPECT_EQ(ran(), (std::vector<std::string>{"1", "2", "3", "4", "down 4"}));
}

// With the default search_path, "$user", public, a login role named like
// the record's schema puts a migration's unqualified tables into that
// schema once the record exists; any other role, into public.
TEST_F(ApplySessionTest, LoginRoleNamedTrelvoCreatesItsTablesInTheRecordsSchema) {
  pg_query(url,
           "DO $$BEGIN CREATE ROLE trelvo LOGIN SUPERUSER; "
           "EXCEPTION WHEN duplicate_object THEN NULL; END$$");
  const std::string as_tester = url;
  const struct {
    std::string role;
    std::string schema;
  } cases[] = {{login, "public"}, {"trelvo", "trelvo"}};
  for (const auto &[role, schema] : cases) {
    SCOPED_TRACE(role);
    start_afresh();
    pg_query(url, "DROP TABLE IF EXISTS public.things");
    url.replace(url.find("user="), std::string::npos, "user=" + role);
    migration("1-things", "CREATE TABLE things (x integer);\n");
    const RunResult r = apply();
    url = as_tester;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pg_query(url,
                       "SELECT relnamespace::regnamespace FROM pg_class WHERE relname = "
                       "'things'"),
              schema + "\n");
  }
}

// Every word that ends the transaction of a migration is seen, in any case,
// and brings the warning that it was not applied atomically; an entry point
// that opts out of the transaction gets no warning of the command's, whatever
// it does with transactions.
TEST_F(ApplySessionTest, WarnsOfEachWordThatEndsTheTransaction) {
  const std::string warning =
      "trelvo-apply: warning: the migration 2-x ended its transaction itself, so it was not "
      "applied atomically\n";
  const std::string opt_out = "-- trelvo: no-transaction\n";
  const struct {
    const char *what;
    std::string up;
    std::string err;
    std::vector<std::string> ran;
  } cases[] = {
      {"ROLLBACK", mark("a") + "ROLLBACK;\n" + mark("b"), warning, {"1", "b", "3"}},
      {"rollback in lower case", mark("a") + "rollback;\n" + mark("b"), warning, {"1", "b", "3"}},
      {"PREPARE TRANSACTION",
       mark("a") + "PREPARE TRANSACTION 't_apply_prepared';\n" + mark("b"),
       warning,
       {"1", "b", "3"}},
      {"opted out", opt_out + mark("a"), "", {"1", "a", "3"}},
      {"opted out, a transaction of its own",
       opt_out + "BEGIN;\n" + mark("a") + "COMMIT;\n",
       "",
       {"1", "a", "3"}},
      {"opted out, a transaction left open", opt_out + "BEGIN;\n" + mark("a"), "", {"1", "a", "3"}},
      {"opted out, with a shell command and ROLLBACK",
       opt_out + "\\set x 1\nBEGIN;\n" + mark("a") + "ROLLBACK;\n" + mark("b"),
       "",
       {"1", "b", "3"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    start_afresh();
    migration("1-ok", mark("1"));
    migration("2-x", c.up);
    migration("3-after", mark("3"));
    const RunResult r = apply();
    // A prepared transaction stays until it is rolled back, and keeps the
    // database from being dropped.
    for (const std::string &gid : lines(pg_query(
             url, "SELECT gid FROM pg_prepared_xacts WHERE database = current_database()")))
      pg_query(url, "ROLLBACK PREPARED '" + gid + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out,
              "Applied migration: 1-ok\nApplied migration: 2-x\nApplied migration: 3-after\n");
    EXPECT_EQ(recorded(), (std::vector<std::string>{hex("1-ok"), hex("2-x"), hex("3-after")}));
    EXPECT_EQ(ran(), c.ran);
  }
}

// A notification that reaches a session listening since its entry point
// (outside a transaction, or after a COMMIT of its own) is printed by psql
// with the next statement, ours: on standard output, as the entry point's
// own output, and never read as an answer, not even one that looks like
// ours.
TEST_F(ApplySessionTest, NotificationAfterAnEntryPointIsTheUsersOutput) {
  const std::string notify = "LISTEN t_apply_channel;\n\\! psql -X -q -d '" + url +
                             "' -c \"SELECT pg_notify('t_apply_channel', chr(10) || 'x' || "
                             "chr(10))\" >/dev/null\n";
  const std::string note =
      "Asynchronous notification \"t_apply_channel\" with payload \"\nx\n\" received from server "
      "process with PID N.\n";
  const std::string opt_out = "-- trelvo: no-transaction\n";
  const struct {
    const char *what;
    std::string up, down;
    bool revert;
    std::string out, err_end;
  } cases[] = {
      {"outside a transaction", opt_out + notify, "", false,
       note + "Applied migration: 1-listens\n",
       "trelvo-apply: stopped at migration 2-fails, which is not recorded as applied\n"},
      {"after a COMMIT of its own", "LISTEN t_apply_channel;\nCOMMIT;\n" + notify, "", false,
       note + "Applied migration: 1-listens\n",
       "trelvo-apply: stopped at migration 2-fails, which is not recorded as applied\n"},
      {"reverted", mark("1"), opt_out + notify, true, note + "Reverted migration: 1-listens\n", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    start_afresh();
    migration("1-listens", c.up, c.down);
    if (c.revert)
      ASSERT_EQ(apply().status, 0);
    else
      migration("2-fails", "SELECT 1/0;\n");
    const RunResult r = apply({}, c.revert);
    EXPECT_EQ(r.status, c.revert ? 0 : 3) << r.err;
    // The notifying session's process id, which varies, as N.
    std::string out = r.out;
    const std::size_t pid = out.find("PID ");
    if (pid != std::string::npos) {
      const std::size_t digits = out.find_first_not_of("0123456789", pid + 4);
      out.replace(pid + 4, digits - pid - 4, "N");
    }
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(r.err.ends_with(c.err_end)) << r.err;
  }
}

}  // namespace
