// Error messages: their one form, colour only when standard error is a
// terminal (a real pseudo-terminal here), and never filtered by LOG_LEVEL.
#include <cstring>
#include <filesystem>

#include "main/error.h"
#include "support/temp_dir.h"

namespace {

// Terminal escape sequences: bold red, then back to the default style.
const char red[] = "\033[1;31m";
const char reset[] = "\033[0m";

using ErrorTest = TempDirTest;

// The run and its message stay the same, so only the kind of terminal can change the result. The
// message's own newline comes before the reset and the closing one after it.
TEST_F(ErrorTest, ColourFollowsStandardErrorAlone) {
  const struct {
    Terminal terminal;
    std::string err;
  } cases[] = {
      {Terminal::none, "Error: No subcommand provided.\n\n"},
      {Terminal::stdout_only, "Error: No subcommand provided.\n\n"},
      {Terminal::stderr_only, std::string(red) + "Error: No subcommand provided.\n" + reset + "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.terminal));
    RunOptions o = options();
    o.terminal = c.terminal;
    const RunResult r = run_trelvo({"--help"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "Usage trelvo: TODO\n");
  }
}

// The first and last bodies have no newline of their own, the second does. The reset follows the
// body directly either way, and one newline ends the frame.
TEST_F(ErrorTest, EveryMessageHasTheSameFrameOnATerminal) {
  const struct {
    std::vector<std::string> args;
    bool no_client;
    std::string body;
  } cases[] = {
      {{"-d", "no/such", "create"}, false, "Error creating migration directory"},
      {{"fetch"}, false, "Database URL is required for migrate subcommand.\n"},
      {{"create"}, true, "psql is not installed or not in PATH."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    if (c.no_client)
      std::filesystem::remove(bin + "/psql");
    else
      working_psql();
    // The highest named threshold: it drops the lower-level log lines, so standard error can be
    // compared as a whole.
    RunOptions o = options({"LOG_LEVEL=EXCEPTION"});
    o.terminal = Terminal::stderr_only;
    const RunResult r = run_trelvo(c.args, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(red) + "Error: " + c.body + reset + "\n");
  }
}

// Bodies around the size print_error formats into without allocating.
TEST(PrintErrorTest, BodiesAtTheBuffersEdgeComeOutWhole) {
  // With its terminator, a body of 255 characters takes 256 bytes and one of 256 takes 257.
  for (const std::size_t length : {254u, 255u, 256u, 257u, 1000u}) {
    SCOPED_TRACE(length);
    // The prefix has 15 characters, so length 254 needs a path of 239.
    const std::string path(length - std::strlen("Error creating "), 'p');
    const Streams caught = capture_streams([&] { print_error("Error creating %s", path.c_str()); });
    EXPECT_EQ(caught.err, "Error: Error creating " + path + "\n");
    EXPECT_EQ(caught.out, "");
  }
}

}  // namespace
