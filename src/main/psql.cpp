#include "main/psql.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logger/logger.h"
#include "main/error.h"

namespace {

// Writes text as an SQL string literal that reads back unchanged whether or
// not the server treats backslashes in ordinary literals as escapes.
std::string sql_literal(const char *text) {
  const bool has_backslash = std::strchr(text, '\\') != nullptr;
  std::string literal = has_backslash ? "E'" : "'";
  for (const char *c = text; *c != '\0'; c++) {
    if (*c == '\'' || *c == '\\')
      literal += *c;
    literal += *c;
  }
  literal += '\'';
  return literal;
}

}  // namespace

int check_psql_installed() {
  log_message(LOG_LEVEL_LOG, __LINE__, "checking psql installed...");
  // A fixed command line, run by the shell as users would run it themselves.
  const int returned = std::system("psql --version > /dev/null 2>&1");  // NOLINT(cert-env33-c)
  if (returned != 0) {
    log_message(LOG_LEVEL_LOG, __LINE__, "psql is not installed...");
    print_error("psql is not installed or not in PATH.");
    return 1;
  }
  log_message(LOG_LEVEL_LOG, __LINE__, "psql is installed...");
  return 0;
}

int record_migration(const char *db_url, const char *file_name) {
  // psql would read a leading "-" as an option of its own, not a database.
  if (db_url[0] == '-')
    return -1;

  std::string command = "INSERT INTO trelvo.migration (name) VALUES (";
  command += sql_literal(file_name);
  command += ");";

  char program[] = "psql";
  char option[] = "-c";
  char *const argv[] = {program, const_cast<char *>(db_url), option, command.data(), nullptr};

  // Output the caller has buffered must come out before the client's own.
  (void)std::fflush(stdout);
  pid_t pid;
  if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0)
    return -1;

  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  return status;
}
