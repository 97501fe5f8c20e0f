// The fixture of the tests of trelvo-apply: a database of the run's server
// with a collation that is not C, migration folders in the working folder,
// and runs of the built command against them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/pg_server.h"

// What trelvo-apply prints on standard error for wrong arguments.
extern const std::string apply_usage;

// The INSERT of an entry point that marks in public.ran that step ran.
std::string mark(const std::string &step);

// An entry point that creates the file started, then waits until the file
// release exists (30 s at most), so that a test acts while its run holds
// the lock.
std::string holding_entry_point(const std::string &started, const std::string &release);

// Waits until path exists, 30 s at most; whether it does.
bool wait_for_file(const std::string &path);

// A folder, beside runnable ones, that a run refuses before it applies
// anything, and the message it prints.
struct RefusedFolder {
  const char *what;
  std::string folder;
  const char *up;  // what its up/00-entry-point.sql is: "file", "folder" or nothing
  std::string err;
};
extern const RefusedFolder refused_folders[3];

// Makes c's folder in migrations, its up entry point, when a file, holding sql.
void make_refused_folder(const std::string &migrations, const RefusedFolder &c,
                         const std::string &sql);

class ApplyTest : public PgServerTest {
 protected:
  // Makes the test's database (ICU en-US, so "10-a" sorts before "10-B")
  // with public.ran (id serial, step text).
  void SetUp() override;

  // A migration folder of dir/migrations whose entry points are up and down.
  void migration(const std::string &name, const std::string &up,
                 const std::string &down = "") const;

  // Options running in dir with the server's psql first on PATH and HOME=root.
  RunOptions apply_options(std::vector<std::string> extra_env = {}) const;

  // As apply_options, with standard output and error sent to the empty
  // files root/out and root/err, so that no pipe of the test's is held open.
  RunOptions apply_options_to_files() const;

  // Runs trelvo-apply in dir against url; args follow the URL, --down goes
  // before it.
  RunResult apply(std::vector<std::string> args = {}, bool down = false,
                  std::vector<std::string> extra_env = {}) const;

  // As apply, started for the test to wait for with finish_program while it
  // acts on the run.
  Started start_apply(std::vector<std::string> args = {}, bool down = false,
                      std::vector<std::string> extra_env = {}) const;

  // Runs trelvo-apply --status in dir against url; args follow the URL.
  RunResult status(const std::vector<std::string> &args = {}) const;

  // Runs trelvo-apply in dir with exactly argv (argv[0] included).
  RunResult apply_argv(const std::vector<std::string> &argv,
                       std::vector<std::string> extra_env = {}) const;

  // Runs a copy of trelvo-apply, of the given mode, as account (root reads
  // any file) in dir with args after the program name; root and dir are
  // made searchable for it. False, with the test skipped (failed under CI),
  // without runuser.
  bool apply_as(const std::string &account, const std::vector<std::string> &args, RunResult &result,
                mode_t mode = 0755) const;

  // The recorded names in the order they would apply, in hex.
  std::vector<std::string> recorded() const;
  // The steps public.ran holds, in the order they ran.
  std::vector<std::string> ran() const;
  // A second database beside the test's own, with an empty record.
  std::string other_database() const;

  // Drops the record and empties public.ran and the migrations folder, for
  // the next case of a table.
  void start_afresh() const;

  std::string url;    // the test's database
  std::string login;  // the role url logs in as
};
