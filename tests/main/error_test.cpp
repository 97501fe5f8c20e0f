// Error messages: their one form, colour only when standard error is a
// terminal (a real pseudo-terminal here), and never filtered by LOG_LEVEL.
#include <filesystem>

#include "support/temp_dir.h"

namespace {

const char red[] = "\033[1;31m";
const char reset[] = "\033[0m";

using ErrorTest = TempDirTest;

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

TEST_F(ErrorTest, EveryMessageHasTheSameFrameOnATerminal) {
  RunOptions o = options({"LOG_LEVEL=EXCEPTION"});
  o.terminal = Terminal::stderr_only;

  RunResult r = run_trelvo({"-d", "no/such", "create"}, o);
  EXPECT_EQ(r.err, std::string(red) + "Error: Error creating migration directory" + reset + "\n");
  r = run_trelvo({"fetch"}, o);
  EXPECT_EQ(r.err, std::string(red) + "Error: Database URL is required for migrate subcommand.\n" +
                       reset + "\n");

  std::filesystem::remove(bin + "/psql");
  r = run_trelvo({"create"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            std::string(red) + "Error: psql is not installed or not in PATH." + reset + "\n");
}

}  // namespace
