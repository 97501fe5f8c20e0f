#include "apply/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "main/child.h"

namespace {

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};

// How long a process is given to end after a signal before the next,
// harder one.
constexpr std::chrono::seconds grace{1};

// psql's input pipe: room for the text of a few thousand migrations, which
// psql then reads without waking trelvo-apply for more.
constexpr int input_pipe_size = 1 << 20;

// How often answers not waited for are read anyway, so that a process that
// writes to the answer pipe (one an entry point left) never stalls for long
// on a full pipe, and psql with it.
constexpr int answer_drain_ms = 100;

// Set up by take_signals.
int signal_fd = -1;
sigset_t start_mask;       // the mask psql starts with: the inherited one, but for ending signals
sigset_t default_signals;  // the signals psql starts with at their default action
bool have_terminal = false;
termios terminal_state{};  // restored when psql is ended while it may ask for a password

// The fields of /proc/<pid>/stat after the command, which may hold ") ",
// starting with the state; empty when there is no such process.
std::string stat_fields(const std::string &pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size())
    return "";
  return text.substr(close + 2);
}

// The descendants of pid, from the parent of each process in /proc.
std::vector<pid_t> descendants(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  if (DIR *proc = opendir("/proc")) {
    while (const dirent *entry = readdir(proc)) {
      char *end = nullptr;
      const long child = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0')
        continue;
      // The state, then the parent.
      const std::string fields = stat_fields(entry->d_name);
      if (fields.size() < 3)
        continue;
      const long parent = std::strtol(fields.c_str() + 2, nullptr, 10);
      children.emplace(static_cast<pid_t>(parent), static_cast<pid_t>(child));
    }
    closedir(proc);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> todo = {pid};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      found.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return found;
}

// Whether process pid is still running (not gone, nor a zombie).
bool running(pid_t pid) {
  const std::string fields = stat_fields(std::to_string(pid));
  return !fields.empty() && fields[0] != 'Z' && fields[0] != 'X';
}

// Sends signal_number to each running descendant of ours but psql not in
// seen yet, and adds it there.
void signal_new(int signal_number, pid_t psql, std::vector<pid_t> &seen) {
  for (const pid_t child : descendants(getpid()))
    if (child != psql && running(child) &&
        std::find(seen.begin(), seen.end(), child) == seen.end()) {
      (void)kill(child, signal_number);
      seen.push_back(child);
    }
}

// Waits up to ms for a signal, which it takes without acting on it: the
// run is ending.
void pause_for_signals(int ms) {
  pollfd fd = {signal_fd, POLLIN, 0};
  (void)poll(&fd, 1, ms);
  signalfd_siginfo info{};
  while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
}

// The status a shell gives for a wait status.
int shell_status(int status) {
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// The pipe fd is an end of, as /proc names it.
std::string pipe_name(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return "";
  return "pipe:[" + std::to_string(st.st_ino) + "]";
}

// Where the processes below us are, from the files they hold open: one
// the answer pipe, opened by psql to answer (descriptor 4 is psql's own),
// or one on the full pipe, opened through the gate after a signal.
struct Holding {
  bool answering = false;
  std::vector<pid_t> at_full;  // each waits there before anything it would commit
  // Each holding a socket: a psql, connected, even when a script on PATH
  // runs it as its child (libpq closes its socket on exec, so nothing psql
  // starts holds it).
  std::vector<pid_t> connected;
};

Holding holding(const Psql &p) {
  Holding h;
  for (const pid_t process : descendants(getpid())) {
    const std::string fds = "/proc/" + std::to_string(process) + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (dir == nullptr) {
      // Gone, or closed to us: it may be answering.
      h.answering = h.answering || running(process);
      continue;
    }
    while (const dirent *entry = readdir(dir)) {
      char link[64];
      const ssize_t n = readlinkat(dirfd(dir), entry->d_name, link, sizeof link - 1);
      if (n <= 0)
        continue;
      const std::string_view target(link, static_cast<std::size_t>(n));
      if (target == p.full_pipe)
        h.at_full.push_back(process);
      else if (target.starts_with("socket:") &&
               std::find(h.connected.begin(), h.connected.end(), process) == h.connected.end())
        h.connected.push_back(process);
      else if (target == p.answer_pipe && std::strcmp(entry->d_name, "4") != 0)
        h.answering = true;
    }
    closedir(dir);
  }
  return h;
}

// Moves fd to a number above those psql is given, close-on-exec.
int moved_up(int fd) {
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return moved;
}

}  // namespace

void take_signals() {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigemptyset(&default_signals);
  for (const int s : ending_signals) {
    struct sigaction current {};
    // A signal ignored at start stays ignored, psql's included.
    if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
      continue;
    sigaddset(&blocked, s);
    sigaddset(&default_signals, s);
  }
  // Ignored, SIGCHLD would leave no status to wait for.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)sigaction(SIGCHLD, &dfl, nullptr);
  sigaddset(&blocked, SIGCHLD);
  sigaddset(&default_signals, SIGCHLD);
  // A psql that ended is seen through SIGCHLD; a write to it must not kill us.
  struct sigaction ignore {
  }, pipe_was{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, &pipe_was) == 0 && pipe_was.sa_handler != SIG_IGN)
    sigaddset(&default_signals, SIGPIPE);
  (void)sigprocmask(SIG_BLOCK, &blocked, &start_mask);
  // Blocked by whoever started us, they would not reach psql.
  for (const int s : ending_signals)
    sigdelset(&start_mask, s);
  // What a shell command of an entry point leaves when psql goes stays
  // ours to find, signal and reap.
  (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
  // psql opens gate_path, in /proc, which the kernel closes to our own
  // user when our binary cannot be read (installed execute-only): every
  // commit would fail there.
  (void)prctl(PR_SET_DUMPABLE, 1);
  signal_fd = signalfd(-1, &blocked, SFD_CLOEXEC | SFD_NONBLOCK);
  // psql turns echo off to ask for a password; ended then, it cannot
  // turn it on again.
  const int tty = open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (tty >= 0) {
    have_terminal = tcgetpgrp(tty) == getpgrp() && tcgetattr(tty, &terminal_state) == 0;
    close(tty);
  }
}

namespace {

void read_answers(Psql &p) {
  char buffer[65536];
  while (p.answers >= 0) {
    const ssize_t n = read(p.answers, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n == 0) {
      // Every writer has gone: poll would report it again and again.
      close(p.answers);
      p.answers = -1;
    }
    if (n <= 0)
      return;
    p.answered = true;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); i++) {
      if (buffer[i] != '\n')
        continue;
      p.partial.append(buffer + line_start, i - line_start);
      // Only once applying: before, a line may be a record row, of any text.
      if (p.applying && p.partial.size() == 1 &&
          std::string_view("egxo").find(p.partial[0]) != std::string_view::npos) {
        p.last = p.partial[0];
        p.commits += p.last == 'x' ? 1 : 0;
      }
      p.lines.push_back(std::move(p.partial));
      p.partial.clear();
      line_start = i + 1;
    }
    p.partial.append(buffer + line_start, static_cast<std::size_t>(n) - line_start);
  }
}

void reap(Psql &p, bool block) {
  if (p.pid < 0 || p.status >= 0)
    return;
  int status = 0;
  const pid_t waited = wait_child(p.pid, &status, block ? 0 : WNOHANG);
  if (waited < 0 && errno == ECHILD) {
    // Reaped by someone else: gone, its status lost.
    p.status = 1;
  } else if (waited == p.pid) {
    p.status = shell_status(status);
  } else {
    return;
  }
  // Everything psql wrote is in the pipe now; a process it left may keep
  // the pipe open, so its end is not waited for.
  read_answers(p);
  p.written = p.queue.size();
  if (p.commands >= 0) {
    close(p.commands);
    p.commands = -1;
  }
}

void write_queue(Psql &p) {
  while (p.commands >= 0 && queued(p) > 0) {
    // Whole lines, at most PIPE_BUF at once, which a pipe takes whole or
    // not at all: psql, ended by a signal, never reads half a line of ours
    // (a line ending at EOF would run).
    std::size_t size = queued(p);
    if (size > PIPE_BUF) {
      const std::size_t end = p.queue.rfind('\n', p.written + PIPE_BUF - 1);
      size = end != std::string::npos && end >= p.written ? end + 1 - p.written : PIPE_BUF;
    }
    const ssize_t n = write(p.commands, p.queue.data() + p.written, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN)
        return;
      // psql has gone: what it leaves tells.
      p.written = p.queue.size();
      break;
    }
    p.written += static_cast<std::size_t>(n);
  }
  if (p.closing && p.commands >= 0 && queued(p) == 0) {
    close(p.commands);
    p.commands = -1;
  }
}

[[noreturn]] void on_signal(Psql &p, int signal_number) {
  // From now on a psql that opens the gate waits on the full pipe: what it
  // has not begun to commit, it never commits.
  (void)dup3(p.full, p.gate, O_CLOEXEC);
  p.queue.clear();
  p.written = 0;
  if (p.commands >= 0) {
    close(p.commands);
    p.commands = -1;
  }
  const pid_t psql = p.pid;
  if (!p.applying || p.status >= 0) {
    // Nothing was applied: psql may end as it likes, even asking for a
    // password.
    const std::vector<pid_t> children = descendants(getpid());
    terminate_psql(p);
    for (const pid_t child : children)
      if (child != psql)
        (void)kill(child, SIGKILL);
    throw RunEnded{128 + signal_number};
  }
  // psql answers "e" through the gate after an entry point: one that opened
  // it before the signal goes on to commit, and answers "x" once committed;
  // one that opened it after waits on the full pipe, and is killed there.
  // An interrupt is sent only once no commit can be under way: none while
  // psql holds a file it opened on the answer pipe (what it writes there is
  // read once it has closed it), nor after an "e" not yet followed by its
  // "x". Sent during a commit, it would drop the rest of the line, which
  // says the migration was done. Until then psql is left a grace. psql
  // heeds SIGINT before it reads its next line: a statement is cancelled,
  // and the transaction begun is rolled back when it goes. An entry point
  // with a backslash is held back, with nothing of ours after it: psql,
  // which ignores SIGINT while a shell command runs and would go on with the
  // entry point after it, is killed at once. A psql that outlives its
  // interrupt by the grace (blocked on a full output, say) is ended by
  // SIGTERM, then SIGKILL. Every process it started, even one it left, is
  // sent the signal, and killed when it outlives it by the grace.
  const auto signalled = std::chrono::steady_clock::now();
  std::vector<pid_t> seen;
  while (p.status < 0) {
    // What a file closed by now held is in the pipe: looked at first.
    const Holding h = holding(p);
    read_answers(p);
    for (const pid_t process : h.at_full)
      (void)kill(process, SIGKILL);
    const auto waited = std::chrono::steady_clock::now() - signalled;
    const bool held = p.held == p.commits;
    const bool committing = (h.answering || p.last == 'e') && p.last != 'o' && !held;
    // psql first: it may be about to go on. What it started is signalled
    // with it, never before: below a psql on PATH that is a script running
    // it as its child, the psql that commits is one of them, and one
    // interrupted cancels its statement.
    if (!h.at_full.empty() || (committing && waited < grace)) {
      // Its answer is awaited, or its end.
    } else if (held || waited >= 2 * grace) {
      // The psql a script on PATH runs too, before its shell command is
      // signalled: deaf to SIGINT while the command runs, it would read on
      // in the entry point once the command ended. Held, it is killed: a
      // script on PATH may have it ignore SIGTERM.
      const int hard = held || waited >= 3 * grace ? SIGKILL : SIGTERM;
      (void)kill(psql, hard);
      for (const pid_t process : h.connected)
        (void)kill(process, hard);
      signal_new(signal_number, psql, seen);
    } else {
      for (const pid_t process : descendants(getpid()))
        (void)kill(process, SIGINT);
    }
    // Woken by an answer too: a commit's is followed by more of the text.
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {p.answers, POLLIN, 0}};
    (void)poll(fds, 2, 10);
    pause_for_signals(0);
    reap(p, false);
  }
  const bool unsure = p.last == 'e' && p.held != p.commits;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    signal_new(signal_number, psql, seen);
    std::erase_if(seen, [](pid_t child) { return !running(child); });
    if (seen.empty())
      break;
    if (std::chrono::steady_clock::now() >= deadline + grace)
      break;
    if (std::chrono::steady_clock::now() >= deadline)
      for (const pid_t child : seen)
        (void)kill(child, SIGKILL);
    pause_for_signals(10);
  }
  throw RunEnded{128 + signal_number, unsure};
}

void pump(Psql &p, int timeout_ms, bool answers) {
  pollfd fds[3] = {{signal_fd, POLLIN, 0}, {answers ? p.answers : -1, POLLIN, 0}, {-1, POLLOUT, 0}};
  if (p.commands >= 0 && queued(p) > 0)
    fds[2].fd = p.commands;
  if (poll(fds, 3, timeout_ms) < 0)
    return;
  // A signal first: no text goes out after it.
  if ((fds[0].revents & POLLIN) != 0) {
    signalfd_siginfo info{};
    while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (static_cast<int>(info.ssi_signo) != SIGCHLD)
        on_signal(p, static_cast<int>(info.ssi_signo));
    }
    reap(p, false);
  }
  if ((fds[2].revents & (POLLOUT | POLLERR)) != 0)
    write_queue(p);
  // Read whenever awake, so that psql never waits on a full pipe.
  read_answers(p);
}

}  // namespace

bool start_psql(Psql &p, const std::string &url, std::string &error) {
  // The full pipe: the least a pipe holds, written until it takes no more.
  int full[2];
  if (pipe2(full, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::strerror(errno);
    return false;
  }
  p.full_reader = moved_up(full[0]);
  p.full = moved_up(full[1]);
  (void)fcntl(p.full, F_SETPIPE_SZ, 1);
  const std::string filling(PIPE_BUF, '\n');
  while (write(p.full, filling.data(), filling.size()) > 0) {
  }
  if (errno != EAGAIN || p.full_reader < 0 || p.full < 0) {
    error = std::strerror(errno);
    return false;
  }
  int commands[2], answers[2];
  if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // Above the standard streams, which stay the user's even when closed,
  // and above 3 and 4, which psql is given.
  for (int *fd : {&commands[0], &commands[1], &answers[0], &answers[1]})
    *fd = moved_up(*fd);
  p.commands = commands[1];
  p.answers = answers[0];
  p.gate = answers[1];
  p.answer_pipe = pipe_name(p.answers);
  p.full_pipe = pipe_name(p.full);
  (void)fcntl(p.commands, F_SETFL, O_NONBLOCK);
  // Refused past the system's limits: the pipe then keeps its size.
  (void)fcntl(p.commands, F_SETPIPE_SZ, input_pipe_size);
  (void)fcntl(p.answers, F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
  posix_spawn_file_actions_adddup2(&actions, answers[1], 4);
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setsigmask(&attributes, &start_mask);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // -X: no start-up file changes how the migrations run. Every option
  // comes before the URL's value, so any getopt parses it alike.
  std::string program = "psql", no_rc = "-X", quiet = "-q", variable = "-v",
              stop = "ON_ERROR_STOP=1", database = "-d", db_url = url, file = "-f",
              input = "/dev/fd/3";
  char *const argv[] = {program.data(),  no_rc.data(),  quiet.data(), variable.data(), stop.data(),
                        database.data(), db_url.data(), file.data(),  input.data(),    nullptr};
  const int spawned = posix_spawnp(&p.pid, "psql", &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(commands[0]);
  if (spawned != 0) {
    p.pid = -1;
    error = std::strerror(spawned);
    return false;
  }
  return true;
}

void send_text(Psql &p, std::string_view text) {
  // What was written goes, so that the queue holds no more than it is ahead.
  if (p.written == p.queue.size() || p.written >= 65536) {
    p.queue.erase(0, p.written);
    p.written = 0;
  }
  p.queue.append(text);
  // At once: psql may be waiting for it while the caller goes on.
  write_queue(p);
}

void close_input(Psql &p) {
  p.closing = true;
  write_queue(p);
}

bool next_answer(Psql &p, std::string &line) {
  while (!take_answer(p, line)) {
    if (p.status >= 0)
      return false;
    pump(p, -1, true);
  }
  return true;
}

bool next_answer_within(Psql &p, std::string &line, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!take_answer(p, line)) {
    if (p.status >= 0)
      return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      line.clear();
      return true;
    }
    pump(p, static_cast<int>(left.count()), true);
  }
  return true;
}

int finish_psql(Psql &p) {
  close_input(p);
  while (p.status < 0)
    pump(p, -1, true);
  return p.status;
}

void terminate_psql(Psql &p) {
  if (p.pid < 0 || p.status >= 0)
    return;
  // Its input ends too, so that a psql deaf to SIGTERM still ends; one that
  // outlives both is killed, since nothing was applied.
  if (p.commands >= 0) {
    close(p.commands);
    p.commands = -1;
  }
  (void)kill(p.pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (p.status < 0 && std::chrono::steady_clock::now() < deadline) {
    pause_for_signals(10);
    reap(p, false);
  }
  if (p.status < 0)
    (void)kill(p.pid, SIGKILL);
  reap(p, true);
  if (!p.answered && have_terminal) {
    const int tty = open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (tty >= 0) {
      (void)tcsetattr(tty, TCSANOW, &terminal_state);
      close(tty);
    }
  }
}

std::string answer_path(const Psql &p) { return "/proc/" + std::to_string(p.pid) + "/fd/4"; }

std::string gate_path(const Psql &p) {
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(p.gate);
}

void wait_psql(Psql &p, bool answers) { pump(p, answers ? -1 : answer_drain_ms, answers); }

bool take_answer(Psql &p, std::string &line) {
  if (p.lines.empty())
    return false;
  line = std::move(p.lines.front());
  p.lines.pop_front();
  return true;
}
