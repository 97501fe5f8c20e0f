/*
 * Runs a program to its end as a child with captured output, and carries the text, file and folder
 * helpers that tests need around it. run_trelvo adds the program name, run_trelvo_argv picks the
 * binary and an optional emulator from the environment, and run_program forks, drains both
 * channels and then waits. TempDirTest ties these together: SetUp makes a temporary folder,
 * options points a child's PATH and working folder into it, and TearDown removes it. log_lines
 * takes caught standard error apart again.
 */
#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The pointers lead into the strings' own buffers, so strings must stay alive and unchanged until
// execve; the null at the end is how execve finds the last one.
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
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(c.write_end, TCSANOW, &t);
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

// Reads both channels until the child has closed them (a pty master
// reports EIO once the last slave is gone).
void drain(Channel &out, Channel &err, RunResult &result) {
  // fds holds the working copy of both numbers: -1 here marks a closed channel, which poll then
  // skips, while the Channel objects keep their stale numbers and must not be read from again.
  struct pollfd fds[2] = {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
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
        close(fds[i].fd);
        fds[i].fd = -1;
        open_count--;
      }
    }
  }
}

}  // namespace

RunResult run_program(const std::string &program, const std::vector<std::string> &argv,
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
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out.write_end, 1) < 0 ||
        dup2(err.write_end, 2) < 0)
      _exit(126);
    // A new session starts without a controlling terminal, so the child cannot reach the test's
    // one through /dev/tty.
    if (options.terminal != Terminal::none)
      setsid();
    if (!options.stdout_path.empty()) {
      const int fd = open(options.stdout_path.c_str(), O_WRONLY);
      if (fd < 0 || dup2(fd, 1) < 0)
        _exit(126);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
      _exit(126);
    if (options.no_file_size) {
      struct rlimit limit = {0, 0};
      setrlimit(RLIMIT_FSIZE, &limit);
      signal(SIGXFSZ, SIG_IGN);
    }
    execve(program.c_str(), c_args.data(), c_env.data());
    _exit(127);
  }
  // The parent's copies would keep both channels open for ever, and drain would never see their
  // end.
  close(out.write_end);
  close(err.write_end);

  RunResult result;
  // Reading comes before waiting: a child that writes more than a pipe holds blocks until someone
  // reads, and waitpid would then never return.
  drain(out, err, result);
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      throw std::runtime_error("waitpid failed");
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Streams capture_streams(const std::function<void()> &call) {
  std::FILE *sinks[2] = {std::tmpfile(), std::tmpfile()};
  int saved[2];
  // Flushed before the switch, so text already buffered goes to the old streams and not into the
  // caught ones.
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
    // The descriptor made by dup2 shares its offset with the file, which therefore stands at the
    // end of what was written.
    std::rewind(sinks[fd - 1]);
    for (int c; (c = std::fgetc(sinks[fd - 1])) != EOF;)
      *texts[fd - 1] += static_cast<char>(c);
    std::fclose(sinks[fd - 1]);
  }
  return caught;
}

RunResult run_trelvo_argv(const std::vector<std::string> &argv, const RunOptions &options) {
  const char *binary = std::getenv("TRELVO_TEST_BINARY");
  const std::string tool = binary != nullptr && binary[0] != '\0' ? binary : TRELVO_BINARY;
  const char *emulator = std::getenv("TRELVO_TEST_EMULATOR");
  if (emulator == nullptr || emulator[0] == '\0')
    return run_program(tool, argv, options);
  // The emulator sets the tool's argv[0] itself; an empty vector becomes
  // a lone empty name, as newer kernels pass it.
  std::vector<std::string> emulated = {emulator, "-0", argv.empty() ? "" : argv[0], tool};
  // argv[0] already went in after -0, so {"trelvo", "create"} ends as emulator, -0, trelvo, tool,
  // create.
  if (!argv.empty())
    emulated.insert(emulated.end(), argv.begin() + 1, argv.end());
  return run_program(emulator, emulated, options);
}

RunResult run_trelvo(const std::vector<std::string> &args, const RunOptions &options) {
  std::vector<std::string> argv = {"trelvo"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_trelvo_argv(argv, options);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string &path, const std::string &content, int mode) {
  {
    std::ofstream outfile(path, std::ios::binary | std::ios::trunc);
    outfile << content;
  }
  // The inner block has closed the file by now, so its content is written out and a script can be
  // executed at once. chmod sets the mode exactly, untouched by the umask.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool is_folder(const std::string &path) {
  struct stat st {};
  // lstat does not follow links, so a link to a folder is no folder here.
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> tree(const std::string &root) {
  std::vector<std::string> entries;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    entries.push_back((entry.is_directory() ? "d " : "f ") + rel);
  }
  // The iterator's order is unspecified. Sorted, the "d " entries all come before the "f " ones.
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string created_lines(const std::string &folder) {
  return "Created migration: " + folder + "/up/00-entry-point.sql\n" +
         "Created migration: " + folder + "/down/00-entry-point.sql\n";
}

std::string printed_seconds(const std::string &text, const std::string &lead) {
  const std::size_t start = text.find(lead);
  if (start == std::string::npos)
    return "";
  const std::size_t digits = start + lead.size();
  // With digits to the very end, npos makes substr take the rest; with none after lead the result
  // is empty.
  const std::size_t end = text.find_first_not_of("0123456789", digits);
  return text.substr(digits, end - digits);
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

namespace {

LogLine split_log_line(const std::string &text) {
  LogLine l;
  l.message = text;
  // A 'd' stands for a digit and the rest for itself. Values are not checked, so a month of 99
  // passes.
  const std::string shape = "dddd-dd-dd dd:dd:dd ";
  if (text.size() < shape.size())
    return l;
  for (std::size_t i = 0; i < shape.size(); i++) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
      return l;
  }
  // In "2024-01-02 03:04:05 12 INFO: a: b" the space is at 22 and the colon at 27, so line is
  // "12", level "INFO" and message "a: b"; only the first ": " counts.
  const std::size_t level_at = text.find(' ', shape.size());
  const std::size_t colon = text.find(": ", shape.size());
  if (level_at == std::string::npos || colon == std::string::npos || colon < level_at)
    return l;
  l.line = text.substr(shape.size(), level_at - shape.size());
  if (l.line.empty() || l.line.find_first_not_of("-0123456789") != std::string::npos)
    return l;
  l.is_log = true;
  l.time = text.substr(0, shape.size() - 1);
  l.level = text.substr(level_at + 1, colon - level_at - 1);
  l.message = text.substr(colon + 2);
  return l;
}

}  // namespace

std::vector<LogLine> log_lines(const std::string &text) {
  std::vector<LogLine> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without its end is kept: "a\n\nb" gives three entries, the middle one empty,
    // while "a\n" gives one.
    if (end == std::string::npos)
      end = text.size();
    lines.push_back(split_log_line(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

void TempDirTest::SetUp() {
  // mkdtemp writes the final name over the X's, so this has to be an array and not a string
  // literal.
  char pattern[] = "/tmp/trelvo-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  root = pattern;
  dir = root + "/work";
  bin = root + "/bin";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  working_psql();
}

void TempDirTest::TearDown() {
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

void TempDirTest::fake_psql(const std::string &body) {
  // The body runs with the PATH the child passes on; the one set by options is bin alone, so it
  // needs shell builtins or full paths.
  write_file(bin + "/psql", "#!/bin/sh\n" + body, 0755);
}

RunOptions TempDirTest::options(std::vector<std::string> extra_env) const {
  RunOptions o;
  o.env = {"PATH=" + bin};
  o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
  o.cwd = dir;
  return o;
}
