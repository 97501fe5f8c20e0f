#include "apply/apply.h"

#include <sys/random.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "apply/folders.h"
#include "apply/plan.h"
#include "apply/runner.h"
#include "apply/session.h"
#include "main/psql.h"

namespace {

// How far the text may run ahead of psql beyond what its input pipe holds.
constexpr std::size_t feed_ahead = 65536;

// How long a run waits before it asks for the lock again.
constexpr int lock_poll_ms = 100;

// A failure found before anything was applied: psql is ended at once.
struct Refused {
  std::string message;
};

// The pieces, one after the other.
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (const std::string_view piece : pieces)
    text.append(piece);
  return text;
}

// Our psql variables' prefix, with a random part.
std::string variable_prefix() {
  std::uint64_t random = 0;
  if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    // Still unlikely for an entry point to hit.
    random =
        static_cast<std::uint64_t>(getpid()) << 32 ^ static_cast<std::uint64_t>(std::time(nullptr));
  return joined(
      {"trelvo_", to_hex(std::string_view(reinterpret_cast<char *>(&random), sizeof random)), "_"});
}

std::string working_folder() {
  const std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  return cwd ? cwd.get() : "";
}

// Reads an entry point; false when it cannot be read.
bool read_entry(const std::string &path, EntryPoint &entry) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad())
    return false;
  entry = scan_entry_point(text.str());
  return true;
}

// What the record says, read under the lock unless for a listing.
struct Record {
  std::vector<std::string> rows;
  bool exists = false;
  std::string encoding;
};

// An answer of psql's that is none of those asked for.
Refused unasked() { return Refused{"psql answered what trelvo-apply did not ask"}; }

// The index, below size, that text (an answer of psql's) gives in decimal
// digits; a refusal when it gives none.
std::size_t answered_index(std::string_view text, std::size_t size) {
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || index >= size)
    throw unasked();
  return index;
}

// Reads psql's answers to record_query, asking again while another run
// holds the lock, and the session's backend; false with status set when
// psql ended first.
bool read_record(Psql &psql, Session &s, bool lock, Record &record, int &status) {
  for (std::string line;;) {
    if (!next_answer(psql, line)) {
      status = finish_psql(psql);
      if (status == 0)
        status = fail("psql ended before the run did");
      return false;
    }
    if (line == "\\w") {
      // Outside any transaction: a waiting run holds no snapshot.
      while (next_answer_within(psql, line, lock_poll_ms) && !line.empty()) {
      }
      send_text(psql, record_query(s, lock));
      continue;
    }
    if (line.rfind("\\d ", 0) == 0) {
      std::istringstream words(line.substr(3));
      std::string exists;
      words >> exists >> record.encoding >> s.backend;
      record.exists = exists == "t";
      // Written into our SQL: a number, or nothing of it is used.
      answered_index(s.backend, SIZE_MAX);
      return true;
    }
    // A row, one a line: printing rows as a query's result would cost psql
    // more than their bytes.
    if (!from_copy_text(line))
      throw unasked();
    record.rows.push_back(std::move(line));
  }
}

const char *done_word(bool down) { return down ? "reverted" : "applied"; }

// Feeds the steps named by names to psql and reads its progress; returns
// the exit status.
int apply_steps(Psql &psql, const Session &s, const std::string &dir,
                const std::vector<std::string> &names) {
  const std::string entry_name = s.down ? "down/00-entry-point.sql" : "up/00-entry-point.sql";
  std::size_t unreadable = names.size();
  const auto entry_of = [&](std::size_t i) {
    EntryPoint entry;
    if (!read_entry(s.folder + "/" + names[i] + "/" + entry_name, entry))
      unreadable = i;
    return entry;
  };
  const std::size_t n = names.size();
  bool tainted = false;
  Step current = make_step(names[0], entry_of(0), tainted);
  psql.applying = true;
  send_text(psql, preamble(s));
  send_text(psql, begin_text(s, current));
  std::size_t written = 0, committed = 0;
  bool entry_sent = false, own = false;
  // The text after current's entry point, then on to the next.
  const auto write_commit = [&] {
    Step next;
    const bool more = written + 1 < n;
    if (more)
      next = make_step(names[written + 1], entry_of(written + 1), tainted);
    send_text(psql, commit_text(s, current, more ? &next : nullptr));
    written++;
    if (more)
      current = std::move(next);
    entry_sent = false;
  };
  int status = 0;
  try {
    std::size_t ends = 0;
    bool held_back = false;
    for (std::string line;;) {
      while (!held_back && written < n && written < unreadable && queued(psql) < feed_ahead) {
        if (!entry_sent) {
          send_text(psql, entry_text(s, current));
          entry_sent = true;
        }
        // It may run a shell command, during which psql would not heed an
        // interrupt, or commit statement by statement: nothing more until it
        // has ended, so that a signal can end psql meanwhile. One without a
        // backslash heeds the interrupt, which cancels its statement; one
        // with one is killed at once.
        if (current.entry.backslash || current.entry.outside) {
          held_back = true;
          if (current.entry.backslash)
            psql.held = written;
          break;
        }
        write_commit();
      }
      if (written == n || written >= unreadable)
        close_input(psql);
      // Only an entry point held back needs its answer at once. psql pays
      // for every wake-up of a reader of its answers, twice a migration, so
      // its progress is otherwise read when this process wakes to write,
      // and once it ends.
      if (!take_answer(psql, line)) {
        if (ended(psql))
          break;
        wait_psql(psql, held_back);
        continue;
      }
      if (line == "x") {
        committed++;
      } else if (line == "e" && ++ends == written + 1 && held_back) {
        held_back = false;
        psql.held = std::string::npos;
        if (written < unreadable)
          write_commit();
      } else if (line == "o") {
        own = true;
      }
    }
    status = finish_psql(psql);
  } catch (const RunEnded &end) {
    if (end.unsure && psql.commits < n)
      fail("a signal ended the run at migration %s, which may or may not be recorded as %s",
           names[psql.commits].c_str(), done_word(s.down));
    throw;
  }
  if (own)
    return fail("the migration %s changed its own row in trelvo.migration", names[0].c_str());
  if (committed >= n)
    return status;
  if (committed == unreadable && status == 0)
    return fail("%s/%s has no readable %s", dir.c_str(), names[committed].c_str(),
                entry_name.c_str());
  const char *name = names[committed].c_str();
  if (status > 128)
    // Killed, by a reader of its output gone say, perhaps after the COMMIT.
    fail("psql was ended by a signal at migration %s, which may or may not be recorded as %s", name,
         done_word(s.down));
  else
    fail("stopped at migration %s, which is not recorded as %s", name, done_word(s.down));
  if (status == 0)
    return fail("psql ended before the run did");
  return status;
}

Refused bad_name(const std::string &dir, const std::string &name) {
  return Refused{joined({"the folder name ", dir, "/", name,
                         " is not UTF-8, or the database's encoding cannot hold it"})};
}

// Refuses the first folder name that is not UTF-8, before anything runs.
void check_names(const std::string &dir, const std::vector<std::string> &names) {
  const auto bad = std::find_if(names.begin(), names.end(),
                                [](const std::string &name) { return !is_utf8(name); });
  if (bad != names.end())
    throw bad_name(dir, *bad);
}

// Refuses the first of names whose entry point is no regular file (links
// followed) that can be read, before anything runs: psql would wait for
// ever on a FIFO. Many are looked up by a few threads at once: each lookup
// waits on the kernel, and a run with nothing to do is otherwise mostly
// these.
void check_entry_points(const std::string &dir, const std::string &folder,
                        const std::vector<std::string> &names, const char *entry) {
  const Folder listed(folder);
  const auto first_bad = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; i++) {
      const std::string path = joined({names[i], "/", entry});
      if (!listed.has_readable_file(path))
        return i;
    }
    return names.size();
  };
  constexpr std::size_t per_thread = 256, most_threads = 8;
  const std::size_t threads = std::min(most_threads, (names.size() + per_thread - 1) / per_thread);
  std::size_t bad = names.size();
  if (threads <= 1) {
    bad = first_bad(0, names.size());
  } else {
    std::vector<std::size_t> found(threads, names.size());
    std::vector<std::thread> lookers;
    const std::size_t share = (names.size() + threads - 1) / threads;
    for (std::size_t t = 0; t < threads; t++)
      lookers.emplace_back(
          [&, t] { found[t] = first_bad(t * share, std::min(names.size(), (t + 1) * share)); });
    for (std::thread &looker : lookers)
      looker.join();
    bad = *std::min_element(found.begin(), found.end());
  }
  if (bad < names.size())
    throw Refused{joined({dir, "/", names[bad], " has no readable ", entry})};
}

int print_status(const Plan &plan) {
  for (std::size_t i = 0; i < plan.folders.size(); i++)
    std::printf("%.*s %s\n", static_cast<int>(plan.states[i].size()), plan.states[i].data(),
                plan.folders[i].c_str());
  for (const std::string &row : plan.missing)
    std::printf("missing %s\n", row.c_str());
  if (std::fflush(stdout) != 0)
    return fail("cannot write the listing: %s", std::strerror(errno));
  return 0;
}

// Whether the plan leaves anything to do: a migration to revert, or one to
// apply.
bool has_steps(const Plan &plan, bool down) {
  if (down)
    return !plan.newest.empty();
  return std::any_of(plan.states.begin(), plan.states.end(),
                     [](std::string_view state) { return state != applied_word; });
}

// What the run does, in order: the newest applied migration for --down,
// else each pending one, each that runs out of order with a warning.
std::vector<std::string> steps_of(Plan &plan, bool down) {
  std::vector<std::string> steps;
  if (down) {
    if (!plan.newest.empty())
      steps.push_back(plan.newest);
    return steps;
  }
  for (std::size_t i = 0; i < plan.folders.size(); i++) {
    if (plan.states[i] == applied_word)
      continue;
    if (plan.states[i] == out_of_order_word)
      fail(
          "warning: the migration %s sorts before %s, which is applied, so it runs out of the "
          "order a fresh database sees",
          plan.folders[i].c_str(), plan.newest.c_str());
    steps.push_back(std::move(plan.folders[i]));
  }
  return steps;
}

// Runs what the folder and the record call for; the exit status, or none
// when nothing is left but psql's end, waited for once this run's lists
// are freed (psql ends meanwhile).
std::optional<int> run(Psql &psql, Session &s, bool status_only, const std::string &dir) {
  // Read first without the lock: a run with nothing to do needs none, and
  // does not wait behind another run for it; one that has something to do
  // reads the record again under the lock.
  send_text(psql, record_query(s, false));
  // A listing asks nothing more: psql ends once it has answered.
  if (status_only)
    close_input(psql);
  // Listed while psql connects.
  std::vector<std::string> folders;
  if (!s.down) {
    if (!list_migrations(s.folder, folders))
      throw Refused{"cannot read the folder " + dir};
    check_names(dir, folders);
    // Every one, applied or not, while psql connects: what cannot be
    // applied is named before a password is asked for, whatever the
    // record holds.
    if (!status_only)
      check_entry_points(dir, s.folder, folders, "up/00-entry-point.sql");
  }
  Record record;
  int status = 0;
  if (!read_record(psql, s, false, record, status))
    return status;
  Plan plan = make_plan(std::move(folders), std::move(record.rows));
  if (status_only) {
    const int printed = print_status(plan);
    status = finish_psql(psql);
    return printed != 0 ? printed : status;
  }
  if (!has_steps(plan, s.down)) {
    close_input(psql);
    return std::nullopt;
  }
  send_text(psql, record_query(s, true));
  record = Record{};
  if (!read_record(psql, s, true, record, status))
    return status;
  plan = make_plan(std::move(plan.folders), std::move(record.rows));
  std::vector<std::string> steps = steps_of(plan, s.down);
  if (steps.empty()) {
    close_input(psql);
    return std::nullopt;
  }
  if (s.down)
    check_entry_points(dir, s.folder, steps, "down/00-entry-point.sql");
  // A database in UTF8 or SQL_ASCII holds any UTF-8 name.
  const bool check_encoding =
      !s.down && record.encoding != "UTF8" && record.encoding != "SQL_ASCII";
  if (!s.down && (!record.exists || check_encoding)) {
    send_text(psql, prepare_query(s, steps, check_encoding));
    std::string line;
    while (next_answer(psql, line) && line.rfind("c ", 0) != 0) {
    }
    if (line.rfind("c bad ", 0) == 0)
      throw bad_name(dir, steps[answered_index(line.substr(6), steps.size())]);
    if (line != "c ok") {
      status = finish_psql(psql);
      return status != 0 ? status : fail("psql ended before the run did");
    }
  }
  return apply_steps(psql, s, dir, steps);
}

}  // namespace

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, so the compiler checks every format
int fail(const char *format, ...) {
  // One write, so that psql's own messages on the same stream cannot split it.
  std::va_list args, sizing;
  va_start(args, format);
  va_copy(sizing, args);
  const int length = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  std::string message = "trelvo-apply: ";
  if (length > 0) {
    const std::size_t lead = message.size();
    message.resize(lead + static_cast<std::size_t>(length) + 1);
    (void)std::vsnprintf(message.data() + lead, static_cast<std::size_t>(length) + 1, format, args);
    message.back() = '\n';
  } else {
    message += '\n';
  }
  va_end(args);
  // A message that cannot be written is lost; the status still tells.
  (void)std::fwrite(message.data(), 1, message.size(), stderr);
  return 1;
}

int run_apply(const std::string &url, const std::string &dir, bool down, bool status_only) {
  std::string error;
  Session s;
  s.down = down;
  s.folder = resolve_folder(dir, error);
  if (s.folder.empty())
    return fail("%s", error.c_str());
  s.home = working_folder();
  if (s.home.empty())
    return fail("cannot find the working folder: %s", std::strerror(errno));
  s.var = variable_prefix();
  // An empty PATH would find a psql in the working folder.
  if (path_is_empty())
    return fail("cannot run psql: PATH is empty");
  Psql psql;
  if (!start_psql(psql, url, error))
    return fail("cannot run psql: %s", error.c_str());
  s.answers = answer_path(psql);
  s.gate = gate_path(psql);
  try {
    const std::optional<int> status = run(psql, s, status_only, dir);
    return status ? *status : finish_psql(psql);
  } catch (const Refused &refused) {
    terminate_psql(psql);
    return fail("%s", refused.message.c_str());
  }
}
