// The temporary-folder fixture the tests work in, and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content, int mode = 0644);
bool is_folder(const std::string &path);

// Every entry below root, sorted, as "d rel/path" or "f rel/path".
std::vector<std::string> tree(const std::string &root);

// True when what a test needs is present; otherwise false, with the test
// failed under CI and skipped elsewhere, and the caller returns at once.
bool have(const std::string &what, bool present);

// A fresh temporary folder per test, removed afterwards: dir is the working
// folder of the runs, bin beside it holds stand-in programs and is all of PATH.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Installs bin/psql as a shell script with the given body.
  void fake_psql(const std::string &body);
  // A psql that answers --version and exits 0.
  void working_psql() { fake_psql("exit 0\n"); }

  // Options running in dir with PATH=bin plus the extra variables.
  RunOptions options(std::vector<std::string> extra_env = {}) const;
  // Runs trelvo in dir with bin (a working psql unless the test replaced it) as PATH.
  RunResult trelvo(const std::vector<std::string> &args,
                   std::vector<std::string> extra_env = {}) const {
    return run_trelvo(args, options(std::move(extra_env)));
  }

  std::string root;
  std::string dir;
  std::string bin;
};
