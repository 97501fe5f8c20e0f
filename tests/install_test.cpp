// What a user installs: the two binaries, man pages that render cleanly
// and name where the files go, the package documents and the shell
// completions, each in its place; the flags they are built with; and the
// Debian package and tarball.
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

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

// The compile command of each source a configured build folder builds, as
// the words compile_commands.json holds, one command a line.
std::vector<std::vector<std::string>> compile_commands(const std::string &build) {
  const std::string key = "  \"command\": \"";
  std::vector<std::vector<std::string>> commands;
  std::istringstream lines(read_file(build + "/compile_commands.json"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key, 0) != 0)
      continue;
    std::istringstream words(line.substr(key.size(), line.rfind('"') - key.size()));
    commands.emplace_back();
    for (std::string word; words >> word;)
      commands.back().push_back(word);
  }
  return commands;
}

bool has_word(const std::vector<std::string> &command, const std::string &word) {
  return std::find(command.begin(), command.end(), word) != command.end();
}

// A configure given nothing but the compiler builds the tool alone, with
// the build type RelWithDebInfo, and hardens every build type; Debug goes
// without fortified calls, which need optimisation.
TEST_F(HardeningFlagsTest, FreshConfigureHardensEachBuildType) {
  if (emulated())
    GTEST_SKIP() << "a build for another machine is configured through its toolchain file";
  // Level 3 where the compiler has it: the C library then takes it without a warning.
  RunOptions o;
  o.env = {"PATH=/usr/bin:/bin"};
  write_file(root + "/probe.cpp", "#include <cstdio>\nint main() { return 0; }\n");
  const RunResult probe = run_program(TRELVO_CXX_COMPILER,
                                      {TRELVO_CXX_COMPILER, "-O2", "-D_FORTIFY_SOURCE=3", "-Werror",
                                       "-fsyntax-only", root + "/probe.cpp"},
                                      o);
  const std::string fortify = probe.status == 0 ? "-D_FORTIFY_SOURCE=3" : "-D_FORTIFY_SOURCE=2";
  std::vector<std::string> hardening = {"-fstack-protector-strong", "-fstack-clash-protection"};
#if defined(__x86_64__)
  hardening.push_back("-fcf-protection");
#endif
  const struct {
    const char *build_type;  // nullptr: none given
    std::vector<std::string> optimisation;
    bool fortified;
  } cases[] = {
      {nullptr, {"-O2", "-g", "-DNDEBUG"}, true},
      {"Release", {"-O3", "-DNDEBUG"}, true},
      {"Debug", {"-g"}, false},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.build_type != nullptr ? c.build_type : "(none)");
    const std::string build = root + "/build-" + std::to_string(n++);
    std::vector<std::string> argv = {"cmake", "-S",  TRELVO_SOURCE_DIR,
                                     "-B",    build, "-DCMAKE_CXX_COMPILER=" TRELVO_CXX_COMPILER};
    if (c.build_type != nullptr)
      argv.push_back(std::string("-DCMAKE_BUILD_TYPE=") + c.build_type);
    const RunResult r = run_program(CMAKE_COMMAND, argv, o);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string cache = read_file(build + "/CMakeCache.txt");
    EXPECT_NE(cache.find("\nBUILD_TESTING:BOOL=OFF\n"), std::string::npos);
    const std::vector<std::vector<std::string>> commands = compile_commands(build);
    ASSERT_FALSE(commands.empty());
    for (const std::vector<std::string> &command : commands) {
      SCOPED_TRACE(command.back());
      EXPECT_EQ(command.back().find("/tests/"), std::string::npos) << "the tests are built";
      for (const std::string &flag : c.optimisation)
        EXPECT_TRUE(has_word(command, flag)) << flag;
      for (const std::string &flag : hardening)
        EXPECT_TRUE(has_word(command, flag)) << flag;
      const bool any_fortify =
          std::any_of(command.begin(), command.end(), [](const std::string &word) {
            return word.find("_FORTIFY_SOURCE") != std::string::npos;
          });
      EXPECT_EQ(any_fortify, c.fortified);
      if (c.fortified) {
        EXPECT_TRUE(has_word(command, fortify)) << fortify;
      }
    }
  }
}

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

// The page of a build configured for a prefix holding hyphens: every path
// it names has them escaped, so that groff prints hyphens a shell can take.
TEST_F(InstallTest, PageEscapesTheHyphensOfThePrefix) {
  const std::string build = root + "/build";
  const std::string prefix = "/opt/my-tools";
  RunOptions o;
  o.env = {"PATH=/usr/bin:/bin"};
  const RunResult r = run_program(
      CMAKE_COMMAND,
      {"cmake", "-S", TRELVO_SOURCE_DIR, "-B", build, "-DCMAKE_INSTALL_PREFIX=" + prefix}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string page = read_file(build + "/doc/trelvo.1");
  for (const char *path :
       {"/share/doc/trelvo", "/share/bash-completion/completions/trelvo",
        "/share/zsh/site-functions/_trelvo", "/share/fish/vendor_completions.d/trelvo.fish"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(page.find(on_page(prefix + path)), std::string::npos);
  }
  EXPECT_EQ(page.find(prefix), std::string::npos) << "a hyphen of the prefix is not escaped";
}

using PackageTest = TempDirTest;

// Copies the source tree from to to, without .git and without build trees
// (the folders holding a CMakeCache.txt).
void copy_source_tree(const std::string &from, const std::string &to) {
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path target = to / fs::relative(it->path(), from);
    // .git is a file in a linked worktree: a copy of it would take the
    // commands of git in the copy to the source's own repository.
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory() && !it->is_symlink()) {
      if (fs::exists(it->path() / "CMakeCache.txt")) {
        it.disable_recursion_pending();
        continue;
      }
      fs::create_directories(target);
    } else {
      fs::copy(it->path(), target, fs::copy_options::copy_symlinks);
    }
  }
}

// The package built from a copy of the tree committed on 2001-02-03, with
// SOURCE_DATE_EPOCH unset: the manual page and every file of the package
// and the tarball carry the commit's date, not the day of the build; the
// tarball's files lie below /usr, as the package's do; and the package
// depends on psql's.
TEST_F(PackageTest, TakesItsDateFromTheLastCommitAndItsPlaceBelowUsr) {
  const std::string git = system_program("git");
  const std::string dpkg_deb = system_program("dpkg-deb");
  const std::string tar = system_program("tar");
  if (!have("git", !git.empty()) || !have("dpkg-deb", !dpkg_deb.empty()) ||
      !have("tar", !tar.empty()))
    return;
  const std::string source = root + "/source";
  copy_source_tree(TRELVO_SOURCE_DIR, source);
  RunOptions o;
  o.cwd = source;
  o.env = {"PATH=/usr/bin:/bin",
           "HOME=" + root,
           "LC_ALL=C",
           "GIT_CONFIG_NOSYSTEM=1",
           "GIT_CEILING_DIRECTORIES=" + root,
           "GIT_AUTHOR_NAME=t",
           "GIT_AUTHOR_EMAIL=t@example.invalid",
           "GIT_AUTHOR_DATE=2001-02-03T04:05:06Z",
           "GIT_COMMITTER_NAME=t",
           "GIT_COMMITTER_EMAIL=t@example.invalid",
           "GIT_COMMITTER_DATE=2001-02-03T04:05:06Z"};
  // Named outright, so that git can reach no other repository than the copy's.
  RunOptions in_copy = o;
  in_copy.env.push_back("GIT_DIR=" + source + "/.git");
  in_copy.env.push_back("GIT_WORK_TREE=" + source);
  for (const std::vector<std::string> &argv : std::vector<std::vector<std::string>>{
           {"git", "init", "-q"}, {"git", "add", "-A"}, {"git", "commit", "-q", "-m", "x"}}) {
    const RunResult r = run_program(git, argv, in_copy);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const RunResult built =
      run_program(CMAKE_COMMAND, {"cmake", "--workflow", "--preset", "package"}, o);
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  const std::string dir = source + "/build-package/";

  EXPECT_EQ(read_file(dir + "doc/trelvo.1").rfind(".TH TRELVO 1 2001-02-03 ", 0), 0u);

  std::string deb, tarball;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.substr(name.size() - 4) == ".deb")
      deb = entry.path().string();
    if (name.size() > 7 && name.substr(name.size() - 7) == ".tar.gz")
      tarball = entry.path().string();
  }
  ASSERT_FALSE(deb.empty());
  ASSERT_FALSE(tarball.empty());

  const RunResult depends = run_program(dpkg_deb, {"dpkg-deb", "-f", deb, "Depends"}, o);
  ASSERT_EQ(depends.status, 0) << depends.err;
  std::set<std::string> depended;
  std::istringstream entries(depends.out);
  for (std::string entry; std::getline(entries, entry, ',');) {
    std::istringstream words(entry);
    std::string package;
    words >> package;
    depended.insert(package);
  }
  EXPECT_EQ(depended.count("postgresql-client"), 1u) << depends.out;

  RunOptions to_file = o;
  to_file.stdout_path = root + "/data.tar";
  write_file(to_file.stdout_path, "");
  ASSERT_EQ(run_program(dpkg_deb, {"dpkg-deb", "--fsys-tarfile", deb}, to_file).status, 0);
  for (const std::string &archive : {root + "/data.tar", tarball}) {
    SCOPED_TRACE(archive);
    const RunResult listing =
        run_program(tar, {"tar", "-tv", "--utc", "--full-time", "-f", archive}, o);
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::istringstream lines(listing.out);
    std::set<std::string> paths;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string mode, owner, size, date, time, path;
      fields >> mode >> owner >> size >> date >> time >> path;
      EXPECT_EQ(date + " " + time, "2001-02-03 04:05:06") << line;
      // Below the archive's top folder: ./ in the package,
      // trelvo-<version>-<system>/ in the tarball.
      path = path.substr(path.find('/') + 1);
      if (!path.empty())
        paths.insert(path);
    }
    EXPECT_EQ(paths.count("usr/bin/trelvo"), 1u) << listing.out;
    for (const std::string &path : paths)
      EXPECT_EQ(path.rfind("usr/", 0), 0u) << path;
  }
}
