// scripts/missing-packages, which names and installs what each step
// needs, run from a copy beside a package list of its own, with stand-in
// dpkg-query, apt-get, sudo and id as all of PATH beside the few programs
// it uses.
#include <filesystem>

#include "support/temp_dir.h"

namespace {

// Steps that name others, one over two lines, and a package two steps share.
const char package_list[] =
    "# a comment, which names no step\n"
    "alpha    a1 a2\n"
    "beta     +alpha b1\n"
    "beta     b2\n"
    "gamma    +beta g1 a1\n"
    "solo     s1\n";

// What dpkg-query says of each package it knows; it knows nothing of g1.
const struct {
  const char *package;
  const char *status;
} statuses[] = {{"a1", "installed"},
                {"a2", "config-files"},
                {"b1", "not-installed"},
                {"b2", "installed"},
                {"s1", "installed"}};

class MissingPackagesTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    script = root + "/scripts/missing-packages";
    log = root + "/log";
    for (const char *tool : {"bash", "env", "awk", "sort", "grep", "dirname"}) {
      const std::string program = system_program(tool);
      if (!have(tool, !program.empty()))
        return;
      std::filesystem::create_symlink(program, bin + "/" + tool);
    }
    std::filesystem::create_directories(root + "/scripts");
    std::filesystem::copy_file(std::string(TRELVO_SOURCE_DIR) + "/scripts/missing-packages",
                               script);
    write_file(root + "/scripts/packages.txt", package_list);
    std::filesystem::create_directories(root + "/status");
    for (const auto &s : statuses)
      write_file(root + "/status/" + s.package, std::string(s.status) + "\n");
    // dpkg-query -W -f='${db:Status-Status}\n' PACKAGE
    write_file(bin + "/dpkg-query",
               "#!/bin/sh\n"
               "for package; do :; done\n"
               "[ -f \"$STATUS/$package\" ] || "
               "{ echo \"dpkg-query: no packages found matching $package\" >&2; exit 1; }\n"
               "read -r status < \"$STATUS/$package\"; echo \"$status\"\n",
               0755);
    write_file(bin + "/apt-get",
               "#!/bin/sh\n"
               "echo \"apt-get $* [${DEBIAN_FRONTEND-}]\" >> \"$LOG\"\n"
               "exit \"${APT_STATUS:-0}\"\n",
               0755);
    sudo(true);
    write_file(bin + "/id", "#!/bin/sh\n[ \"$1\" = -u ] && echo \"$USER_ID\"\n", 0755);
  }

  RunResult missing_packages(const std::vector<std::string> &args,
                             std::vector<std::string> env = {"USER_ID=0"}) const {
    env.push_back("LOG=" + log);
    env.push_back("STATUS=" + root + "/status");
    std::vector<std::string> argv = {script};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(script, argv, options(env));
  }

  // Puts a sudo that logs its call and runs its command on PATH, or takes it away.
  void sudo(bool present) const {
    if (present)
      write_file(bin + "/sudo", "#!/bin/sh\necho sudo >> \"$LOG\"\nexec \"$@\"\n", 0755);
    else
      std::filesystem::remove(bin + "/sudo");
  }

  std::string script;
  std::string log;
};

TEST_F(MissingPackagesTest, NamesWhatTheStepsNeedAndDpkgDoesNotListAsInstalled) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"alpha"}, "a2\n"},          // config-files left behind is not installed
      {{"gamma"}, "a2\nb1\ng1\n"},  // through +beta and +alpha, a1 once
      {{"beta", "solo"}, "a2\nb1\n"},
      {{"solo"}, ""},
      {{"all"}, "a2\nb1\ng1\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = missing_packages(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(MissingPackagesTest, UnknownStepOrNoneIsAUsageError) {
  const std::string usage = "usage: missing-packages [--install] STEP...\n";
  const std::string no_step =
      "missing-packages: no step 'nope' in " + root + "/scripts/packages.txt\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, usage},
      {{"--install"}, usage},
      {{"nope"}, no_step},
      {{"alpha", "nope"}, no_step},
      {{"--install", "nope"}, no_step},
      {{"alph"}, "missing-packages: no step 'alph' in " + root + "/scripts/packages.txt\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = missing_packages(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(log));
}

// apt-get installs only what is missing, without recommended packages, and
// through sudo for an account other than root.
TEST_F(MissingPackagesTest, InstallsWhatIsMissingWithoutRecommends) {
  const std::string update = "apt-get update []\n";
  const std::string install =
      "apt-get install -y --no-install-recommends a2 b1 g1 [noninteractive]\n";
  const std::string saying = "missing-packages: installing with apt-get (gamma): a2 b1 g1\n";
  const struct {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool has_sudo;
    int status;
    std::string err;
    std::string log;
  } cases[] = {
      {"root", {"--install", "gamma"}, {"USER_ID=0"}, true, 0, saying, update + install},
      {"another account",
       {"--install", "gamma"},
       {"USER_ID=1000"},
       true,
       0,
       saying,
       "sudo\n" + update + "sudo\n" + install},
      {"another account without sudo",
       {"--install", "gamma"},
       {"USER_ID=1000"},
       false,
       1,
       "missing-packages: needs root or sudo to install: a2 b1 g1\n",
       ""},
      {"nothing missing", {"--install", "solo"}, {"USER_ID=1000"}, false, 0, "", ""},
      {"apt-get fails",
       {"--install", "gamma"},
       {"USER_ID=0", "APT_STATUS=100"},
       true,
       100,
       saying,
       update},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(log);
    sudo(c.has_sudo);
    const RunResult r = missing_packages(c.args, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(log), c.log);
  }
}

}  // namespace
