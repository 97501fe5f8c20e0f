#include "support/pg_server.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>

#include "support/run.h"

namespace fs = std::filesystem;

namespace {

const std::string server_bin = "/usr/lib/postgresql/15/bin";
const std::string os_account = "postgres";  // the server refuses to run as root

struct Instance {
  PgServer server;
  std::string root;
  std::vector<std::string> as_server_account;  // the prefix that runs a command as it
};

Instance &instance() {
  static Instance i;
  return i;
}

// Runs a server program as the server's account; false, with the reason in why, if it fails.
bool run_server_program(const Instance &i, const std::string &program,
                        std::vector<std::string> args, std::string &why) {
  std::vector<std::string> argv = i.as_server_account;
  argv.push_back(server_bin + "/" + program);
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  o.cwd = i.root;
  const RunResult r = run_program(argv[0], argv, o);
  if (r.status == 0)
    return true;
  why = program + " failed with status " + std::to_string(r.status) + ": " + r.err + r.out;
  return false;
}

void start(Instance &i) {
  PgServer &s = i.server;
  if (access((server_bin + "/initdb").c_str(), X_OK) != 0 ||
      access((server_bin + "/pg_ctl").c_str(), X_OK) != 0) {
    s.why_not = "no PostgreSQL server programs in " + server_bin;
    return;
  }
  char pattern[] = "/tmp/trelvo-pg-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    s.why_not = "cannot make a temporary folder";
    return;
  }
  i.root = pattern;
  const std::string data = i.root + "/data", sockets = i.root + "/sockets";
  mkdir(sockets.c_str(), 0755);
  chmod(i.root.c_str(), 0755);
  if (geteuid() == 0) {
    const struct passwd *account = getpwnam(os_account.c_str());
    if (account == nullptr || access("/usr/sbin/runuser", X_OK) != 0) {
      s.why_not =
          "running as root without a '" + os_account + "' account and runuser to run the server";
      return;
    }
    for (const std::string &path : {i.root, sockets})
      chown(path.c_str(), account->pw_uid, account->pw_gid);
    i.as_server_account = {"/usr/sbin/runuser", "-u", os_account, "--"};
  }

  const std::string port = std::to_string(20000 + getpid() % 20000);
  std::string why;
  if (!run_server_program(
          i, "initdb",
          {"-D", data, "-A", "trust", "-U", "trelvo", "-E", "UTF8", "--locale=C", "--no-sync"},
          why) ||
      !run_server_program(i, "pg_ctl",
                          {"-D", data, "-l", i.root + "/server.log", "-w", "-o",
                           "-k " + sockets + " -p " + port + " -c listen_addresses='' -F", "start"},
                          why)) {
    s.why_not = why;
    return;
  }
  s.running = true;
  const std::string query = "?host=" + sockets + "&port=" + port + "&user=trelvo";
  s.url = "postgresql:///records" + query;
  s.bare_url = "postgresql:///postgres" + query;
  s.dead_url = "postgresql:///records?host=" + sockets + "&port=1&user=trelvo";
  pg_query(s.bare_url, "CREATE DATABASE records");
  pg_query(s.url,
           "CREATE SCHEMA trelvo; "
           "CREATE TABLE trelvo.migration (id serial PRIMARY KEY, name text NOT NULL)");
}

void stop(Instance &i) {
  if (i.server.running) {
    std::string ignored;
    run_server_program(i, "pg_ctl", {"-D", i.root + "/data", "-m", "immediate", "-w", "stop"},
                       ignored);
  }
  if (!i.root.empty()) {
    std::error_code ignored;
    fs::remove_all(i.root, ignored);
  }
}

// Stops the server once every test has run, failed ones included.
class PgEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { stop(instance()); }
};

[[maybe_unused]] ::testing::Environment *const registered =
    ::testing::AddGlobalTestEnvironment(new PgEnvironment);

}  // namespace

const PgServer &pg_server() {
  static bool started = false;
  if (!started) {
    started = true;
    start(instance());
  }
  return instance().server;
}

std::string pg_query(const std::string &url, const std::string &sql) {
  RunOptions o;
  o.env = {"PATH=/usr/bin:/bin"};
  const RunResult r = run_program(server_bin + "/psql",
                                  {"psql", "-AtX", "-v", "ON_ERROR_STOP=1", url, "-c", sql}, o);
  EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
  return r.out;
}
