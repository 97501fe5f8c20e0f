// psql as the executor: one session started with a pipe of ours for its
// commands and another for its answers, driven from one poll loop that also
// takes the signals that end the run.
#pragma once

#include <sys/types.h>

#include <deque>
#include <string>
#include <string_view>

// Thrown when the run must end at once with status: a signal came, or psql
// ended; whatever was to be said is said, but for unsure: psql ended with
// the commit of the migration after those it answered "x" for under way.
struct RunEnded {
  int status;
  bool unsure = false;
};

// Blocks SIGINT, SIGTERM and SIGHUP (those not ignored at start) and
// SIGCHLD, to be taken by the poll loop, and ignores SIGPIPE; once, first.
void take_signals();

// One psql session: "psql -X -q -v ON_ERROR_STOP=1 -d URL -f /dev/fd/3",
// answering through its descriptor 4, with the user's standard streams.
struct Psql {
  pid_t pid = -1;
  int commands = -1;  // our end of psql's input
  int answers = -1;   // our end of psql's answers
  // What psql opens through gate_path to answer before each commit: a
  // write end of the answer pipe, until a signal puts full in its place,
  // the write end of a pipe kept full, on which a write waits for ever.
  int gate = -1;
  int full = -1;
  int full_reader = -1;  // kept open, so that a write to full waits rather than fails
  // The answer pipe and the full one as /proc names them ("pipe:[inode]").
  std::string answer_pipe, full_pipe;
  std::string queue;  // text for psql, from written on not yet written
  std::size_t written = 0;
  std::string partial;  // an answer line not yet ended
  std::deque<std::string> lines;
  bool closing = false;  // the input ends once the queue is written
  // A signal interrupts psql, which may hold a migration begun, instead of
  // ending it.
  bool applying = false;
  bool answered = false;    // psql has connected and answered
  int status = -1;          // set once psql has ended
  std::size_t commits = 0;  // commits psql answered "x" for, those not yet taken too
  // The last of psql's answers "e" (a commit may follow), "g" (an entry point
  // may begin), "x" and "o" (a revert found its row gone: psql quits, and
  // commits nothing more).
  char last = 0;
  // The step (0-based) whose entry point, holding a backslash, nothing
  // follows in psql's input until it has ended, so that a signal then kills
  // psql at once (deaf to an interrupt while a shell command runs, it would
  // read on after it); std::string::npos otherwise.
  std::size_t held = std::string::npos;
};

// Starts psql on url; false with the reason in error when it cannot run.
bool start_psql(Psql &p, const std::string &url, std::string &error);

// The path psql writes its answers to: its descriptor 4 through its
// process id, which the kernel resolves in fewer steps than /dev/fd/4
// (psql opens it for each migration).
std::string answer_path(const Psql &p);

// The path of a descriptor of this process's that psql opens to answer:
// the answer pipe when it opened it before a signal came, else a pipe on
// which its answer waits until psql is killed.
std::string gate_path(const Psql &p);

// Queues text for psql, written as psql reads it.
void send_text(Psql &p, std::string_view text);

// How many bytes are queued and not yet written.
inline std::size_t queued(const Psql &p) { return p.queue.size() - p.written; }

// Ends psql's input once the queue is written.
void close_input(Psql &p);

// The next answer line, without its line end, written meanwhile; false
// once psql has ended and every answer was read. A signal ends the run.
bool next_answer(Psql &p, std::string &line);

// As next_answer, but true with an empty line after timeout_ms without one.
bool next_answer_within(Psql &p, std::string &line, int timeout_ms);

// Writes and reads until something happens: an answer, when answers is
// set; room for text, a signal or psql's end; else a tenth of a second
// gone. Answers are kept for take_answer.
void wait_psql(Psql &p, bool answers);

// The next answer already read, if any.
bool take_answer(Psql &p, std::string &line);

// Whether psql has ended (its answers may still be there to take).
inline bool ended(const Psql &p) { return p.status >= 0; }

// Ends the input and waits for psql; its status as a shell gives it
// (128 + the signal that ended it).
int finish_psql(Psql &p);

// Ends psql at once, before anything was applied.
void terminate_psql(Psql &p);
