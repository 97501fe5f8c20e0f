// A private PostgreSQL server for the tests, holding the record table
// trelvo.migration; started on first use and stopped when the run ends.
#pragma once

#include <string>

struct PgServer {
  bool running = false;
  std::string why_not;   // when not running: what was missing or failed
  std::string url;       // the database with the record table
  std::string bare_url;  // a database of the same server without it
  std::string dead_url;  // a socket where no server listens
};

// The shared server, started on the first call.
const PgServer &pg_server();

// Runs sql through the server's own psql (-AtX, stopping on the first
// error) against url; returns its output, or fails the calling test.
std::string pg_query(const std::string &url, const std::string &sql);
