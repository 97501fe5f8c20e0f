/*
 * Builds the database, folders and entry points that runs of trelvo-apply meet, starts those runs,
 * and reads back what they did. SetUp must have made the database before url or login hold
 * anything. start_apply and status put url into the command line themselves, while apply_argv and
 * apply_as pass on what the caller gives. A run's effects are read from two tables:
 * trelvo.migration through recorded, and public.ran, which statements from mark fill, through ran.
 */
#include "support/apply.h"

#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/output.h"

const std::string apply_usage = "usage: trelvo-apply [--down | --status] DB_URL [DIR]\n";

// The byte 0xff occurs in no UTF-8 text. A hex escape takes in every hex digit after it, so in
// these literals it must be followed by a space or the closing quote. The messages give paths
// relative to the working folder.
const RefusedFolder refused_folders[3] = {
    {"a name that is not UTF-8", "2-\xff", "file",
     "trelvo-apply: the folder name migrations/2-\xff is not UTF-8, or the database's encoding "
     "cannot hold it\n"},
    {"no up entry point", "2-half", "",
     "trelvo-apply: migrations/2-half has no readable up/00-entry-point.sql\n"},
    {"an up entry point that is no file", "2-odd", "folder",
     "trelvo-apply: migrations/2-odd has no readable up/00-entry-point.sql\n"},
};

void make_refused_folder(const std::string &migrations, const RefusedFolder &c,
                         const std::string &sql) {
  // The down folder is made in every case, so its absence can't be what a run refuses.
  const std::string folder = migrations + "/" + c.folder;
  std::filesystem::create_directories(folder + "/down");
  const std::string up = c.up;
  // With an empty up, neither branch runs and the up folder itself is absent too.
  if (up == "folder") {
    std::filesystem::create_directories(folder + "/up/00-entry-point.sql");
  } else if (up == "file") {
    std::filesystem::create_directories(folder + "/up");
    write_file(folder + "/up/00-entry-point.sql", sql);
  }
}

// The step goes into the SQL unescaped, so it must hold no single quote.
std::string mark(const std::string &step) {
  return "INSERT INTO public.ran (step) VALUES ('" + step + "');\n";
}

// psql's \! hands the rest of its line to a shell, so the whole loop has to stay on one line. It
// gives up after 600 sleeps of 0.05 s, and the entry point then carries on without an error.
std::string holding_entry_point(const std::string &started, const std::string &release) {
  return "\\! touch '" + started + "'; i=0; while [ ! -e '" + release +
         "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n";
}

bool wait_for_file(const std::string &path) {
  const auto start = std::chrono::steady_clock::now();
  // The file is looked for before the clock is read, so one that is already there is found without
  // a sleep.
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30))
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void ApplyTest::SetUp() {
  PgServerTest::SetUp();
  // A skip or fatal failure in the base SetUp only returns from that function, so without this
  // check the queries below would run with no server.
  if (IsSkipped() || HasFatalFailure())
    return;
  // A collation that is not C (it orders "10-a" before "10-B"), so that the
  // order the command promises shows.
  url = pg_database_with(database_name(),
                         "TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'en-US' "
                         "LOCALE 'C.UTF-8'");
  pg_query(url, "CREATE TABLE public.ran (id serial, step text)");
  login = pg_query(url, "SELECT current_user");
  // The query's output ends in a newline, which is no part of the role's name.
  if (!login.empty())
    login.pop_back();
}

void ApplyTest::migration(const std::string &name, const std::string &up,
                          const std::string &down) const {
  const std::string folder = dir + "/migrations/" + name;
  std::filesystem::create_directories(folder + "/up");
  std::filesystem::create_directories(folder + "/down");
  write_file(folder + "/up/00-entry-point.sql", up);
  write_file(folder + "/down/00-entry-point.sql", down);
}

void ApplyTest::start_afresh() const {
  std::filesystem::remove_all(dir + "/migrations");
  // TRUNCATE leaves the sequence behind id running, so ids don't restart at 1 in the next case,
  // but they still rise in the order steps ran.
  pg_query(url, "DROP SCHEMA IF EXISTS trelvo CASCADE; TRUNCATE public.ran");
}

RunOptions ApplyTest::apply_options(std::vector<std::string> extra_env) const {
  RunOptions o = options(std::move(extra_env));
  // This overwrites the first entry instead of adding one, so it relies on options putting PATH
  // first.
  o.env[0] = "PATH=" + pg_server().bindir + ":/usr/bin:/bin";
  o.env.push_back("HOME=" + root);
  return o;
}

RunOptions ApplyTest::apply_options_to_files() const {
  RunOptions o = apply_options();
  o.stdout_path = root + "/out";
  o.stderr_path = root + "/err";
  write_file(o.stdout_path, "");
  write_file(o.stderr_path, "");
  return o;
}

Started ApplyTest::start_apply(std::vector<std::string> args, bool down,
                               std::vector<std::string> extra_env) const {
  // The option has to come before the URL: with down set and one folder given, the arguments are
  // --down, url, folder.
  std::vector<std::string> argv = {"trelvo-apply"};
  if (down)
    argv.emplace_back("--down");
  argv.push_back(url);
  argv.insert(argv.end(), args.begin(), args.end());
  return start_target_program(TRELVO_APPLY_BINARY, argv, apply_options(std::move(extra_env)));
}

RunResult ApplyTest::apply(std::vector<std::string> args, bool down,
                           std::vector<std::string> extra_env) const {
  Started run = start_apply(std::move(args), down, std::move(extra_env));
  return finish_program(run);
}

RunResult ApplyTest::status(const std::vector<std::string> &args) const {
  std::vector<std::string> argv = {"trelvo-apply", "--status", url};
  argv.insert(argv.end(), args.begin(), args.end());
  return apply_argv(argv);
}

RunResult ApplyTest::apply_argv(const std::vector<std::string> &argv,
                                std::vector<std::string> extra_env) const {
  return run_target_program(TRELVO_APPLY_BINARY, argv, apply_options(std::move(extra_env)));
}

bool ApplyTest::apply_as(const std::string &account, const std::vector<std::string> &args,
                         RunResult &result, mode_t mode) const {
  std::string runuser;
  // The first path that can be executed wins, as later ones are tried only while runuser is empty.
  for (const char *path : {"/usr/sbin/runuser", "/sbin/runuser"})
    if (runuser.empty() && access(path, X_OK) == 0)
      runuser = path;
  if (!have("runuser", !runuser.empty()))
    return false;
  // The build may lie in a folder only root can read: the account runs a
  // copy in a folder it can reach.
  const std::string copies = root + "/as-" + account;
  std::filesystem::create_directories(copies);
  const std::string binary = copies + "/trelvo-apply";
  // Overwriting lets a test call this twice for one account.
  std::filesystem::copy_file(TRELVO_APPLY_BINARY, binary,
                             std::filesystem::copy_options::overwrite_existing);
  chmod(binary.c_str(), mode);
  chmod(copies.c_str(), 0755);
  // Mode 0711 lets the account pass through the folder to a path it knows, but not list it.
  chmod(root.c_str(), 0711);
  chmod(dir.c_str(), 0711);
  // runuser may reset PATH: env sets it again for the command, which runs
  // through the emulator when the build is cross-built.
  std::vector<std::string> argv = {"runuser",      "-u",
                                   account,        "--",
                                   "/usr/bin/env", "PATH=" + pg_server().bindir + ":/usr/bin:/bin"};
  std::vector<std::string> command = {binary};
  command.insert(command.end(), args.begin(), args.end());
  command = target_command(binary, command);
  argv.insert(argv.end(), command.begin(), command.end());
  // result is set only on this path; when false is returned it keeps its old value.
  result = run_program(runuser, argv, apply_options());
  return true;
}

// Hex keeps a name that holds a newline on one line. The leading number is compared as numeric, so
// 9-b comes before 10-a, and equal numbers fall back to byte order, where 10-B precedes 10-a
// whatever the database's collation.
std::vector<std::string> ApplyTest::recorded() const {
  return lines(pg_query(url,
                        "SELECT encode(convert_to(name, 'UTF8'), 'hex') FROM trelvo.migration "
                        "ORDER BY substring(name, '^[0-9]+')::numeric, name COLLATE \"C\""));
}

std::vector<std::string> ApplyTest::ran() const {
  return lines(pg_query(url, "SELECT step FROM public.ran ORDER BY id"));
}

std::string ApplyTest::other_database() const {
  return pg_record_database(database_name() + "_other");
}
