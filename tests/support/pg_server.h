// The private PostgreSQL server of a test run, which ctest starts before the
// record tests and stops after them (tests/support/pg-server).
#pragma once

#include <string>

#include "support/temp_dir.h"

struct PgServer {
  std::string why_not;   // when no server runs: what was missing or failed
  std::string bindir;    // the server's programs, its psql among them
  std::string url;       // its maintenance database, without a record table; empty: none runs
  std::string dead_url;  // a socket where no server listens
};

// The run's server, as the state file named by TRELVO_TEST_PG_STATE describes it.
const PgServer &pg_server();

// Makes database name afresh, empty; returns its URL.
std::string pg_database(const std::string &name);

// Makes database name afresh, empty, with CREATE DATABASE's options (ENCODING,
// LOCALE_PROVIDER, ...); returns its URL.
std::string pg_database_with(const std::string &name, const std::string &options);

// Makes database name afresh, holding an empty trelvo.migration (name text
// PRIMARY KEY), the table as the documentation shows it; returns its URL.
std::string pg_record_database(const std::string &name);

// Runs sql through the server's own psql (-AtX, stopping on the first
// error) against url; returns its output, or fails the calling test.
std::string pg_query(const std::string &url, const std::string &sql);

// A test that needs the run's server: skipped with the reason where none
// runs, except under CI, where that is a failure.
class PgServerTest : public TempDirTest {
 protected:
  void SetUp() override;
  // A name for the test's own database, so that tests run in parallel do
  // not see each other's rows: the test's name in lower case.
  static std::string database_name();
};
