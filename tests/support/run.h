// Running the built binary and other programs as child processes, and the
// temporary-folder fixture the tests work in.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// Which of the child's output streams is a pseudo-terminal instead of a pipe.
enum class Terminal { none, stdout_only, stderr_only };

struct RunOptions {
  std::vector<std::string> env;  // the child's whole environment, "NAME=value"
  std::string cwd;               // empty: the test's own working folder
  Terminal terminal = Terminal::none;
  std::string stdout_path;    // non-empty: standard output goes to this file instead
  bool no_file_size = false;  // RLIMIT_FSIZE 0 and SIGXFSZ ignored
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// What call writes to this process's own standard output and error, caught
// at the descriptor level so that child processes it starts are caught too.
struct Streams {
  std::string out;
  std::string err;
};
Streams capture_streams(const std::function<void()> &call);

// Runs program with exactly argv (argv[0] included, possibly empty) and returns what it left.
RunResult run_program(const std::string &program, const std::vector<std::string> &argv,
                      const RunOptions &options);

// Runs the trelvo binary under test with exactly argv: the built one, or
// TRELVO_TEST_BINARY, prefixed by TRELVO_TEST_EMULATOR (a qemu-user
// program) when that is set.
RunResult run_trelvo_argv(const std::vector<std::string> &argv, const RunOptions &options);

// Runs the trelvo binary under test; args follow the program name "trelvo".
RunResult run_trelvo(const std::vector<std::string> &args, const RunOptions &options);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content, int mode = 0644);
bool is_folder(const std::string &path);

// Every entry below root, sorted, as "d rel/path" or "f rel/path".
std::vector<std::string> tree(const std::string &root);

// Sets (or, with nullptr, removes) an environment variable of the test
// process for one scope, restoring the old value at its end.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// The two lines a successful create prints for the migration folder at path.
std::string created_lines(const std::string &folder);

// The seconds of the migration folder named right after lead in text (a
// message or the output), or empty.
std::string printed_seconds(const std::string &text, const std::string &lead);

// A program of the system's own folders, or empty where it is not installed.
std::string system_program(const std::string &name);

// True under CI, where a test that cannot run must fail instead of skipping.
bool running_in_ci();

// One line of standard error, split as a log line when it is one.
struct LogLine {
  bool is_log = false;  // "<YYYY-MM-DD HH:MM:SS> <line> <LEVEL>: <message>"
  std::string time;
  std::string line;
  std::string level;
  std::string message;  // the whole line when it is no log line
};

// Standard error text split into lines without their line ends.
std::vector<LogLine> log_lines(const std::string &text);

// A fresh temporary folder per test, removed afterwards: dir is the working
// folder of the runs, bin beside it holds stand-in programs and is all of PATH.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Installs bin/psql as a shell script with the given body.
  void fake_psql(const std::string &body);
  // A psql that answers --version and exits 0.
  void working_psql() { fake_psql("exit 0\n"); }

  // Options running in dir with PATH=bin plus the extra variables.
  RunOptions options(std::vector<std::string> extra_env = {}) const;
  // Runs trelvo in dir with bin (a working psql unless the test replaced it) as PATH.
  RunResult trelvo(const std::vector<std::string> &args,
                   std::vector<std::string> extra_env = {}) const {
    return run_trelvo(args, options(std::move(extra_env)));
  }

  std::string root;
  std::string dir;
  std::string bin;
};
