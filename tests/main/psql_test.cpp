// The psql bridge: the start-up probe through the binary with stand-in
// clients on PATH, and the record operation.
#include <unistd.h>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>

#include "logger/logger.h"
#include "main/psql.h"
#include "support/alloc.h"
#include "support/pg_server.h"
#include "support/run.h"

namespace {

const char missing[] = "Error: psql is not installed or not in PATH.\n";

using ProbeTest = TempDirTest;

TEST_F(ProbeTest, OnlyTheExitStatusOfVersionDecides) {
  const struct {
    const char *what;
    std::string script;  // empty: no psql on PATH
    bool present;
  } cases[] = {
      {"exits 0", "exit 0\n", true},
      {"chatty on both streams", "echo psql 15; echo oops >&2; exit 0\n", true},
      {"absent", "", false},
      {"exits 3", "echo psql 15\nexit 3\n", false},
      {"killed", "kill -9 $$\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The script of the previous case has to go first, or "absent" would find the one left by
    // "chatty". Removing a file that does not exist is no error.
    std::filesystem::remove(bin + "/psql");
    if (!c.script.empty())
      fake_psql(c.script);
    // Runs without arguments and with create, so the size in the trace, 0 or 1, tells which run
    // failed.
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"create"}}) {
      SCOPED_TRACE(args.size());
      const RunResult r = trelvo(args);
      EXPECT_EQ(r.status, c.present ? 0 : 1);
      if (c.present) {
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out, "");
      } else {
        EXPECT_EQ(r.err, missing);
        EXPECT_EQ(r.out, "");
      }
    }
    // A create that gets past the probe can leave this folder behind; the next case starts without
    // it.
    std::filesystem::remove_all(dir + "/migrations");
  }
}

TEST_F(ProbeTest, NonExecutableOrUnreachableClientIsMissing) {
  // The name is found on PATH, but without an execute bit the file cannot be run, not even by
  // root.
  write_file(bin + "/psql", "#!/bin/sh\nexit 0\n", 0644);
  EXPECT_EQ(trelvo({}).err, missing);

  RunOptions empty_path = options();
  // Replaces the whole environment, so the empty PATH is the one variable the tool gets.
  empty_path.env = {"PATH="};
  const RunResult r = run_trelvo({}, empty_path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, missing);
}

TEST_F(ProbeTest, EmptyPathRunsNoClientFromTheWorkingFolder) {
  write_file(dir + "/psql", "#!/bin/sh\ntouch \"$0.ran\"\nexit 0\n", 0755);
  RunOptions o = options({"LOG_LEVEL=LOG"});
  // Overwrites the first entry alone, so LOG_LEVEL stays set for the log lines checked below. This
  // needs options() to put PATH first.
  o.env[0] = "PATH=";
  const RunResult r = run_trelvo({"create", "-n", "x"}, o);
  // The script in the working folder exits 0, so a status of 1 shows that it was not accepted as
  // the client.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::vector<LogLine> lines = log_lines(r.err);
  // Stops the test here, since the checks below index up to lines[3].
  ASSERT_EQ(lines.size(), 4u) << r.err;
  EXPECT_EQ(lines[2].message, "psql is not installed...");
  EXPECT_EQ(lines[3].message, "Error: psql is not installed or not in PATH.");
  EXPECT_FALSE(std::filesystem::exists(dir + "/psql.ran"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/migrations"));
}

TEST_F(ProbeTest, RunsVersionFirstAndLogsWhyItStops) {
  // Writes one argument per line and appends, so a second start of the client would add to the log
  // instead of replacing it.
  fake_psql("printf '%s\\n' \"$@\" >> \"$PROBE_LOG\"\nexit 1\n");
  const std::string probe_log = root + "/probe.log";
  const RunResult r = trelvo({"create", "-n", "x"}, {"PROBE_LOG=" + probe_log, "LOG_LEVEL=DEBUG"});
  EXPECT_EQ(r.status, 1);
  // Equality with the whole file shows one start with one argument: create went no further after
  // the failed check.
  EXPECT_EQ(read_file(probe_log), "--version\n");
  EXPECT_TRUE(tree(dir).empty());
  const std::vector<LogLine> lines = log_lines(r.err);
  ASSERT_EQ(lines.size(), 4u) << r.err;
  const char *messages[] = {"init", "checking psql installed...", "psql is not installed...",
                            "Error: psql is not installed or not in PATH."};
  for (std::size_t i = 0; i < 4; i++) {
    // The first three lines come from the logger; the fourth is the plain error text.
    EXPECT_EQ(lines[i].is_log, i < 3);
    EXPECT_EQ(lines[i].message, messages[i]);
  }
  EXPECT_EQ(r.err.back(), '\n');
}

}  // namespace

// The record operation, called in-process: stand-in clients show what it
// hands to psql, and a real server shows what gets stored.
namespace {

const char statement_for_x[] = "INSERT INTO trelvo.migration (name) VALUES ('x');";

// Two lowercase digits per byte, high half first, as the server's encode(..., 'hex') writes them:
// 0x5c gives "5c". The bytes are read as unsigned char because a negative char, such as 0xc3 where
// char is signed, would index outside digits.
std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Each NUL ends a part, so empty arguments are kept: "-d", NUL, NUL gives "-d" and "". Text after
// the last NUL is dropped.
std::vector<std::string> split_nul(const std::string &text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    parts.push_back(text.substr(start, end - start));
  return parts;
}

// The result of one call and what it wrote to the process's own streams.
struct Captured {
  // A wait status as waitpid reports it, or -1 when no client was started.
  int result = 0;
  std::string out;
  std::string err;
};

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
  // Optional because the values depend on folders known only in SetUp; reset() ends the override
  // before the base fixture is torn down.
  std::optional<ScopedEnv> path_, args_env_;
};

TEST_F(RecordStandInTest, HandsTheUrlOverAsTheValueOfAnOption) {
  // NUL ends each argument, since it is the one byte an argument cannot contain. The file is
  // overwritten, so it holds the latest call alone.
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
    // The URL must arrive unchanged as the argument after -d. There "--help" is a value and not an
    // option, and a shell in between would have expanded $(...).
    EXPECT_EQ(split_nul(read_file(args_log)),
              (std::vector<std::string>{"-X", "-d", url, "-c", statement_for_x}));
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(RecordStandInTest, NamesPastAsciiTravelAsHexInTheClientEncoding) {
  fake_psql("printf '%s\\0' \"$@\" > \"$ARGS_LOG\"\n");
  const struct {
    std::string name;
    // The expected SQL expression. A quote is doubled; a backslash switches to the E'' form and is
    // doubled too. One byte past ASCII turns the whole name into hex: c3 bc 27 5c becomes
    // c3bc275c, where quote and backslash need no escaping.
    std::string value;
  } cases[] = {
      {"it's", "'it''s'"},
      {"a\\b'", "E'a\\\\b'''"},
      {"\xc3\xbc'\\", "convert_from(decode('c3bc275c', 'hex'), pg_client_encoding())"},
      {"\x95\x5c", "convert_from(decode('955c', 'hex'), pg_client_encoding())"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    ASSERT_EQ(record_migration("db", c.name.c_str()), 0);
    const std::vector<std::string> args = split_nul(read_file(args_log));
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[4], "INSERT INTO trelvo.migration (name) VALUES (" + c.value + ");");
  }
}

TEST_F(RecordStandInTest, StartsNoClientWithAnEmptyPathOrNoMemory) {
  const std::string ran = dir + "/psql.ran";
  write_file(dir + "/psql", "#!/bin/sh\ntouch " + ran + "\n", 0755);
  fake_psql("touch " + ran + "\n");
  const std::filesystem::path cwd = std::filesystem::current_path();
  // An empty PATH entry traditionally means the current folder, so the call is made from the one
  // that holds a psql.
  std::filesystem::current_path(dir);
  int empty_path_result;
  {
    const ScopedEnv empty_path("PATH", "");
    empty_path_result = record_migration("db", "x");
  }
  int no_memory_result;
  {
    // Lives for this one call, so the checks and the test framework can allocate again afterwards.
    const FailingAllocations no_memory;
    no_memory_result = record_migration("db", "x");
  }
  std::filesystem::current_path(cwd);
  // A client that had started would give a wait status, which is zero or more, so -1 means none
  // did.
  EXPECT_EQ(empty_path_result, -1);
  EXPECT_EQ(no_memory_result, -1);
  EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST_F(RecordStandInTest, ReturnsTheWaitStatusAndAddsNothingToTheOutput) {
  // With debug logging on, a log line from the call would show up in the captured streams and fail
  // the comparison.
  current_log_level = LOG_LEVEL_DEBUG;
  const struct {
    const char *what;
    std::string script;  // empty: no psql on PATH
    // An exit code sits in the second byte of a wait status, so exit 3 gives 3 << 8 = 768; a
    // killing signal sits in the low bits, so SIGKILL gives 9.
    int result;
  } cases[] = {
      {"exits 0", "echo out; echo err >&2; exit 0\n", 0},
      {"exits 3", "echo out; echo err >&2; exit 3\n", 3 << 8},
      {"killed", "echo out; echo err >&2; kill -9 $$\n", SIGKILL},
      {"absent", "", -1},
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
  // The level is global and has no guard. An ASSERT inside the loop would return early and leave
  // DEBUG on for later tests.
  current_log_level = LOG_LEVEL_INFO;
}

// Needs the run's server; skipped with the reason where it cannot run,
// except in CI, where that is a failure. Each test has a database of its
// own, so that tests run in parallel do not see each other's rows.
class RecordServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const PgServer &server = pg_server();
    if (server.url.empty()) {
      if (running_in_ci())
        FAIL() << "no database server for the record tests: " << server.why_not;
      GTEST_SKIP() << "no database server for the record tests: " << server.why_not;
    }
    // StoresSeededRandomNames becomes t_storesseededrandomnames. PostgreSQL by default cuts
    // identifiers to 63 bytes, so test names must differ before that point.
    std::string name = "t_";
    for (const char c :
         std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    url = pg_record_database(name);
  }
  std::vector<std::string> stored_hex(const std::string &encoding = "UTF8") const {
    std::vector<std::string> rows;
    // Hex keeps a newline inside a name from splitting its row, and an empty name still yields an
    // empty entry. Ordering by id lets callers compare with the names in the order they were
    // recorded.
    std::string out = pg_query(url, "SELECT encode(convert_to(name, '" + encoding +
                                        "'), 'hex') FROM trelvo.migration ORDER BY id");
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
         start = end + 1)
      rows.push_back(out.substr(start, end - start));
    return rows;
  }
  std::string url;
};

// Stores name under one setting of standard_conforming_strings, given to
// the client's server session through PGOPTIONS.
int record_under(const std::string &url, const std::string &name, bool conforming) {
  // With the setting off, a backslash in a plain '...' literal is an escape; with it on, an
  // ordinary character. A name must survive both readings.
  const ScopedEnv options("PGOPTIONS", conforming ? "-c standard_conforming_strings=on"
                                                  : "-c standard_conforming_strings=off");
  const Captured c = capture(url, name);
  EXPECT_EQ(c.out, "INSERT 0 1\n");  // the client's own report, passed through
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
      // Leaves the name just recorded as the only row to compare.
      pg_query(url, "TRUNCATE trelvo.migration");
      ASSERT_EQ(record_under(url, name, conforming), 0);
      EXPECT_EQ(stored_hex(), std::vector<std::string>{hex(name)});
    }
  }
  EXPECT_EQ(pg_query(url, "SELECT to_regclass('trelvo.migration') IS NOT NULL"), "t\n");
}

TEST_F(RecordServerTest, StoresSeededRandomNames) {
  // Every entry is a whole UTF-8 character of one to four bytes, so any mix of them is valid text
  // that the server can accept.
  const char *letters[] = {"'", "\\", "E", "e", "$", ";", "\n", "\r", "\"", " ", "-", "a",
                           "z", "0",  "%", "ä", "ß", "ж", "字", "😀",  "(",  ")", "/", "*"};
  // Differs from run to run; the trace prints it so that a failing sequence can be repeated.
  const unsigned seed = static_cast<unsigned>(std::time(nullptr));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<std::string> expected;
  for (int i = 0; i < 300; i++) {
    std::string name;
    const std::size_t length = random() % 40;
    for (std::size_t j = 0; j < length; j++)
      name += letters[random() % std::size(letters)];
    ASSERT_EQ(record_under(url, name, i % 2 == 0), 0) << ::testing::PrintToString(name);
    expected.push_back(hex(name));
  }
  EXPECT_EQ(stored_hex(), expected);
}

TEST_F(RecordServerTest, FailuresGiveANonZeroResult) {
  const PgServer &server = pg_server();
  const struct {
    const char *what;
    std::string url;
  } cases[] = {
      {"no record table", server.url},
      {"no server listening", server.dead_url},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(capture(c.url, "x").result, 0);
  }
  {
    const ScopedEnv no_client("PATH", "/nonexistent");
    EXPECT_NE(record_migration(url.c_str(), "x"), 0);
  }
  EXPECT_TRUE(stored_hex().empty());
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
    // Read bytewise, SJIS 95 5c 27 looks like an escaped quote. Doubling the 5c does not help: the
    // lead byte takes the first, and the second is left to escape whatever follows.
    const std::string names[] = {
        c,
        c + "n",
        c + "'",
        c + "'); DROP TABLE victim; --",
        "it's " + c + "\\" + c + "''\\\\",
        c + c + "\\'); DROP TABLE victim; --",
    };
    // safe_encoding makes the server refuse \' when the client encoding allows 5c as a trailing
    // byte; on accepts it.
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
        EXPECT_EQ(r.out, "INSERT 0 1\n");
        expected.push_back(hex(name));
      }
      // The names are converted back to the client's encoding, so the bytes compared are those
      // that were handed over.
      EXPECT_EQ(stored_hex(e.encoding), expected);
      // A lead byte with nothing after it is no character: refused, not stored.
      EXPECT_NE(capture(url, c.substr(0, 1)).result, 0);
      EXPECT_EQ(stored_hex(e.encoding).size(), expected.size());
    }
  }
  EXPECT_EQ(pg_query(url, "SELECT to_regclass('victim') IS NOT NULL"), "t\n");
}

// Settings of the user's that change how psql reads its options or runs a
// statement: the result is 0 exactly when one row was added.
TEST_F(RecordServerTest, StartUpFilesAndOptionParsingCannotLoseTheRow) {
  const std::string home =
      std::filesystem::temp_directory_path() / ("trelvo-home-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  // With AUTOCOMMIT off psql opens a transaction that nobody commits, so the insert would be
  // rolled back at exit. The -X option keeps this file from being read.
  write_file(home + "/.psqlrc", "\\set AUTOCOMMIT off\n");
  const std::string rc = home + "/rc";
  write_file(rc, "\\set AUTOCOMMIT off\n");
  // HOME and PSQLRC each lead psql to a start-up file. POSIXLY_CORRECT makes GNU getopt stop at
  // the first operand, so a URL given without -d would hide a -c after it.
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
    // Counts up with each case, so a result of 0 without a new row fails here.
    EXPECT_EQ(stored_hex().size(), ++rows);
  }
  std::filesystem::remove_all(home);
}

}  // namespace
