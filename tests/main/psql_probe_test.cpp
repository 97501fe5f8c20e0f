// The start-up probe for psql, through the binary with stand-in clients on
// PATH.
#include <csignal>
#include <filesystem>

#include "support/output.h"
#include "support/temp_dir.h"

namespace {

const char missing[] = "Error: psql is not installed or not in PATH.\n";

using ProbeTest = TempDirTest;

TEST_F(ProbeTest, OnlyTheExitStatusOfVersionDecides) {
  const struct {
    const char *what;
    std::string script;  // empty: no psql on PATH
    bool present;
    int mode = 0755;
    const char *path = nullptr;  // the run's PATH; nullptr: the folder of the stand-in
  } cases[] = {
      {"exits 0", "exit 0\n", true},
      {"chatty on both streams", "echo psql 15; echo oops >&2; exit 0\n", true},
      {"absent", "", false},
      {"exits 3", "echo psql 15\nexit 3\n", false},
      {"killed", "kill -9 $$\n", false},
      {"not executable", "exit 0\n", false, 0644},
      {"empty PATH", "exit 0\n", false, 0755, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(bin + "/psql");
    if (!c.script.empty())
      write_file(bin + "/psql", "#!/bin/sh\n" + c.script, c.mode);
    RunOptions o = options();
    if (c.path != nullptr)
      o.env = {std::string("PATH=") + c.path};
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"create"}}) {
      SCOPED_TRACE(args.size());
      const RunResult r = run_trelvo(args, o);
      EXPECT_EQ(r.status, c.present ? 0 : 1);
      if (c.present) {
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out, "");
      } else {
        EXPECT_EQ(r.err, missing);
        EXPECT_EQ(r.out, "");
      }
    }
    std::filesystem::remove_all(dir + "/migrations");
  }
}

// Without PATH in the environment the shell searches the system's default
// path, as posix_spawnp does; only an empty PATH means no search path.
TEST_F(ProbeTest, UnsetPathFindsTheClientOnTheDefaultPath) {
  if (!have("psql", !system_program("psql").empty()))
    return;
  RunOptions o = options();
  o.env = {};
  const RunResult r = run_trelvo({"create", "-n", "x"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, created_lines("migrations/" + printed_seconds(r.out, "migrations/") + "-x"));
}

TEST_F(ProbeTest, EmptyPathRunsNoClientFromTheWorkingFolder) {
  write_file(dir + "/psql", "#!/bin/sh\ntouch \"$0.ran\"\nexit 0\n", 0755);
  RunOptions o = options({"LOG_LEVEL=LOG"});
  o.env[0] = "PATH=";
  const RunResult r = run_trelvo({"create", "-n", "x"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::vector<LogLine> lines = log_lines(r.err);
  ASSERT_EQ(lines.size(), 4u) << r.err;
  EXPECT_EQ(lines[2].message, "psql is not installed...");
  EXPECT_EQ(lines[3].message, "Error: psql is not installed or not in PATH.");
  EXPECT_FALSE(std::filesystem::exists(dir + "/psql.ran"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/migrations"));
}

TEST_F(ProbeTest, FailedVersionCheckIsLoggedBeforeTheError) {
  fake_psql("printf '%s\\n' \"$@\" >> \"$PROBE_LOG\"\nexit 1\n");
  const std::string probe_log = root + "/probe.log";
  const RunResult r = trelvo({"create", "-n", "x"}, {"PROBE_LOG=" + probe_log, "LOG_LEVEL=DEBUG"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(probe_log), "--version\n");
  EXPECT_TRUE(tree(dir).empty());
  const std::vector<LogLine> lines = log_lines(r.err);
  ASSERT_EQ(lines.size(), 4u) << r.err;
  const char *messages[] = {"init", "checking psql installed...", "psql is not installed...",
                            "Error: psql is not installed or not in PATH."};
  for (std::size_t i = 0; i < 4; i++) {
    EXPECT_EQ(lines[i].is_log, i < 3);
    EXPECT_EQ(lines[i].message, messages[i]);
  }
  EXPECT_EQ(r.err.back(), '\n');
}

// Whoever starts the tool may have SIGCHLD ignored, which has the kernel
// reap children before anyone can wait for them.
TEST_F(ProbeTest, SigchldIgnoredByTheCallerStillFindsTheClient) {
  RunOptions o = options();
  o.sigchld_ignored = true;
  const RunResult r = run_trelvo({"create", "-n", "x"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Created migration: "), std::string::npos);
}

// A Ctrl-C or Ctrl-\ while the probe runs reaches the whole process group;
// the tool must end by it too, as its caller would see for any other command.
TEST_F(ProbeTest, InterruptDuringTheProbeEndsTheRunByThatSignal) {
  const struct {
    const char *name;
    int number;
  } signals[] = {{"INT", SIGINT}, {"QUIT", SIGQUIT}};
  for (const auto &s : signals) {
    SCOPED_TRACE(s.name);
    fake_psql(std::string("kill -") + s.name + " 0\nsleep 5\n");
    const RunResult r = trelvo({"create", "-n", "x"});
    EXPECT_EQ(r.status, 128 + s.number);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(tree(dir).empty());
  }
}

}  // namespace
