// Shell completion, each file in its own shell: one table of command lines
// and the offers that follow the argument scans of trelvo and trelvo-apply,
// shared by the three.
#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "support/temp_dir.h"

namespace {

const std::string completion_dir = std::string(TRELVO_SOURCE_DIR) + "/completion";

const std::set<std::string> top = {"create", "migrate", "fetch", "-d", "--migration-dir"};
const std::set<std::string> create_options = {"-n", "--name"};
const std::set<std::string> apply_options = {"--down", "--status", "--help", "--version"};
// The folders of the working folder, beside the plain file notes.txt.
const std::set<std::string> folders = {"db", "docs", "with space", "with:colon"};

const struct {
  std::string line;  // what is typed before the completion key
  std::set<std::string> offers;
} cases[] = {
    {"trelvo ", top},
    {"trelvo cr", {"create"}},
    {"trelvo create", {"create"}},  // the word being typed is no command word yet
    {"trelvo -", {"-d", "--migration-dir"}},
    {"trelvo -d ", folders},
    {"trelvo --migration-dir do", {"docs"}},
    {"trelvo -d wi", {"with space", "with:colon"}},
    {"trelvo -d with:", {"with:colon"}},
    {"trelvo -d not", {}},       // a plain file is no folder
    {"trelvo -d create ", top},  // create is the folder here
    {"trelvo -n ", top},         // -n is no option before the command word
    {"trelvo -d db create ", create_options},
    {"trelvo create -", create_options},
    {"trelvo create -d ", create_options},  // -d is no option after it
    {"trelvo create -n ", {}},              // a name is free text
    {"trelvo create --name ", {}},
    {"trelvo create -n -n ", create_options},  // the name -n is no option
    {"trelvo create --name x ", create_options},
    {"trelvo migrate ", {}},
    {"trelvo migrate create ", {}},  // nothing is read after migrate
    {"trelvo fetch -", {}},
    {"trelvo-apply ", apply_options},  // a URL cannot be completed
    {"trelvo-apply --st", {"--status"}},
    {"trelvo-apply x", {}},        // a URL being typed
    {"trelvo-apply --down ", {}},  // the URL
    {"trelvo-apply --status url ", folders},
    {"trelvo-apply url ", folders},
    {"trelvo-apply url -", {}},  // an option counts only first
    {"trelvo-apply url wi", {"with space", "with:colon"}},
    {"trelvo-apply --down url with:", {"with:colon"}},
    {"trelvo-apply url not", {}},
    {"trelvo-apply url db ", {}},  // nothing after DIR
    {"trelvo-apply --help ", {}},
    {"trelvo-apply --version -", {}},
};

// Offers one per line, as a set: the shells differ in order, in repeats,
// in the slash after a folder and in descriptions after a tab.
std::set<std::string> offers_in(const std::string &text) {
  std::set<std::string> offers;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    line = line.substr(0, line.find('\t'));
    if (!line.empty() && line.back() == '/')
      line.pop_back();
    if (!line.empty())
      offers.insert(line);
  }
  return offers;
}

class CompletionTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const std::string &folder : folders)
      std::filesystem::create_directory(dir + "/" + folder);
    write_file(dir + "/notes.txt", "");
  }

  RunOptions shell_options() const {
    RunOptions o = options();
    o.env = {"PATH=/usr/bin:/bin", "HOME=" + root, "TERM=dumb"};
    return o;
  }

  // Runs argv in dir and checks each line of the table; argv_for gives the
  // arguments after the shell's program for one line.
  template <typename ArgvFor>
  void check(const std::string &name, ArgvFor argv_for) {
    const std::string program = system_program(name);
    if (!have(name, !program.empty()))
      return;
    const RunOptions o = shell_options();
    for (const auto &c : cases) {
      SCOPED_TRACE("'" + c.line + "'");
      std::vector<std::string> argv = {name};
      for (const std::string &arg : argv_for(c.line))
        argv.push_back(arg);
      const RunResult r = run_program(program, argv, o);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(offers_in(r.out), c.offers) << r.out;
    }
  }
};

TEST_F(CompletionTest, BashFollowsTheArgumentScans) {
  // The words as bash splits this table's lines, the last one being
  // completed, handed to the function the file registers for the command.
  const std::string script =
      "source \"$1\"; shift\n"
      "registered=$(complete -p \"$1\") || exit 1\n"
      "function=${registered#*-F }; function=${function%% *}\n"
      "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
      "\"$function\" \"$1\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  check("bash", [&](const std::string &line) {
    std::vector<std::string> argv = {"--norc", "--noprofile", "-c",
                                     script,   "bash",        completion_dir + "/trelvo.bash"};
    // The table's words hold no space.
    std::istringstream words(line);
    for (std::string word; words >> word;)
      argv.push_back(word);
    if (line.back() == ' ')
      argv.push_back("");
    return argv;
  });
}

TEST_F(CompletionTest, ZshFollowsTheArgumentScans) {
  check("zsh", [&](const std::string &line) {
    return std::vector<std::string>{
        "-f", std::string(TRELVO_SOURCE_DIR) + "/tests/support/complete.zsh", completion_dir, line};
  });
}

TEST_F(CompletionTest, FishFollowsTheArgumentScans) {
  check("fish", [&](const std::string &line) {
    return std::vector<std::string>{"--no-config", "-c", "source $argv[1]; complete -C $argv[2]",
                                    completion_dir + "/trelvo.fish", line};
  });
}

// As a person meets it: the line typed into an interactive shell on a
// pseudo-terminal, with the completion loaded as the shell loads it
// (bash-completion, compinit, fish sourcing its file), Tab pressed, and the
// edited line read back.
TEST_F(CompletionTest, TabEditsTheLineInInteractiveShells) {
  const struct {
    std::string typed;
    std::string edited;
  } edits[] = {
      {"trelvo cr", "trelvo create "},
      {"trelvo create", "trelvo create "},
      {"trelvo -d do", "trelvo -d docs/"},
      {"trelvo -d with\\ s", "trelvo -d with\\ space/"},
      {"trelvo -d with:c", "trelvo -d with:colon/"},
      {"trelvo -d not", "trelvo -d not"},  // only a plain file matches
      {"trelvo -d db create --n", "trelvo -d db create --name "},
      {"trelvo-apply --st", "trelvo-apply --status "},
      {"trelvo-apply url do", "trelvo-apply url docs/"},
      {"trelvo-apply --down url with\\ s", "trelvo-apply --down url with\\ space/"},
  };
  const std::string zsh = system_program("zsh");
  if (!have("zsh", !zsh.empty()) || !have("fish", !system_program("fish").empty()) ||
      !have("bash-completion",
            std::filesystem::exists("/usr/share/bash-completion/bash_completion")))
    return;
  const std::string driver = std::string(TRELVO_SOURCE_DIR) + "/tests/support/tab.zsh";
  for (const std::string interactive : {"bash", "zsh", "fish"}) {
    for (const auto &e : edits) {
      SCOPED_TRACE(interactive + ": '" + e.typed + "'");
      const RunResult r = run_program(
          zsh, {"zsh", "-f", driver, interactive, completion_dir, e.typed}, shell_options());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, e.edited + "\n");
    }
  }
}

}  // namespace
