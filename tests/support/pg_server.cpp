/*
 * Loads the description of a running PostgreSQL server from a state file once per process, and
 * gives tests fresh databases on it by running psql. Databases are dropped and created over the
 * maintenance URL, and the caller gets a copy of that URL with another database name in it.
 * PgServerTest::SetUp has to come first, since it stops a test when the record holds no URL to
 * edit.
 */
#include "support/pg_server.h"

#include <gtest/gtest.h>
#include <cctype>
#include <cstdlib>
#include <fstream>

#include "support/process.h"

namespace {

const std::string url_lead = "postgresql:///";
const std::string maintenance_database = "postgres";

PgServer read_state() {
  PgServer s;
  const char *path = std::getenv("TRELVO_TEST_PG_STATE");
  if (path == nullptr) {
    s.why_not =
        "TRELVO_TEST_PG_STATE is not set: run the tests through ctest, which starts the server";
    return s;
  }
  std::ifstream in(path);
  if (!in) {
    s.why_not = std::string("no server state in ") + path;
    return s;
  }
  for (std::string line; std::getline(in, line);) {
    const std::size_t eq = line.find('=');
    // Just the first '=' divides the line, so a URL with '=' in its query stays whole.
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "url")
      s.url = value;
    else if (key == "bindir")
      s.bindir = value;
    else if (key == "why-not")
      s.why_not = value;
  }
  if (!s.url.empty()) {
    // The same URL with port 1, where no server listens.
    s.dead_url = s.url;
    // 6 is the length of "&port=", so "&port=5433&user=a" becomes "&port=1&user=a"; a port at the
    // very end is replaced up to the end of the string.
    const std::size_t port = s.dead_url.find("&port=") + 6;
    s.dead_url.replace(port, s.dead_url.find('&', port) - port, "1");
  } else if (s.why_not.empty()) {
    s.why_not = std::string("the server state in ") + path + " names no server";
  }
  return s;
}

}  // namespace

const PgServer &pg_server() {
  static const PgServer server = read_state();
  return server;
}

namespace {

// The URL of database name on the server.
std::string pg_url(const std::string &name) {
  std::string url = pg_server().url;
  url.replace(url_lead.size(), maintenance_database.size(), name);
  return url;
}

}  // namespace

std::string pg_database_with(const std::string &name, const std::string &options) {
  const std::string admin = pg_server().url;
  // Two psql runs, because PostgreSQL refuses both statements inside a transaction block, which
  // one -c string holding both would make.
  pg_query(admin, "DROP DATABASE IF EXISTS " + name);
  pg_query(admin, "CREATE DATABASE " + name + " " + options);
  return pg_url(name);
}

std::string pg_database(const std::string &name) { return pg_database_with(name, ""); }

std::string pg_record_database(const std::string &name) {
  const std::string url = pg_database(name);
  pg_query(url,
           "CREATE SCHEMA trelvo; "
           "CREATE TABLE trelvo.migration (name text PRIMARY KEY)");
  return url;
}

std::string pg_query(const std::string &url, const std::string &sql) {
  RunOptions o;
  o.env = {"PATH=/usr/bin:/bin"};
  const RunResult r = run_program(pg_server().bindir + "/psql",
                                  {"psql", "-AtX", "-v", "ON_ERROR_STOP=1", url, "-c", sql}, o);
  EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
  return r.out;
}

void PgServerTest::SetUp() {
  TempDirTest::SetUp();
  const PgServer &server = pg_server();
  if (!server.url.empty())
    return;
  if (running_in_ci())
    FAIL() << "no database server for this test: " << server.why_not;
  GTEST_SKIP() << "no database server for this test: " << server.why_not;
}

std::string PgServerTest::database_name() {
  std::string name = "t_";
  // The SQL above uses the name unquoted, which PostgreSQL folds to lower case, while a URL names
  // the database literally; a capital would make the two differ.
  for (const char c : std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}
