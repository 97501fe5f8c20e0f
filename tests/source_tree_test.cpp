// What the source tree gives a contributor: every test file in it built,
// and a source package that holds the tree without what was built in it.
// Each runs CMake over a copy of the tree.
#include <algorithm>
#include <filesystem>
#include <set>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A folder CMake configured: a build tree.
bool holds_cache(const fs::path &folder) { return fs::exists(folder / "CMakeCache.txt"); }

// Copies the source tree to to, without git's files, the migrations
// scripts/build makes, or any build tree.
void copy_source_tree(const std::string &to) {
  const fs::path from = TRELVO_SOURCE_DIR;
  const std::set<std::string> left_out = {".git", "migrations"};
  fs::create_directories(to);
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path rel = fs::relative(it->path(), from);
    if ((it.depth() == 0 && left_out.count(rel.string()) != 0) ||
        (it->is_directory() && holds_cache(it->path()))) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory())
      fs::create_directory(fs::path(to) / rel);
    else
      fs::copy_file(it->path(), fs::path(to) / rel);
  }
}

RunOptions plain_path() {
  RunOptions o;
  o.env = {"PATH=/usr/bin:/bin"};
  return o;
}

// Configures the tree at source into build, with the host's own compiler.
RunResult configure(const std::string &source, const std::string &build, const char *testing) {
  return run_program(
      CMAKE_COMMAND,
      {"cmake", "-S", source, "-B", build, std::string("-DBUILD_TESTING=") + testing},
      plain_path());
}

using TestSourcesTest = TempDirTest;

// A test file added anywhere below tests/ after configuring is built into
// the test program at the next build, with no list to add it to; one
// whose suite has no label stops the build, naming the file.
TEST_F(TestSourcesTest, EveryTestFileIsBuiltOrNamed) {
  const std::string source = root + "/tree", build = source + "/out";
  copy_source_tree(source);
  const RunResult configured = configure(source, build, "ON");
  ASSERT_EQ(configured.status, 0) << configured.err;
  const std::string object = "-o CMakeFiles/trelvo_tests.dir/stray/stray_test.cpp.o";
  ASSERT_EQ(read_file(build + "/compile_commands.json").find(object), std::string::npos);

  fs::create_directory(source + "/tests/stray");
  const struct {
    const char *suite;
    bool labelled;
  } cases[] = {{"MigrationNameTest", true}, {"StrayTest", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.suite);
    write_file(source + "/tests/stray/stray_test.cpp",
               std::string("#include <gtest/gtest.h>\nTEST(") + c.suite + ", Case) {}\n");
    // The step every build begins with, which globs the sources again.
    const RunResult checked = run_program(
        CMAKE_COMMAND, {"cmake", "--build", build, "--target", "cmake_check_build_system"},
        plain_path());
    if (c.labelled) {
      EXPECT_EQ(checked.status, 0) << checked.err;
      EXPECT_NE(read_file(build + "/compile_commands.json").find(object), std::string::npos);
    } else {
      EXPECT_NE(checked.status, 0);
      EXPECT_NE(checked.err.find("tests/stray/stray_test.cpp: suite StrayTest has no label"),
                std::string::npos)
          << checked.err;
    }
  }
}

using SourcePackageTest = TempDirTest;

// From a clone whose path holds "build" and a regular expression's
// operators, with build trees named anyhow, git's file and a migration in
// it, the source package holds the tree's files and nothing else, and
// CPack says nothing on the way.
TEST_F(SourcePackageTest, HoldsTheTreeAndNoBuildTree) {
  const std::string source = root + "/c++/build/trelvo";
  copy_source_tree(source);
  const std::vector<std::string> expected = tree(source);

  write_file(source + "/.git", "gitdir: elsewhere\n");
  fs::create_directories(source + "/migrations/1-a/up");
  write_file(source + "/migrations/1-a/up/00-entry-point.sql", "SELECT 1;\n");
  for (const std::string build : {"/out", "/src/build-x"}) {
    const RunResult configured = configure(source, source + build, "OFF");
    ASSERT_EQ(configured.status, 0) << configured.err;
  }

  const RunResult packed = run_program(
      CMAKE_COMMAND, {"cmake", "--build", source + "/out", "--target", "package_source"},
      plain_path());
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.err, "");
  const std::string top = "trelvo-" TRELVO_VERSION "-Source/";
  const std::string tar = system_program("tar");
  ASSERT_FALSE(tar.empty());
  const RunResult listed = run_program(
      tar, {"tar", "-tzf", source + "/out/trelvo-" TRELVO_VERSION "-Source.tar.gz"}, plain_path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::vector<std::string> packaged;
  std::size_t line = 0;
  for (std::size_t end; (end = listed.out.find('\n', line)) != std::string::npos; line = end + 1) {
    std::string entry = listed.out.substr(line, end - line);
    ASSERT_EQ(entry.rfind(top, 0), 0u) << entry;
    entry.erase(0, top.size());
    if (entry.empty())
      continue;
    packaged.push_back(entry.back() == '/' ? "d " + entry.substr(0, entry.size() - 1)
                                           : "f " + entry);
  }
  std::sort(packaged.begin(), packaged.end());
  EXPECT_EQ(packaged, expected);
}

}  // namespace
