// trelvo-apply: applies the migrations trelvo lays out, through psql.
#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "apply/apply.h"
#include "apply/runner.h"

namespace {

constexpr const char *usage = "usage: trelvo-apply [--down | --status] DB_URL [DIR]\n";

constexpr const char *help =
    "Applies the pending migrations of DIR (by default: migrations) to the\n"
    "database DB_URL, through one psql session, in order.\n"
    "\n"
    "  --down     revert the newest applied migration instead\n"
    "  --status   list each migration as applied, pending or out-of-order,\n"
    "             then each recorded one without a folder as missing\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n";

int wrong_arguments() {
  (void)std::fputs(usage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  // A standard stream closed at start is /dev/null, before anything opens
  // a descriptor: psql's connection or pipes would take its number, and
  // what is written to the stream would go there.
  for (int fd = 0; fd <= 2; fd++)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd)
      return 1;
  int first = 1;
  bool down = false, status_only = false;
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    (void)std::fputs(usage, stdout);
    (void)std::fputs(help, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    (void)std::fputs("trelvo-apply " TRELVO_VERSION "\n", stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc > 1 && std::strcmp(argv[1], "--down") == 0) {
    down = true;
    first = 2;
  } else if (argc > 1 && std::strcmp(argv[1], "--status") == 0) {
    status_only = true;
    first = 2;
  }
  const int operands = argc - first;
  // An option in the URL's place is one this command does not have.
  if (operands < 1 || operands > 2 || argv[first][0] == '-')
    return wrong_arguments();
  take_signals();
  try {
    return run_apply(argv[first], operands == 2 ? argv[first + 1] : "migrations", down,
                     status_only);
  } catch (const RunEnded &end) {
    return end.status;
  }
}
