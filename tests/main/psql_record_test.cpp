// The record operation, called in-process: stand-in clients show what it
// hands to psql, and a real server shows what gets stored.
#include <sys/time.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <set>

#include "logger/logger.h"
#include "main/psql.h"
#include "support/alloc.h"
#include "support/output.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace {

const char statement_for_x[] = "INSERT INTO trelvo.migration (name) VALUES ('x');";

std::vector<std::string> split_nul(const std::string &text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    parts.push_back(text.substr(start, end - start));
  return parts;
}

// The result of one call and what it wrote to the process's own streams.
struct Captured {
  int result = 0;
  std::string out;
  std::string err;
};

std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

Captured capture(const std::string &db_url, const std::string &name) {
  Captured c;
  const Streams caught =
      capture_streams([&] { c.result = record_migration(db_url.c_str(), name.c_str()); });
  c.out = caught.out;
  c.err = caught.err;
  return c;
}

class RecordStandInTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    path_.emplace("PATH", bin.c_str());
    args_log = root + "/args";
    args_env_.emplace("ARGS_LOG", args_log.c_str());
  }
  void TearDown() override {
    path_.reset();
    args_env_.reset();
    TempDirTest::TearDown();
  }
  std::string args_log;

 private:
  std::optional<ScopedEnv> path_, args_env_;
};

TEST_F(RecordStandInTest, HandsTheUrlOverAsTheValueOfAnOption) {
  fake_psql("printf '%s\\0' \"$@\" > \"$ARGS_LOG\"\n");
  const std::string urls[] = {
      "postgresql://u@h/db?options=a b",
      "host='h' dbname=\"d\" user=$(touch pwned)`touch pwned`; echo|cat&",
      "",
      "x-y",
      "-f/etc/passwd",
      "--help",
      "-",
  };
  for (const std::string &url : urls) {
    SCOPED_TRACE(url);
    ASSERT_EQ(record_migration(url.c_str(), "x"), 0);
    EXPECT_EQ(split_nul(read_file(args_log)),
              (std::vector<std::string>{"-X", "-q", "-d", url, "-c", statement_for_x}));
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(RecordStandInTest, SpellsTheNameAsALiteralOrAsHexByItsBytes) {
  fake_psql("printf '%s\\0' \"$@\" > \"$ARGS_LOG\"\n");
  const struct {
    std::string name;
    std::string value;
  } cases[] = {
      {"it's", "'it''s'"},
      {"a\\b'", "E'a\\\\b'''"},
      {"\xc3\xbc'\\",
       "pg_catalog.convert_from(pg_catalog.decode('c3bc275c', 'hex'), "
       "pg_catalog.pg_client_encoding())"},
      // The last byte of ASCII, and the first past it, alone.
      {"a\x7f", "'a\x7f'"},
      {"a\x80",
       "pg_catalog.convert_from(pg_catalog.decode('6180', 'hex'), "
       "pg_catalog.pg_client_encoding())"},
      {"\x95\x5c",
       "pg_catalog.convert_from(pg_catalog.decode('955c', 'hex'), "
       "pg_catalog.pg_client_encoding())"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    ASSERT_EQ(record_migration("db", c.name.c_str()), 0);
    const std::vector<std::string> args = split_nul(read_file(args_log));
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[5], "INSERT INTO trelvo.migration (name) VALUES (" + c.value + ");");
  }
}

TEST_F(RecordStandInTest, StartsNoClientWithAnEmptyPathOrNoMemory) {
  const std::string ran = dir + "/psql.ran";
  write_file(dir + "/psql", "#!/bin/sh\ntouch " + ran + "\n", 0755);
  fake_psql("touch " + ran + "\n");
  const struct {
    const char *what;
    int (*call)();
  } cases[] = {
      {"an empty PATH",
       [] {
         const ScopedEnv empty_path("PATH", "");
         return record_migration("db", "x");
       }},
      {"no memory",
       [] {
         const FailingAllocations no_memory;
         return record_migration("db", "x");
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    const int result = c.call();
    std::filesystem::current_path(cwd);
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(std::filesystem::exists(ran));
  }
}

TEST_F(RecordStandInTest, ReportsOnlyThroughTheClientsWaitStatus) {
  current_log_level = LOG_LEVEL_DEBUG;
  const struct {
    const char *what;
    std::string script;  // empty: no psql on PATH
    int result;
  } cases[] = {
      {"exits 0", "echo out; echo err >&2; exit 0\n", 0},
      {"exits 3", "echo out; echo err >&2; exit 3\n", 3 << 8},
      {"killed", "echo out; echo err >&2; kill -9 $$\n", SIGKILL},
      // qemu-user runs the spawn's vfork as a fork, so the failed exec
      // cannot be reported back: the child exits 127 instead.
      {"absent", "", emulated() ? 127 << 8 : -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(bin + "/psql");
    if (!c.script.empty())
      fake_psql(c.script);
    const Captured r = capture("postgresql:///db", "x");
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.out, c.script.empty() ? "" : "out\n");
    EXPECT_EQ(r.err, c.script.empty() ? "" : "err\n");
  }
  current_log_level = LOG_LEVEL_INFO;
}

// What the caller still holds in the stream's buffer was written first and
// comes out before the client's own output.
TEST_F(RecordStandInTest, CallersBufferedOutputComesBeforeTheClients) {
  fake_psql("echo from psql\n");
  int result = -1;
  const Streams caught = capture_streams([&] {
    std::fputs("from the caller, ", stdout);
    result = record_migration("db", "x");
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(caught.out, "from the caller, from psql\n");
}

volatile std::sig_atomic_t alarms = 0;

// A signal the caller catches, with a handler that does not restart system
// calls, interrupts the wait for the client but not the call.
TEST_F(RecordStandInTest, CaughtSignalWhileTheClientRunsIsNoFailure) {
  fake_psql(system_program("sleep") + " 1\nexit 3\n");
  struct sigaction caught = {};
  struct sigaction callers = {};
  caught.sa_handler = [](int) { alarms = alarms + 1; };
  sigemptyset(&caught.sa_mask);
  caught.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGALRM, &caught, &callers), 0);
  alarms = 0;
  const struct itimerval soon = {{0, 0}, {0, 200000}}, off = {};
  setitimer(ITIMER_REAL, &soon, nullptr);
  const int result = record_migration("db", "x");
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &callers, nullptr);
  EXPECT_EQ(alarms, 1);
  EXPECT_EQ(result, 3 << 8);
}

// Each test has a database of its own, holding an empty trelvo.migration
// with its one column, name, as its key.
class RecordServerTest : public PgServerTest {
 protected:
  void SetUp() override {
    PgServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    url = pg_record_database(database_name());
  }
  // The stored names in hex, sorted: the table keeps no order of its own.
  std::vector<std::string> stored_hex(const std::string &encoding = "UTF8") const {
    return sorted(lines(pg_query(
        url, "SELECT encode(convert_to(name, '" + encoding + "'), 'hex') FROM trelvo.migration")));
  }
  std::string url;
};

// Stores name under one setting of standard_conforming_strings, given to
// the client's server session through PGOPTIONS.
int record_under(const std::string &url, const std::string &name, bool conforming) {
  const ScopedEnv options("PGOPTIONS", conforming ? "-c standard_conforming_strings=on"
                                                  : "-c standard_conforming_strings=off");
  const Captured c = capture(url, name);
  EXPECT_EQ(c.out, "");  // quiet: a stored row prints nothing
  EXPECT_EQ(c.err, "");
  return c.result;
}

TEST_F(RecordServerTest, StoresHostileNamesByteForByte) {
  const std::string names[] = {
      "add_users",
      "it's",
      "''",
      "back\\slash",
      "\\'",
      "quote' and back\\slash\\",
      "E'\\x41'",
      "\"double\"",
      "semi;colon",
      "with space\tand tab",
      "line\nfeed\r\n",
      "%s%n%d",
      "ünïcödé ✓ 名前",
      "$$dollar$$ $tag$",
      "x'); DROP TABLE trelvo.migration; --",
      std::string(6000, 'k') + "'\\",
  };
  for (const bool conforming : {true, false}) {
    for (const std::string &name : names) {
      SCOPED_TRACE(::testing::PrintToString(name).substr(0, 60));
      SCOPED_TRACE(conforming ? "standard_conforming_strings on" : "off");
      pg_query(url, "TRUNCATE trelvo.migration");
      ASSERT_EQ(record_under(url, name, conforming), 0);
      EXPECT_EQ(stored_hex(), std::vector<std::string>{hex(name)});
    }
  }
  EXPECT_EQ(pg_query(url, "SELECT to_regclass('trelvo.migration') IS NOT NULL"), "t\n");
}

TEST_F(RecordServerTest, StoresSeededRandomNames) {
  const char *letters[] = {"'", "\\", "E", "e", "$", ";", "\n", "\r", "\"", " ", "-", "a",
                           "z", "0",  "%", "ä", "ß", "ж", "字", "😀",  "(",  ")", "/", "*"};
  const unsigned seed = static_cast<unsigned>(std::time(nullptr));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::set<std::string> names;
  std::vector<std::string> expected;
  for (int i = 0; i < 300; i++) {
    std::string name;
    const std::size_t length = random() % 40;
    for (std::size_t j = 0; j < length; j++)
      name += letters[random() % std::size(letters)];
    if (!names.insert(name).second)
      continue;  // the name is the table's key
    ASSERT_EQ(record_under(url, name, i % 2 == 0), 0) << ::testing::PrintToString(name);
    expected.push_back(hex(name));
  }
  EXPECT_EQ(stored_hex(), sorted(expected));
}

TEST_F(RecordServerTest, FailuresGiveANonZeroResult) {
  pg_query(url, "INSERT INTO trelvo.migration (name) VALUES ('x')");
  const PgServer &server = pg_server();
  const struct {
    const char *what;
    std::string url;
    const char *path = nullptr;  // PATH for the call; nullptr: the test's own
  } cases[] = {
      {"no record table", server.url},
      {"no server listening", server.dead_url},
      {"a name the table holds already", url},
      {"no client on PATH", url, "/nonexistent"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ScopedEnv> path;
    if (c.path != nullptr)
      path.emplace("PATH", c.path);
    EXPECT_NE(capture(c.url, "x").result, 0);
  }
  EXPECT_EQ(stored_hex(), std::vector<std::string>{hex("x")});
}

// Without PATH in the environment the client is looked up on the system's
// default path, as the shell does; only an empty PATH means no search path.
TEST_F(RecordServerTest, UnsetPathFindsTheClientOnTheDefaultPath) {
  if (!have("psql", !system_program("psql").empty()))
    return;
  int result;
  {
    const ScopedEnv no_path("PATH", nullptr);
    result = record_migration(url.c_str(), "x");
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(stored_hex(), std::vector<std::string>{hex("x")});
}

// In these client encodings the second byte of a character may be 0x5c, a
// backslash in ASCII: such a name must neither lose bytes nor end its
// literal, whatever backslash_quote allows.
TEST_F(RecordServerTest, StoresNamesInClientOnlyEncodingsByteForByte) {
  pg_query(url, "CREATE TABLE victim (x int)");
  const struct {
    const char *encoding;
    std::string ends_in_backslash;  // one character whose last byte is 0x5c
  } encodings[] = {{"SJIS", "\x95\x5c"}, {"BIG5", "\xa4\x5c"}, {"GBK", "\x81\x5c"}};
  for (const auto &e : encodings) {
    const std::string &c = e.ends_in_backslash;
    const std::string names[] = {
        c,
        c + "n",
        c + "'",
        c + "'); DROP TABLE victim; --",
        "it's " + c + "\\" + c + "''\\\\",
        c + c + "\\'); DROP TABLE victim; --",
    };
    for (const char *backslash_quote : {"safe_encoding", "on"}) {
      SCOPED_TRACE(std::string(e.encoding) + ", backslash_quote " + backslash_quote);
      pg_query(url, "TRUNCATE trelvo.migration");
      const ScopedEnv encoding("PGCLIENTENCODING", e.encoding);
      const ScopedEnv options("PGOPTIONS",
                              (std::string("-c backslash_quote=") + backslash_quote).c_str());
      std::vector<std::string> expected;
      for (const std::string &name : names) {
        SCOPED_TRACE(hex(name));
        const Captured r = capture(url, name);
        EXPECT_EQ(r.result, 0) << r.err;
        EXPECT_EQ(r.out, "");
        expected.push_back(hex(name));
      }
      EXPECT_EQ(stored_hex(e.encoding), sorted(expected));
      // A lead byte with nothing after it is no character: refused, not stored.
      EXPECT_NE(capture(url, c.substr(0, 1)).result, 0);
      EXPECT_EQ(stored_hex(e.encoding).size(), expected.size());
    }
  }
  EXPECT_EQ(pg_query(url, "SELECT to_regclass('victim') IS NOT NULL"), "t\n");
}

// Settings of the user's that change how psql reads its options or runs a
// statement: the result is 0 exactly when one row was added.
TEST_F(RecordServerTest, UsersSettingsCannotLoseTheRow) {
  const std::string home =
      std::filesystem::temp_directory_path() / ("trelvo-home-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  write_file(home + "/.psqlrc", "\\set AUTOCOMMIT off\n");
  const std::string rc = home + "/rc";
  write_file(rc, "\\set AUTOCOMMIT off\n");
  const struct {
    const char *what;
    const char *name;
    const char *value;
  } cases[] = {
      {"~/.psqlrc", "HOME", home.c_str()},
      {"PSQLRC", "PSQLRC", rc.c_str()},
      {"POSIXLY_CORRECT", "POSIXLY_CORRECT", "1"},
  };
  std::size_t rows = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const ScopedEnv setting(c.name, c.value);
    const Captured r = capture(url, c.what);
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(stored_hex().size(), ++rows);
  }
  std::filesystem::remove_all(home);
}

// The caller's process state must not turn a stored row into a failure: a
// standard output whose reader is gone (the client would die of SIGPIPE on
// its report), or SIGCHLD ignored (the kernel would reap the client before
// the wait). The caller's SIGCHLD is as it was afterwards.
TEST_F(RecordServerTest, CallersProcessStateCannotHideAStoredRow) {
  const struct {
    const char *what;
    bool close_stdout;
    bool ignore_sigchld;
  } cases[] = {
      {"standard output closed by its reader", true, false},
      {"SIGCHLD ignored", false, true},
  };
  std::size_t rows = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::fflush(stdout);
    const int saved_stdout = dup(1);
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    if (c.close_stdout)
      dup2(pipe_ends[1], 1);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    const sighandler_t callers = std::signal(SIGCHLD, c.ignore_sigchld ? SIG_IGN : SIG_DFL);
    const int result = record_migration(url.c_str(), c.what);
    const sighandler_t after = std::signal(SIGCHLD, callers);
    dup2(saved_stdout, 1);
    close(saved_stdout);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(after, c.ignore_sigchld ? SIG_IGN : SIG_DFL);
    EXPECT_EQ(stored_hex().size(), ++rows);
  }
}

// The hex form calls functions by name; a search_path that puts a schema of
// the session's before pg_catalog must not choose which ones run.
TEST_F(RecordServerTest, SearchPathCannotReplaceTheFunctionsOfTheHexForm) {
  pg_query(url,
           "CREATE SCHEMA evil; "
           "CREATE FUNCTION evil.convert_from(bytea, name) RETURNS text "
           "LANGUAGE sql AS $$SELECT 'evil'::text$$; "
           "CREATE FUNCTION evil.decode(text, text) RETURNS bytea "
           "LANGUAGE sql AS $$SELECT '\\x6576696c'::bytea$$; "
           "CREATE FUNCTION evil.pg_client_encoding() RETURNS name "
           "LANGUAGE sql AS $$SELECT 'LATIN1'::name$$");
  const ScopedEnv options("PGOPTIONS", "-c search_path=evil,pg_catalog");
  const std::string names[] = {"caf\xc3\xa9", "\xe5\x90\x8d\xe5\x89\x8d"};
  std::vector<std::string> expected;
  for (const std::string &name : names) {
    SCOPED_TRACE(hex(name));
    EXPECT_EQ(capture(url, name).result, 0);
    expected.push_back(hex(name));
  }
  EXPECT_EQ(stored_hex(), sorted(expected));
}

}  // namespace
