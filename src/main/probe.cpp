#include "main/psql.h"

#include <sys/wait.h>
#include <csignal>
#include <cstdlib>

#include "logger/logger.h"
#include "main/error.h"

namespace {

// system() ignores SIGINT and SIGQUIT while the probe runs, so a Ctrl-C
// then ends only the shell and the client. The tool ends itself by the same
// signal, so that its caller sees what the user did rather than a missing
// client (a shell loop around it stops too).
void die_like_interrupted_probe(int returned) {
  if (returned == -1 || !WIFSIGNALED(returned))
    return;
  const int signal_number = WTERMSIG(returned);
  if (signal_number != SIGINT && signal_number != SIGQUIT)
    return;
  (void)std::signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
  (void)std::raise(signal_number);
}

}  // namespace

bool path_is_empty() {
  const char *path = std::getenv("PATH");
  return path != nullptr && path[0] == '\0';
}

int check_psql_installed() {
  log_message(LOG_LEVEL_LOG, __LINE__, "checking psql installed...");
  // A fixed command line, run by the shell as users would run it themselves.
  const int returned =
      path_is_empty() ? -1
                      : std::system("psql --version > /dev/null 2>&1");  // NOLINT(cert-env33-c)
  if (returned != 0) {
    die_like_interrupted_probe(returned);
    log_message(LOG_LEVEL_LOG, __LINE__, "psql is not installed...");
    print_error("psql is not installed or not in PATH.");
    return 1;
  }
  log_message(LOG_LEVEL_LOG, __LINE__, "psql is installed...");
  return 0;
}
