// Running the built binary and other programs as child processes, with a
// given argument vector, environment and optional pseudo-terminal, and
// catching what the test process itself writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Which of the child's output streams is a pseudo-terminal instead of a pipe.
enum class Terminal { none, stdout_only, stderr_only };

struct RunOptions {
  std::vector<std::string> env;  // the child's whole environment, "NAME=value"
  std::string cwd;               // empty: the test's own working folder
  Terminal terminal = Terminal::none;
  std::string stdout_path;       // non-empty: standard output goes to this file instead
  std::string stderr_path;       // non-empty: standard error goes to this file instead
  std::string stdin_path;        // non-empty: standard input reads this file, not /dev/null
  bool no_file_size = false;     // RLIMIT_FSIZE 0 and SIGXFSZ ignored
  bool sigchld_ignored = false;  // started with SIGCHLD ignored, as some launchers do
  std::vector<int> blocked;      // signals blocked in the child's mask at start
  std::vector<int> closed;       // descriptors closed at start (0, 1 or 2)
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

// A child started and not yet waited for, whose output is read while the
// test waits for it. The test's own thread starts every child and does the
// rest meanwhile: under the emulator a child forked while another thread
// of the test's makes a system call on a descriptor may hang before it
// runs. Destroyed before it was waited for, it is killed with its group.
struct Started {
  pid_t pid = -1;              // -1 once waited for
  int channels[2] = {-1, -1};  // its standard output and error, until it closes them
  bool target = false;         // run through the emulator, whose report is dropped
  RunResult result;            // what it wrote so far; its status once it ended
  Started() = default;
  Started(Started &&other) noexcept;
  Started &operator=(Started &&other) noexcept;
  ~Started();
};

// Starts program with exactly argv (argv[0] included, possibly empty). The
// child leads a process group of its own, with no core dumps, so that a
// signal it sends to its group reaches no test.
Started start_program(const std::string &program, const std::vector<std::string> &argv,
                      const RunOptions &options);

// Reads what started writes until it has ended and is waited for, or for
// timeout when it is not negative; whether it has ended.
bool wait_program(Started &started, std::chrono::milliseconds timeout);

// Waits for started to end; what it left.
RunResult finish_program(Started &started);

// Runs program as start_program does and returns what it left.
RunResult run_program(const std::string &program, const std::vector<std::string> &argv,
                      const RunOptions &options);

// The command that runs program, built for the build's target, with argv:
// through the emulator the build runs its tests with, when it is cross-built.
std::vector<std::string> target_command(const std::string &program,
                                        const std::vector<std::string> &argv);

// As start_program, for a program built for the build's target: through
// the emulator the build runs its tests with, when it is cross-built.
Started start_target_program(const std::string &program, const std::vector<std::string> &argv,
                             const RunOptions &options);

// As run_program, for a program built for the build's target.
RunResult run_target_program(const std::string &program, const std::vector<std::string> &argv,
                             const RunOptions &options);

// True when the build's programs, the tests among them, run under an emulator.
bool emulated();

// Runs the built trelvo binary with exactly argv.
RunResult run_trelvo_argv(const std::vector<std::string> &argv, const RunOptions &options);

// Runs the trelvo binary under test; args follow the program name "trelvo".
RunResult run_trelvo(const std::vector<std::string> &args, const RunOptions &options);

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

// A program of the system's own folders, or empty where it is not installed.
std::string system_program(const std::string &name);

// True under CI, where a test that cannot run must fail instead of skipping.
bool running_in_ci();
