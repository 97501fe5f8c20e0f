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
// answering through /dev/fd/4, with the user's standard streams.
class Psql {
 public:
  // The path psql writes its answers to.
  static constexpr const char *answer_path = "/dev/fd/4";

  // Starts psql on url; false with the reason in error when it cannot run.
  bool start(const std::string &url, std::string &error);
  Psql() = default;
  Psql(const Psql &) = delete;
  Psql &operator=(const Psql &) = delete;
  ~Psql();

  // Queues text for psql, written as psql reads it.
  void send(std::string_view text);
  // How many bytes are queued and not yet written.
  std::size_t queued() const { return queue_.size() - written_; }
  // Ends psql's input once the queue is written.
  void close_input();
  // From now on a signal interrupts psql, which may hold a migration begun,
  // instead of ending it.
  void applying() { applying_ = true; }
  // Says that nothing follows the entry point of step (0-based) in psql's
  // input until it has ended, so that a signal then ends psql at once;
  // std::string::npos once more follows.
  void hold(std::size_t step) { held_ = step; }
  // How many commits psql has answered "x" for, those not yet taken too.
  std::size_t commits() const { return commits_; }

  // The next answer line, without its line end, written meanwhile; false
  // once psql has ended and every answer was read. A signal ends the run.
  bool next_answer(std::string &line);
  // As next_answer, but true with an empty line after timeout_ms without one.
  bool next_answer_within(std::string &line, int timeout_ms);
  // Writes and reads until something happens; woken by an answer only when
  // answers is set, else by room for text, a signal or psql's end. Answers
  // are kept for take_answer.
  void wait(bool answers);
  // The next answer already read, if any.
  bool take_answer(std::string &line);
  // Whether psql has ended (its answers may still be there to take).
  bool ended() const { return status_ >= 0; }
  // Ends the input and waits for psql; its status as a shell gives it
  // (128 + the signal that ended it).
  int finish();
  // Ends psql at once, before anything was applied.
  void terminate();

 private:
  void pump(int timeout_ms, bool answers);
  void write_queue();
  void read_answers();
  void reap(bool block);
  [[noreturn]] void on_signal(int signal_number);

  pid_t pid_ = -1;
  int commands_ = -1;  // our end of psql's input
  int answers_ = -1;   // our end of psql's answers
  std::string queue_;
  std::size_t written_ = 0;
  std::string partial_;  // an answer line not yet ended
  std::deque<std::string> lines_;
  bool closing_ = false;
  bool applying_ = false;
  bool answered_ = false;  // psql has connected and answered
  int status_ = -1;        // set once psql has ended
  std::size_t ends_ = 0;   // entry points psql answered "e" for
  std::size_t commits_ = 0;
  std::size_t held_ = std::string::npos;
};
