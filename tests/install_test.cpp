// What a user installs: the two binaries, man pages that render cleanly
// and name where the files go, the package documents and the shell
// completions, each in its place.
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "support/temp_dir.h"

namespace {

// The pages as the build stamps them with their version and date.
const std::string man_dir = std::string(TRELVO_BUILD_DIR) + "/doc/";

TEST(ManPageTest, RendersWithoutWarnings) {
  const std::string formatter = system_program("groff");
  if (!have("groff", !formatter.empty()))
    return;
  RunOptions o;
  o.env = {"PATH=/usr/bin:/bin"};
  const struct {
    std::string page;
    std::string title;
  } pages[] = {{"trelvo.1", ".TH TRELVO 1 20"}, {"trelvo-apply.1", ".TH TRELVO\\-APPLY 1 20"}};
  for (const auto &p : pages) {
    SCOPED_TRACE(p.page);
    const std::string page = man_dir + p.page;
    const RunResult r = run_program(formatter, {"groff", "-man", "-ww", "-z", page}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(page).rfind(p.title, 0), 0u);
    EXPECT_NE(read_file(page).find("\"trelvo " TRELVO_VERSION "\""), std::string::npos);
  }
}

// A path as the page's source writes it, each hyphen escaped.
std::string on_page(const std::string &path) {
  std::string escaped;
  for (const char c : path)
    escaped += c == '-' ? std::string("\\-") : std::string(1, c);
  return escaped;
}

using InstallTest = TempDirTest;

TEST_F(InstallTest, PutsEachFileInItsPlaceUnderThePrefix) {
  const std::string prefix = root + "/prefix";
  RunOptions o;
  o.env = {"PATH=/usr/bin:/bin"};
  const RunResult r =
      run_program(CMAKE_COMMAND, {"cmake", "--install", TRELVO_BUILD_DIR, "--prefix", prefix}, o);
  ASSERT_EQ(r.status, 0) << r.err;

  // Each page as built, and the paths it names for the prefix the build
  // was configured with.
  std::map<std::string, std::string> pages;
  for (const std::string name : {"trelvo.1", "trelvo-apply.1"}) {
    SCOPED_TRACE(name);
    const RunResult page =
        run_program("/bin/gzip", {"gzip", "-dc", prefix + "/share/man/man1/" + name + ".gz"}, o);
    EXPECT_EQ(page.status, 0);
    EXPECT_EQ(page.out, read_file(man_dir + name));
    pages[name] = page.out;
  }
  const std::string source = TRELVO_SOURCE_DIR;
  const std::string prefix_on_page = TRELVO_INSTALL_PREFIX;
  // bash and fish load trelvo-apply's completion from a file of its own
  // name: a link to trelvo's, which serves both commands.
  const struct {
    std::string installed;
    std::string source;
    std::vector<std::string> named_on;
    bool link;
  } copies[] = {
      {"share/bash-completion/completions/trelvo", "completion/trelvo.bash", {"trelvo.1"}, false},
      {"share/bash-completion/completions/trelvo-apply",
       "completion/trelvo.bash",
       {"trelvo-apply.1"},
       true},
      {"share/zsh/site-functions/_trelvo",
       "completion/_trelvo",
       {"trelvo.1", "trelvo-apply.1"},
       false},
      {"share/fish/vendor_completions.d/trelvo.fish",
       "completion/trelvo.fish",
       {"trelvo.1"},
       false},
      {"share/fish/vendor_completions.d/trelvo-apply.fish",
       "completion/trelvo.fish",
       {"trelvo-apply.1"},
       true},
      {"share/doc/trelvo/copyright", "doc/copyright", {}, false},
  };
  for (const auto &c : copies) {
    SCOPED_TRACE(c.installed);
    EXPECT_EQ(read_file(prefix + "/" + c.installed), read_file(source + "/" + c.source));
    EXPECT_EQ(std::filesystem::is_symlink(prefix + "/" + c.installed), c.link);
    for (const std::string &page : c.named_on) {
      EXPECT_NE(pages[page].find(on_page(prefix_on_page + "/" + c.installed)), std::string::npos)
          << page;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(prefix + "/share/doc/trelvo/changelog.gz"));
  // trelvo-apply replaced the example script.
  EXPECT_FALSE(std::filesystem::exists(prefix + "/share/doc/trelvo/examples"));

  const std::string installed = prefix + "/bin/trelvo";
  EXPECT_EQ(access(installed.c_str(), X_OK), 0);
  const RunResult usage = run_target_program(installed, {installed}, options());
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.out, "Usage " + installed + ": TODO\n");

  const std::string apply = prefix + "/bin/trelvo-apply";
  EXPECT_EQ(access(apply.c_str(), X_OK), 0);
  const RunResult apply_usage = run_target_program(apply, {"trelvo-apply"}, options());
  EXPECT_EQ(apply_usage.status, 2);
  EXPECT_EQ(apply_usage.err, "usage: trelvo-apply [--down | --status] DB_URL [DIR]\n");
}

// The binary a plain build installs carries the hardening a distribution's
// would: position-independent, full RELRO with BIND_NOW, fortified calls.
// Only a build under the sanitizers goes without, by default.
TEST(HardeningTest, DefaultBinaryIsHardened) {
  if (TRELVO_SANITIZED)
    GTEST_SKIP() << "a build under the sanitizers is not hardened";
  const std::string readelf = system_program("readelf");
  if (!have("readelf", !readelf.empty()))
    return;
  RunOptions o;
  o.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  const RunResult r = run_program(readelf, {"readelf", "-hldsW", TRELVO_BINARY}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("DYN (Position-Independent Executable file)"), std::string::npos);
  EXPECT_NE(r.out.find("GNU_RELRO"), std::string::npos);
  EXPECT_NE(r.out.find("BIND_NOW"), std::string::npos);
  EXPECT_NE(r.out.find("__printf_chk"), std::string::npos) << "calls are not fortified";
  EXPECT_EQ(r.out.find("INTERP") == std::string::npos, TRELVO_STATIC_BINARY)
      << "linked " << (TRELVO_STATIC_BINARY ? "dynamically" : "statically");
}

using HardeningFlagsTest = TempDirTest;

// Fortified calls at the level the build chooses, unless the user's flags
// chose one: the user's then stands alone, since ours would come after it.
TEST_F(HardeningFlagsTest, FortifyLevelSetInCxxflagsWins) {
  if (TRELVO_SANITIZED || std::string(TRELVO_EMULATOR) != "")
    GTEST_SKIP() << "a build under the sanitizers or for another machine is configured otherwise";
  const struct {
    const char *cxxflags;
    std::string present;
    const char *absent;
  } cases[] = {
      {"", "-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=", nullptr},
      {"-D_FORTIFY_SOURCE=2", "-D_FORTIFY_SOURCE=2", "-U_FORTIFY_SOURCE"},
      {"-O2 -Wp,-D_FORTIFY_SOURCE=3", "-Wp,-D_FORTIFY_SOURCE=3", "-U_FORTIFY_SOURCE"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cxxflags);
    const std::string build = root + "/build-" + std::to_string(n++);
    RunOptions o;
    o.env = {"PATH=/usr/bin:/bin", std::string("CXXFLAGS=") + c.cxxflags};
    const RunResult r = run_program(
        CMAKE_COMMAND,
        {"cmake", "-S", TRELVO_SOURCE_DIR, "-B", build, "-DCMAKE_CXX_COMPILER=" TRELVO_CXX_COMPILER,
         "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DBUILD_TESTING=OFF"},
        o);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string commands = read_file(build + "/compile_commands.json");
    EXPECT_NE(commands.find(c.present), std::string::npos) << commands.substr(0, 600);
    if (c.absent != nullptr) {
      EXPECT_EQ(commands.find(c.absent), std::string::npos) << commands.substr(0, 600);
    }
  }
}

}  // namespace
