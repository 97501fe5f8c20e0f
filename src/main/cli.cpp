#include "main/cli.h"

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "logger/logger.h"
#include "main/error.h"
#include "main/migration.h"
#include "main/psql.h"

namespace {

const char default_migration_dir[] = "migrations";

void help_message(const char *name) { std::printf("Usage %s: TODO\n", name); }

bool is(const char *arg, const char *word) { return std::strcmp(arg, word) == 0; }

// Lines on standard output are what scripts read: if they could not all be
// delivered, the run has failed, whatever it did on disk.
void check_stdout() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    print_error("Error writing standard output");
    _exit(1);
  }
}

int run(int argc, char **argv) {
  // A SIGCHLD ignored by whoever started us would have the kernel reap our
  // children, and the probe would never see psql's status.
  (void)std::signal(SIGCHLD, SIG_DFL);
  // The name generator is meant to be reproducible from the start second.
  std::srand(static_cast<unsigned>(std::time(nullptr)));  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  init_logger();
  log_message(LOG_LEVEL_LOG, __LINE__, "init");
  if (check_psql_installed() != 0)
    std::exit(1);
  (void)std::atexit(check_stdout);  // fails only past 32 registrations

  // A vector without a program name reaches us empty, or, from newer
  // kernels, as a lone empty string; an empty name given with arguments
  // is shown as it was given.
  const bool unnamed = argc == 0 || (argc == 1 && argv[0][0] == '\0');
  const char *program = unnamed ? "trelvo" : argv[0];
  if (argc < 2) {
    help_message(program);
    std::exit(0);
  }

  int subcommand_index = 0;
  const char *migration_dir = nullptr;
  int i;
  for (i = 1; i < argc; i++) {
    if (is(argv[i], "create") || is(argv[i], "migrate") || is(argv[i], "fetch")) {
      subcommand_index = i;
      break;
    }
    if ((is(argv[i], "-d") || is(argv[i], "--migration-dir")) && i + 1 < argc)
      migration_dir = argv[++i];
  }

  if (subcommand_index == 0) {
    print_error("No subcommand provided.\n");
    help_message(program);
    std::exit(1);
  }
  const char *subcommand = argv[subcommand_index];

  if (!is(subcommand, "create")) {
    // migrate and fetch need a database URL, and no option supplies one yet.
    print_error("Database URL is required for migrate subcommand.\n");
    help_message(program);
    std::exit(1);
  }

  const char *migration_name = nullptr;
  for (i = subcommand_index + 1; i < argc; i++) {
    if ((is(argv[i], "-n") || is(argv[i], "--name")) && i + 1 < argc)
      migration_name = argv[++i];
  }
  char generated_name[128];
  if (migration_name == nullptr) {
    generate_migration_name(generated_name, sizeof generated_name);
    migration_name = generated_name;
  }

  create_migration(migration_dir != nullptr ? migration_dir : default_migration_dir,
                   migration_name);
  return 0;
}

}  // namespace

int trelvo_main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc &) {
    // print_error allocates nothing for a message this short.
    print_error("Out of memory");
    return 1;
  }
}
