// What a user installs: the binary and a man page that renders cleanly.
#include <unistd.h>
#include <cstdlib>
#include <filesystem>

#include "support/run.h"

namespace {

const std::string man_page = std::string(TRELVO_SOURCE_DIR) + "/doc/trelvo.1";

// The roff formatter, or empty where it is not installed.
std::string groff() {
  for (const char *path : {"/usr/bin/groff", "/bin/groff"})
    if (access(path, X_OK) == 0)
      return path;
  return "";
}

TEST(ManPageTest, RendersWithoutWarnings) {
  const std::string formatter = groff();
  if (formatter.empty()) {
    if (running_in_ci())
      FAIL() << "groff is not installed";
    GTEST_SKIP() << "groff is not installed";
  }
  RunOptions o;
  o.env = {"PATH=/usr/bin:/bin"};
  const RunResult r = run_program(formatter, {"groff", "-man", "-ww", "-z", man_page}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

using InstallTest = TempDirTest;

TEST_F(InstallTest, PutsTheBinaryAndTheManPageUnderThePrefix) {
  const std::string prefix = root + "/prefix";
  RunOptions o;
  o.env = {"PATH=/usr/bin:/bin"};
  const RunResult r =
      run_program(CMAKE_COMMAND, {"cmake", "--install", TRELVO_BUILD_DIR, "--prefix", prefix}, o);
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(read_file(prefix + "/share/man/man1/trelvo.1"), read_file(man_page));
  const std::string installed = prefix + "/bin/trelvo";
  EXPECT_EQ(access(installed.c_str(), X_OK), 0);
  const RunResult usage = run_program(installed, {installed}, options());
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.out, "Usage " + installed + ": TODO\n");
}

}  // namespace
