/*
 * Starts a program with fork and execve, gathers both its output streams, and turns its end into
 * one status number. start_program returns a Started that owns the pid and two read ends;
 * wait_program alternates between draining those and asking for the exit, and sets the pid to -1
 * once the child is reaped. The run_ functions come down to a start followed by finish_program,
 * and the target ones put the emulator's command in front when one was built in. A Started dropped
 * early kills its child, so ownership moves and is not copied.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace {

std::vector<char *> c_vector(std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  for (std::string &s : strings)
    pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// An output channel of the child: a pipe, or the master side of a pty whose
// slave has no output processing, so that the bytes arrive as written.
struct Channel {
  int read_end = -1;
  int write_end = -1;
};

Channel open_channel(bool terminal) {
  Channel c;
  if (terminal) {
    if (openpty(&c.read_end, &c.write_end, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
    struct termios t {};
    tcgetattr(c.write_end, &t);
    // With OPOST left on, the terminal would turn each "\n" into "\r\n".
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(c.write_end, TCSANOW, &t);
    // openpty sets no close-on-exec flag, unlike pipe2 below. Without it another child started
    // meanwhile would inherit the write end, and drain would not see the channel close until that
    // child ended too.
    fcntl(c.read_end, F_SETFD, FD_CLOEXEC);
    fcntl(c.write_end, F_SETFD, FD_CLOEXEC);
  } else {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    c.read_end = fds[0];
    c.write_end = fds[1];
  }
  return c;
}

// Reads both channels into result until the child has closed them (a pty
// master reports EIO once the last slave is gone), or for timeout_ms when
// it is not negative; true once both are closed.
bool drain(int (&channels)[2], RunResult &result, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string *sinks[2] = {&result.out, &result.err};
  while (channels[0] >= 0 || channels[1] >= 0) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return false;
      wait_ms = static_cast<int>(left.count());
    }
    // poll skips a negative descriptor and reports no events for it, so a closed channel can keep
    // its place and the index still matches sinks.
    struct pollfd fds[2] = {{channels[0], POLLIN, 0}, {channels[1], POLLIN, 0}};
    if (poll(fds, 2, wait_ms) < 0) {
      if (errno == EINTR)
        continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(channels[i]);
        // channels is the caller's own array: the -1 ends the loop here and keeps ~Started from
        // closing the number a second time.
        channels[i] = -1;
      }
    }
  }
  return true;
}

// Drops the emulator's own report of a signal that dumps core, which is no
// output of the program's.
void drop_emulator_report(std::string &err) {
  const std::string report = "qemu: uncaught target signal ";
  const std::size_t at = err.rfind(report);
  // Just a report that begins a line and is the last line goes: "a\nqemu: uncaught target signal
  // 6\n" becomes "a\n".
  if (at != std::string::npos && (at == 0 || err[at - 1] == '\n') &&
      err.find('\n', at) == err.size() - 1)
    err.erase(at);
}

}  // namespace

Started start_program(const std::string &program, const std::vector<std::string> &argv,
                      const RunOptions &options) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = options.env;
  std::vector<char *> c_args = c_vector(args);
  std::vector<char *> c_env = c_vector(env);
  Channel out = open_channel(options.terminal == Terminal::stdout_only);
  Channel err = open_channel(options.terminal == Terminal::stderr_only);

  const pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null_fd =
        open(options.stdin_path.empty() ? "/dev/null" : options.stdin_path.c_str(), O_RDONLY);
    // A failing child leaves by _exit, which skips the exit handlers and the unflushed stdio
    // buffers copied from the test. 126 means the setup failed, 127 below that execve did.
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out.write_end, 1) < 0 ||
        dup2(err.write_end, 2) < 0)
      _exit(126);
    // setsid makes a new group as well as a session, so either way the group number equals the
    // pid, which the kill(-pid) in ~Started relies on.
    if (options.terminal != Terminal::none)
      setsid();
    else
      setpgid(0, 0);
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (options.sigchld_ignored)
      signal(SIGCHLD, SIG_IGN);
    // The files are opened without O_CREAT, so they must exist, and before chdir, so relative
    // paths start at the test's folder. The redirected channel simply stays empty.
    const std::string *paths[] = {&options.stdout_path, &options.stderr_path};
    for (int target = 1; target <= 2; target++) {
      const std::string &path = *paths[target - 1];
      if (path.empty())
        continue;
      const int fd = open(path.c_str(), O_WRONLY);
      if (fd < 0 || dup2(fd, target) < 0)
        _exit(126);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
      _exit(126);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int sig : options.blocked)
      sigaddset(&blocked, sig);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    // Closed after the files are opened, because open takes the lowest free number and would
    // otherwise land on 0, 1 or 2.
    for (const int fd : options.closed)
      close(fd);
    if (options.no_file_size) {
      struct rlimit limit = {0, 0};
      setrlimit(RLIMIT_FSIZE, &limit);
      // Ignored, the signal no longer kills the program: its writes to files fail with EFBIG
      // instead. An ignored signal stays ignored across execve.
      signal(SIGXFSZ, SIG_IGN);
    }
    execve(program.c_str(), c_args.data(), c_env.data());
    _exit(127);
  }
  close(out.write_end);
  close(err.write_end);
  Started started;
  started.pid = pid;
  started.channels[0] = out.read_end;
  started.channels[1] = err.read_end;
  return started;
}

Started::Started(Started &&other) noexcept { *this = std::move(other); }

// Whatever this object held passes to other, whose destructor then kills and reaps that child. The
// move constructor swaps in its defaults, so there other is left owning nothing.
Started &Started::operator=(Started &&other) noexcept {
  std::swap(pid, other.pid);
  std::swap(channels, other.channels);
  std::swap(target, other.target);
  std::swap(result, other.result);
  return *this;
}

// A pid of -1 means the child was reaped, so nothing is killed. The second kill reaches a child
// that has not yet made its own group, and waitpid leaves no zombie.
Started::~Started() {
  if (pid > 0) {
    // Left by a test that stopped early: its whole group goes with it.
    (void)kill(-pid, SIGKILL);
    (void)kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (const int fd : channels)
    if (fd >= 0)
      close(fd);
}

bool wait_program(Started &started, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (started.pid > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // -1 stands for no limit. A passed deadline is clamped to 0, which allows one last look before
    // the return of false below.
    const int left_ms = timeout.count() < 0 ? -1 : std::max<int>(0, static_cast<int>(left.count()));
    int status;
    if (drain(started.channels, started.result, left_ms)) {
      // A child may close both streams and run on, so with a limit waitpid must not block; the
      // loop asks again after a 1 ms sleep.
      const pid_t waited = waitpid(started.pid, &status, left_ms < 0 ? 0 : WNOHANG);
      if (waited < 0 && errno != EINTR)
        throw std::runtime_error("waitpid failed");
      if (waited == started.pid) {
        started.pid = -1;
        // A child killed by SIGKILL, signal 9, gives 137, the number a shell reports.
        started.result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (started.target)
          drop_emulator_report(started.result.err);
        continue;
      }
    }
    if (left_ms == 0)
      return false;
    if (left_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

RunResult finish_program(Started &started) {
  (void)wait_program(started, std::chrono::milliseconds(-1));
  return started.result;
}

RunResult run_program(const std::string &program, const std::vector<std::string> &argv,
                      const RunOptions &options) {
  Started started = start_program(program, argv, options);
  return finish_program(started);
}

Streams capture_streams(const std::function<void()> &call) {
  std::FILE *sinks[2] = {std::tmpfile(), std::tmpfile()};
  int saved[2];
  std::fflush(stdout);
  std::fflush(stderr);
  for (int fd = 1; fd <= 2; fd++) {
    saved[fd - 1] = dup(fd);
    dup2(fileno(sinks[fd - 1]), fd);
  }
  call();
  std::fflush(stdout);
  std::fflush(stderr);
  Streams caught;
  std::string *texts[2] = {&caught.out, &caught.err};
  for (int fd = 1; fd <= 2; fd++) {
    dup2(saved[fd - 1], fd);
    close(saved[fd - 1]);
    std::rewind(sinks[fd - 1]);
    for (int c; (c = std::fgetc(sinks[fd - 1])) != EOF;)
      *texts[fd - 1] += static_cast<char>(c);
    std::fclose(sinks[fd - 1]);
  }
  return caught;
}

bool emulated() { return TRELVO_EMULATOR[0] != '\0'; }

std::vector<std::string> target_command(const std::string &program,
                                        const std::vector<std::string> &argv) {
  if (!emulated())
    return argv;
  // The emulator's command: the program and its options, split at spaces.
  std::vector<std::string> command;
  const std::string emulator = TRELVO_EMULATOR;
  // Cuts at each space: "a -L b" gives three words. At the last word find returns npos, substr
  // takes the rest, and the loop ends.
  for (std::size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
    end = emulator.find(' ', start);
    command.push_back(emulator.substr(start, end - start));
  }
  // The emulator sets the program's argv[0] itself; an empty vector becomes
  // a lone empty name, as newer kernels pass it.
  command.insert(command.end(), {"-0", argv.empty() ? "" : argv[0], program});
  if (!argv.empty())
    command.insert(command.end(), argv.begin() + 1, argv.end());
  return command;
}

Started start_target_program(const std::string &program, const std::vector<std::string> &argv,
                             const RunOptions &options) {
  if (!emulated())
    return start_program(program, argv, options);
  const std::vector<std::string> command = target_command(program, argv);
  // execve searches no PATH, so the emulator's first word has to be a path.
  Started started = start_program(command[0], command, options);
  started.target = true;
  return started;
}

RunResult run_target_program(const std::string &program, const std::vector<std::string> &argv,
                             const RunOptions &options) {
  Started started = start_target_program(program, argv, options);
  return finish_program(started);
}

RunResult run_trelvo_argv(const std::vector<std::string> &argv, const RunOptions &options) {
  return run_target_program(TRELVO_BINARY, argv, options);
}

RunResult run_trelvo(const std::vector<std::string> &args, const RunOptions &options) {
  std::vector<std::string> argv = {"trelvo"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_trelvo_argv(argv, options);
}

std::string system_program(const std::string &name) {
  for (const std::string folder : {"/usr/bin/", "/bin/"})
    if (access((folder + name).c_str(), X_OK) == 0)
      return folder + name;
  return "";
}

bool running_in_ci() {
  const char *ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
  const char *old = std::getenv(name);
  // Kept apart from old_, since a variable set to an empty value must come back as set. The old
  // text is copied because setenv may overwrite what getenv returned.
  had_ = old != nullptr;
  if (had_)
    old_ = old;
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}
