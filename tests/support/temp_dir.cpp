/*
 * Gives each test its own folder tree under /tmp, with helpers to fill and inspect it. SetUp
 * builds the tree and a default psql, options points a child run at both, and TearDown deletes
 * everything.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string &path, const std::string &content, int mode) {
  {
    std::ofstream outfile(path, std::ios::binary | std::ios::trunc);
    outfile << content;
  }
  // The block above has closed the stream, so the content is flushed by now; chmod sets the bits
  // regardless of the umask.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool is_folder(const std::string &path) {
  struct stat st {};
  // lstat does not follow links, so a symlink to a folder gives false.
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> tree(const std::string &root) {
  std::vector<std::string> entries;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    entries.push_back((entry.is_directory() ? "d " : "f ") + rel);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool have(const std::string &what, bool present) {
  if (present)
    return true;
  // FAIL and GTEST_SKIP need a void function to return from, hence the lambda inside this bool
  // one.
  [&] {
    if (running_in_ci())
      FAIL() << what << " is not installed";
    GTEST_SKIP() << what << " is not installed";
  }();
  return false;
}

void TempDirTest::SetUp() {
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/trelvo-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  root = pattern;
  dir = root + "/work";
  bin = root + "/bin";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  working_psql();
}

void TempDirTest::TearDown() {
  std::error_code ignored;
  // The error code overload keeps a failed removal from throwing.
  fs::remove_all(root, ignored);
}

void TempDirTest::fake_psql(const std::string &body) {
  write_file(bin + "/psql", "#!/bin/sh\n" + body, 0755);
}

RunOptions TempDirTest::options(std::vector<std::string> extra_env) const {
  RunOptions o;
  o.env = {"PATH=" + bin};
  o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
  o.cwd = dir;
  return o;
}
