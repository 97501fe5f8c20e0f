// The text psql reads from trelvo-apply: the lock and the record, the
// checks before anything is applied, and each migration with its row. Pure
// functions: nothing here runs anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// What an entry point's text says about how it must be run.
struct EntryPoint {
  bool outside = false;    // its first line is exactly "-- trelvo: no-transaction"
  bool backslash = false;  // it holds a backslash, so it may run psql's own commands
  bool colon = false;  // it holds a colon, so it may use a psql variable, which may hold commands
  bool ends = false;   // it holds a word that may end a transaction (COMMIT, END, ...)
  // It holds the word TRANSACTION, so it may set its transaction's
  // characteristics (isolation level...), which COMMIT AND CHAIN carries over.
  bool characteristics = false;
};

// Reads what entry-point text says about itself.
EntryPoint scan_entry_point(std::string_view text);

// The bytes in lower-case hex, two digits each.
std::string to_hex(std::string_view bytes);

// Replaces field, as COPY's text format writes it, with the bytes it stands
// for; false for a NULL and for any escape COPY does not write.
bool from_copy_text(std::string &field);

// bytes as one quoted psql argument, which psql reads back unchanged
// whatever the client encoding: printable ASCII as itself, a quote, a
// backslash and any other byte as a \x escape.
std::string psql_quoted(std::string_view bytes);

// What every migration's text is made of.
struct Session {
  std::string var;      // the prefix of our psql variables, random so no entry point hits them
  std::string folder;   // the physical absolute migration folder
  std::string home;     // the physical working folder, which psql returns to after each \cd
  std::string answers;  // the path psql writes its answers to
  std::string gate;     // the path psql answers through before each commit: see gate_path
  std::string backend;  // the server process id of the session, to see a \connect
  bool down = false;    // reverting rather than applying
};

// A migration as it runs.
struct Step {
  std::string name;
  EntryPoint entry;
  bool check = false;  // whether its transaction must be checked for having been ended
};

// Makes the step for name with entry; tainted says whether an entry point
// before it in the run held a backslash (and could set variables it uses),
// and becomes true after one that does. After one, an entry point with a
// colon is run as one with a backslash: a variable's value is read as
// input, psql's commands included.
Step make_step(std::string name, const EntryPoint &entry, bool &tainted);

// The lock key all runs share.
inline constexpr const char *lock_key = "7012582419735316035";

// Text that takes the lock when lock is set (answering \w when another run
// holds it) and then reads the record: a line per row, its name in UTF-8 as
// COPY's text format writes it, then "\d <t|f: the record exists>
// <database encoding> <backend pid>". COPY writes a backslash
// before a b, f, n, r, t, v, backslash or N only, so no row reads as
// either answer.
std::string record_query(const Session &s, bool lock);

// Text that answers "c bad <index>" (0-based) for the first name the
// database's encoding cannot hold, when check_encoding is set, and
// otherwise makes the record where it is missing and answers "c ok"; the
// record must be missing when check_encoding is not set.
std::string prepare_query(const Session &s, const std::vector<std::string> &names,
                          bool check_encoding);

// Text that sets our variables, once before the first migration.
std::string preamble(const Session &s);

// Text that begins the transaction of step, if it runs in one.
std::string begin_text(const Session &s, const Step &step);

// Text that runs step's entry point, after which psql answers "e" through
// s.gate; unless the entry point ran outside our transaction or may have
// ended it, psql keeps the gate's file as its query output for
// commit_text. After an entry point with a backslash, or run outside a
// transaction, psql must not be given more before it did; such an entry
// point, and one that may end the transaction itself, begins only after
// psql answered "g" through s.gate.
std::string entry_text(const Session &s, const Step &step);

// Text after step's entry point: psql's settings reset when it could change
// them; one message that resets the server session, writes or deletes the
// row and commits, on a line that then says it was done; a line that
// answers "x" and leaves psql's query output on standard output; then what
// begins next (null: none). A revert whose entry point deleted
// its row answers "o" and ends psql instead.
std::string commit_text(const Session &s, const Step &step, const Step *next);
