// trelvo-apply with a stand-in psql that never connects, as one asking for
// a password: a signal, or a folder it cannot apply, ends the run at once;
// with one that answers what it is told to: an answer not asked for, and a
// signal while a migration commits; and no psql is run that PATH does not
// name.
#include <signal.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/apply.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using std::chrono::steady_clock;

class ApplyStandInTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    stand_in("");
    std::filesystem::create_directories(dir + "/migrations/1-a/up");
    write_file(dir + "/migrations/1-a/up/00-entry-point.sql", "SELECT 1;\n");
  }

  // A psql that runs first, then writes its signal mask (as hex), its
  // parent's pid and its own, then waits 30 s for nothing.
  void stand_in(const std::string &first) {
    fake_psql(first +
              "while read -r key value; do [ \"$key\" = SigBlk: ] && echo \"$value\"; done " +
              "</proc/$$/status >'" + root + "/mask'\necho $PPID >'" + root +
              "/apply.pid'\necho $$ >'" + root + "/psql.new'\n/bin/mv '" + root + "/psql.new' '" +
              root + "/psql.pid'\nexec /bin/sleep 30\n");
  }

  // Runs trelvo-apply, which must refuse to go on (status 1, nothing on
  // standard output) well before the stand-in's 30 s are up.
  RunResult refused_run() const {
    const auto start = steady_clock::now();
    RunResult r =
        run_target_program(TRELVO_APPLY_BINARY, {"trelvo-apply", "postgresql:///x"}, options());
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    return r;
  }

  // Runs trelvo-apply; once the stand-in runs, calls act with
  // trelvo-apply's pid; returns the run and the time from act to its end.
  RunResult run_with(const std::function<void(pid_t)> &act, steady_clock::duration &after) {
    RunOptions o = options();
    o.blocked = blocked;
    Started run = start_target_program(TRELVO_APPLY_BINARY, {"trelvo-apply", "postgresql:///x"}, o);
    pid_t apply = 0;
    if (wait_for_file(root + "/psql.pid")) {
      std::ifstream(root + "/apply.pid") >> apply;
      std::ifstream(root + "/psql.pid") >> psql;
    }
    const steady_clock::time_point acted = steady_clock::now();
    if (apply > 1)
      act(apply);
    const RunResult r = finish_program(run);
    after = steady_clock::now() - acted;
    return r;
  }

  // Whether the stand-in still runs (a zombie has ended).
  bool psql_runs() const {
    std::ifstream stat("/proc/" + std::to_string(psql) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');
    return end != std::string::npos && line.substr(end + 2, 1) != "Z";
  }

  // A stand-in that answers the record (read twice) and its making, then
  // the entry point of 1-a once it has read it, through the gate that line
  // names ($gate, opened as psql opens it), and commits 1-a from then
  // until 0.2 s after a signal came (the gate is then another pipe than
  // the answers'), a commit that an interrupt sent at once meets; logs that
  // commit and an interrupt, heeded until then, and goes on with then,
  // the gate's file open as descriptor 5. The interrupt trelvo-apply sends
  // once the commit is answered is for a long statement after it, which
  // the stand-in has not; nor does it heed SIGTERM then, so that only
  // SIGKILL ends it.
  void committing_stand_in(const std::string &then) {
    fake_psql("r='" + root + "'\n" + R"sh(trap 'echo interrupted >>"$r/log"; exit 130' INT
printf '\\d f UTF8 1\n\\d f UTF8 1\nc ok\n' >&4
while IFS= read -r line; do case $line in '\i '*) break ;; esac; done <&3
gate=${line#*"\\o '"}; gate=${gate%%"'"*}
exec 5>"$gate"; echo e >&5
echo $PPID >"$r/apply.pid"; echo $$ >"$r/psql.new"; /bin/mv "$r/psql.new" "$r/psql.pid"
answers=$(/bin/readlink /proc/$$/fd/4)
until [ "$(/bin/readlink "$gate")" != "$answers" ]; do
  { /bin/sleep 0.01 & wait $!; } 2>/dev/null
done
{ /bin/sleep 0.2 & wait $!; } 2>/dev/null
echo x1 >>"$r/log"
trap '' INT TERM
)sh" + then);
  }

  pid_t psql = 0;
  std::vector<int> blocked;  // signals the caller of the run blocks
};

// A signal before psql has connected ends psql and the run at once: also
// when the caller blocked the signals (psql starts with them unblocked, the
// rest of the mask as inherited) or psql ignores SIGTERM. The stand-in
// would wait 30 s: the bound of 10 s leaves room for a loaded machine.
TEST_F(ApplyStandInTest, SignalWhilePsqlConnectsEndsTheRun) {
  const struct {
    const char *what;
    std::vector<int> blocked;
    std::string first;  // the stand-in's first line
  } takes[] = {
      {"as usual", {}, ""},
      {"with the signals blocked", {SIGINT, SIGTERM, SIGHUP, SIGUSR1}, ""},
      {"ignoring SIGTERM", {}, "trap '' TERM\n"},
  };
  for (const auto &take : takes)
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(take.what) + " " + std::to_string(sig));
      stand_in(take.first);
      blocked = take.blocked;
      std::filesystem::remove(root + "/psql.pid");
      steady_clock::duration after{};
      const RunResult r = run_with([sig](pid_t apply) { kill(apply, sig); }, after);
      ASSERT_NE(psql, 0) << r.err;
      EXPECT_LT(after, std::chrono::seconds(10));
      EXPECT_EQ(r.status, 128 + sig);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
      EXPECT_FALSE(psql_runs());
      unsigned long long mask = 0;
      std::ifstream(root + "/mask") >> std::hex >> mask;
      const auto bit = [](int s) { return 1ULL << (s - 1); };
      EXPECT_EQ(mask & (bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP)), 0u);
      EXPECT_EQ((mask & bit(SIGUSR1)) != 0, take.blocked.size() == 4) << mask;
    }
}

// A folder that cannot be applied, found while psql connects, ends psql and
// the run at once with its message. The stand-in would wait 30 s.
TEST_F(ApplyStandInTest, FolderItCannotApplyEndsAPsqlStillConnecting) {
  for (const RefusedFolder &c : refused_folders) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(root + "/psql.pid");
    for (const auto &entry : std::filesystem::directory_iterator(dir + "/migrations"))
      if (entry.path().filename() != "1-a")
        std::filesystem::remove_all(entry.path());
    make_refused_folder(dir + "/migrations", c, "SELECT 2;\n");
    const RunResult r = refused_run();
    EXPECT_EQ(r.err, c.err);
    // The stand-in may have been ended before it wrote its pid.
    psql = 0;
    std::ifstream(root + "/psql.pid") >> psql;
    if (psql != 0) {
      EXPECT_FALSE(psql_runs());
    }
  }
}

// An answer of psql's that trelvo-apply did not ask for, which a psql
// variable of an entry point or a search_path could bring about, is
// refused, not used: an index past the names, a backend that is no
// number, or a row in an escape COPY does not write. The stand-in answers
// (the record read twice: before the lock and under it), then waits 30 s.
TEST_F(ApplyStandInTest, RefusesAnAnswerItDidNotAskFor) {
  std::filesystem::create_directories(dir + "/migrations/2-b/up");
  write_file(dir + "/migrations/2-b/up/00-entry-point.sql", "SELECT 2;\n");
  const struct {
    const char *what;
    std::string answers;
  } cases[] = {
      {"an index past the names", "\\\\d f LATIN1 1\n\\\\d f LATIN1 1\nc bad 2\n"},
      {"an index that is no number", "\\\\d f LATIN1 1\n\\\\d f LATIN1 1\nc bad -1\n"},
      {"a backend that is no number", "\\\\d f LATIN1 1;\n"},
      {"a row COPY does not write", "\\\\x41\n\\\\d t UTF8 1\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake_psql("printf '" + c.answers + "' >&4\nexec /bin/sleep 30\n");
    const RunResult r = refused_run();
    EXPECT_EQ(r.err, "trelvo-apply: psql answered what trelvo-apply did not ask\n");
  }
}

// A signal while a migration commits waits for that commit's answer, with
// no interrupt, which would drop the line saying it was done; and the gate
// then holds psql before the next commit, and before an entry point that
// may end the transaction itself (COMMIT), which would keep part of its
// work whatever followed: its answer there waits until psql is killed.
// After 1-a's commit the stand-in reads on to the line that runs 2-b's
// entry point, and answers there through the gate it names; or logs that
// psql would run 2-b's entry point, unless that line begins at the gate.
// psql waiting at the gate is killed at once: a run that took the grace
// to end it would end 3 s after the signal.
TEST_F(ApplyStandInTest, SignalDuringACommitWaitsForItAndBeginsNothingMore) {
  const struct {
    const char *what;
    std::string entry;  // 2-b's
    std::string then;   // the stand-in's, once 1-a is committed
  } cases[] = {
      {"the next commit", "SELECT 1;\n", R"sh(echo x >&5; exec 5>&-
while IFS= read -r line; do case $line in '\i '*) break ;; esac; done <&3
gate=${line#*"\\o '"}; gate=${gate%%"'"*}
echo gate >>"$r/log"; exec 5>"$gate"; echo e >&5
echo x2 >>"$r/log"
)sh"},
      {"an entry point that commits itself", "INSERT INTO kept VALUES (1);\nCOMMIT;\n",
       R"sh(echo x >&5; exec 5>&-
while IFS= read -r line; do case $line in *"'2-b'"*) break ;; esac; done <&3
case $line in "\\o '/proc/"*)
  gate=${line#"\\o '"}; gate=${gate%%"'"*}
  echo gate >>"$r/log"; exec 5>"$gate"; echo g >&5 ;;
esac
echo ran 2-b >>"$r/log"
)sh"},
  };
  std::filesystem::create_directories(dir + "/migrations/2-b/up");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(root + "/psql.pid");
    std::filesystem::remove(root + "/log");
    write_file(dir + "/migrations/2-b/up/00-entry-point.sql", c.entry);
    committing_stand_in(c.then);
    steady_clock::duration after{};
    const RunResult r = run_with([](pid_t apply) { kill(apply, SIGTERM); }, after);
    ASSERT_NE(psql, 0) << r.err;
    EXPECT_EQ(read_file(root + "/log"), "x1\ngate\n");
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_LT(after, std::chrono::seconds(2));
  }
}

// No psql runs that PATH does not name: an empty PATH is not the working
// folder.
TEST_F(ApplyStandInTest, RunsNoPsqlThatPathDoesNotName) {
  write_file(dir + "/psql", "#!/bin/sh\n: >'" + root + "/ran'\n", 0755);
  const struct {
    const char *what;
    std::string path;
    std::string err;
  } cases[] = {
      {"an empty PATH", "", "trelvo-apply: cannot run psql: PATH is empty\n"},
      {"no psql on PATH", root + "/none",
       "trelvo-apply: cannot run psql: No such file or directory\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The emulator starts a child by fork and exec, and a program not found
    // then shows only as the child's status 127, not as an error of the start.
    if (emulated() && !c.path.empty())
      continue;
    RunOptions o = options();
    o.env[0] = "PATH=" + c.path;
    const RunResult r =
        run_target_program(TRELVO_APPLY_BINARY, {"trelvo-apply", "postgresql:///x"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(root + "/ran"));
  }
}

}  // namespace
