#include "main/psql.h"

#include <spawn.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <new>
#include <string>

#include "main/child.h"

namespace {

// Writes text as an SQL value that reads back unchanged whatever the
// server's settings. ASCII text becomes a string literal, in the escape
// form when it holds a backslash. Text with other bytes travels as hex,
// read in the client's encoding: in some client encodings a backslash or
// quote byte can end a multi-byte character, and a literal would then be
// read with its quoting broken. The functions are named with their schema,
// so that a search_path of the session's cannot put others in their place.
std::string sql_value(const char *text) {
  bool ascii = true, has_backslash = false;
  for (const char *c = text; *c != '\0'; c++) {
    ascii = ascii && static_cast<unsigned char>(*c) < 0x80;
    has_backslash = has_backslash || *c == '\\';
  }
  if (!ascii) {
    static const char digits[] = "0123456789abcdef";
    std::string value = "pg_catalog.convert_from(pg_catalog.decode('";
    for (const char *c = text; *c != '\0'; c++) {
      value += digits[static_cast<unsigned char>(*c) >> 4];
      value += digits[static_cast<unsigned char>(*c) & 15];
    }
    value += "', 'hex'), pg_catalog.pg_client_encoding())";
    return value;
  }
  std::string literal = has_backslash ? "E'" : "'";
  for (const char *c = text; *c != '\0'; c++) {
    if (*c == '\'' || *c == '\\')
      literal += *c;
    literal += *c;
  }
  literal += '\'';
  return literal;
}

int run_statement(const char *db_url, const char *file_name) {
  std::string command = "INSERT INTO trelvo.migration (name) VALUES (";
  command += sql_value(file_name);
  command += ");";

  // -X: no start-up file may change how the statement runs (an
  // AUTOCOMMIT off there would leave the row uncommitted). -q: a stored
  // row prints nothing, so a closed standard output cannot turn it into a
  // failure. Every option comes before any operand, the URL as the value
  // of -d, so that the parse is the same under any getopt.
  char program[] = "psql";
  char no_psqlrc[] = "-X";
  char quiet[] = "-q";
  char database[] = "-d";
  char statement[] = "-c";
  char *const argv[] = {program,   no_psqlrc,      quiet,  database, const_cast<char *>(db_url),
                        statement, command.data(), nullptr};

  // Output the caller has buffered must come out before the client's own.
  (void)std::fflush(stdout);
  pid_t pid;
  if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0)
    return -1;

  int status;
  if (wait_child(pid, &status, 0) < 0)
    return -1;
  return status;
}

// Runs the statement with SIGCHLD at its default action, restoring the
// caller's afterwards: while it is ignored, the kernel reaps the client by
// itself and its status is lost.
int run_statement_reaped(const char *db_url, const char *file_name) {
  struct sigaction reaped = {};
  struct sigaction callers = {};
  reaped.sa_handler = SIG_DFL;
  sigemptyset(&reaped.sa_mask);
  if (sigaction(SIGCHLD, &reaped, &callers) != 0)
    return -1;
  int returned;
  try {
    returned = run_statement(db_url, file_name);
  } catch (const std::bad_alloc &) {
    returned = -1;
  }
  (void)sigaction(SIGCHLD, &callers, nullptr);
  return returned;
}

}  // namespace

int record_migration(const char *db_url, const char *file_name) {
  if (path_is_empty())
    return -1;
  return run_statement_reaped(db_url, file_name);
}
