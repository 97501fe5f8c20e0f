// The migration layout on disk, and each way of failing to lay it out,
// made with real entries in a temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

#include "main/migration.h"
#include "support/output.h"
#include "support/temp_dir.h"

namespace {

const char entry_point[] = "-- Write your migration SQL here\n";

mode_t mode_of(const std::string &path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class MigrationTest : public TempDirTest {
 protected:
  // The seconds a run started now may name its folder by; a fixture that
  // must sit in the run's own migration folder is laid out for each.
  std::vector<std::string> coming_seconds() const {
    const std::time_t now = std::time(nullptr);
    return {std::to_string(now), std::to_string(now + 1), std::to_string(now + 2)};
  }
};

// Folders are asked for as 0755 and files as 0666; the run's umask takes
// from both, and under 000 they are exactly that.
TEST_F(MigrationTest, LaysOutUpThenDownWithTheTemplate) {
  const struct {
    mode_t mask;
    const char *name;
  } umasks[] = {{0, "umask 000"}, {077, "umask 077"}};
  for (const auto &[mask, name] : umasks) {
    SCOPED_TRACE(name);
    const mode_t callers = umask(mask);
    const RunResult r = trelvo({"-d", "migrations", "create", "-n", "add_users"});
    umask(callers);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string s = printed_seconds(r.out, "migrations/");
    const std::string folder = "migrations/" + s + "-add_users";
    EXPECT_EQ(r.out, created_lines(folder));
    EXPECT_EQ(tree(dir), (std::vector<std::string>{"d migrations", "d " + folder,
                                                   "d " + folder + "/down", "d " + folder + "/up",
                                                   "f " + folder + "/down/00-entry-point.sql",
                                                   "f " + folder + "/up/00-entry-point.sql"}));
    for (const std::string type : {"up", "down"}) {
      SCOPED_TRACE(type);
      EXPECT_EQ(read_file(dir + "/" + folder + "/" + type + "/00-entry-point.sql"), entry_point);
      EXPECT_EQ(mode_of(dir + "/" + folder + "/" + type + "/00-entry-point.sql"), 0666 & ~mask);
      EXPECT_EQ(mode_of(dir + "/" + folder + "/" + type), 0755 & ~mask);
    }
    EXPECT_EQ(mode_of(dir + "/migrations"), 0755 & ~mask);
    EXPECT_EQ(mode_of(dir + "/" + folder), 0755 & ~mask);
    std::filesystem::remove_all(dir + "/migrations");
  }
}

TEST_F(MigrationTest, LeavesAnExistingMigrationDirectoryAsItIs) {
  mkdir((dir + "/migrations").c_str(), 0700);
  write_file(dir + "/migrations/README", "mine\n");
  const RunResult r = trelvo({"create", "-n", "x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir + "/migrations/README"), "mine\n");
  EXPECT_EQ(mode_of(dir + "/migrations"), 0700u);
  EXPECT_EQ(tree(dir).size(), 7u);
}

TEST_F(MigrationTest, ReusesAMigrationFolderOfTheSameSecondAndName) {
  mkdir((dir + "/migrations").c_str(), 0755);
  for (const std::string &s : coming_seconds()) {
    const std::string folder = dir + "/migrations/" + s + "-x";
    mkdir(folder.c_str(), 0755);
    mkdir((folder + "/up").c_str(), 0755);
    write_file(folder + "/up/00-entry-point.sql", "SELECT 1;\n");
    write_file(folder + "/up/01-more.sql", "SELECT 2;\n");
  }
  const RunResult r = trelvo({"create", "-n", "x"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string folder = "migrations/" + printed_seconds(r.out, "migrations/") + "-x";
  EXPECT_EQ(r.out, created_lines(folder));
  EXPECT_EQ(read_file(dir + "/" + folder + "/up/00-entry-point.sql"), entry_point);
  EXPECT_EQ(read_file(dir + "/" + folder + "/up/01-more.sql"), "SELECT 2;\n");
  EXPECT_EQ(read_file(dir + "/" + folder + "/down/00-entry-point.sql"), entry_point);
  EXPECT_EQ(tree(dir + "/migrations").size(), 3 * 4 + 2u);
}

TEST_F(MigrationTest, NameIsUsedVerbatim) {
  const struct {
    std::string name;
  } cases[] = {{""}, {"Add Users"}, {"100%_done %s%n"}, {"ünïcode"}, {"-"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = trelvo({"create", "-n", c.name});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string folder = "migrations/" + printed_seconds(r.out, "migrations/") + "-" + c.name;
    EXPECT_EQ(r.out, created_lines(folder));
    EXPECT_EQ(read_file(dir + "/" + folder + "/down/00-entry-point.sql"), entry_point);
    std::filesystem::remove_all(dir + "/migrations");
  }
}

TEST_F(MigrationTest, SlashInTheNameNeedsTheFolderBeforeIt) {
  RunResult r = trelvo({"create", "-n", "a/b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string s = printed_seconds(r.err, "migrations/");
  EXPECT_EQ(r.err, "Error: Error creating migrations/" + s + "-a/b\n");
  EXPECT_EQ(tree(dir), std::vector<std::string>{"d migrations"});

  for (const std::string &second : coming_seconds())
    mkdir((dir + "/migrations/" + second + "-a").c_str(), 0755);
  r = trelvo({"create", "-n", "a/b"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, created_lines("migrations/" + printed_seconds(r.out, "migrations/") + "-a/b"));
}

TEST_F(MigrationTest, EachFailingStepNamesWhatItCouldNotCreate) {
  write_file(dir + "/plain%s", "not a folder\n");
  mkdir((dir + "/m").c_str(), 0755);
  // Laid out again before each run, for the seconds that run may take.
  const auto lay_out = [&] {
    for (const std::string &s : coming_seconds()) {
      mkdir((dir + "/m/" + s + "-entry").c_str(), 0755);
      mkdir((dir + "/m/" + s + "-entry/up").c_str(), 0755);
      mkdir((dir + "/m/" + s + "-entry/up/00-entry-point.sql").c_str(), 0755);
      mkdir((dir + "/m/" + s + "-upfile").c_str(), 0755);
      write_file(dir + "/m/" + s + "-upfile/up", "");
      mkdir((dir + "/m/" + s + "-downfile").c_str(), 0755);
      write_file(dir + "/m/" + s + "-downfile/down", "");
    }
  };

  const struct {
    std::vector<std::string> args;
    std::string err;  // S stands for the seconds of the migration folder
    std::string out;
  } cases[] = {
      {{"-d", "no/such", "create"}, "Error: Error creating migration directory\n", ""},
      {{"-d", "", "create"}, "Error: Error creating migration directory\n", ""},
      {{"-d", "plain%s", "create", "-n", "x"}, "Error: Error creating plain%s/S-x\n", ""},
      {{"-d", "m", "create", "-n", std::string(300, 'n')},
       "Error: Error creating m/S-" + std::string(300, 'n') + "\n",
       ""},
      {{"-d", "m", "create", "-n", "entry"},
       "Error: Error creating m/S-entry/up/00-entry-point.sql\n",
       ""},
      {{"-d", "m", "create", "-n", "upfile"},
       "Error: Error creating m/S-upfile/up/00-entry-point.sql\n",
       ""},
      {{"-d", "m", "create", "-n", "downfile"},
       "Error: Error creating m/S-downfile/down/00-entry-point.sql\n",
       "Created migration: m/S-downfile/up/00-entry-point.sql\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    lay_out();
    const std::vector<std::string> before = tree(dir);
    const RunResult r = trelvo(c.args);
    EXPECT_EQ(r.status, 1);
    std::string err = c.err, out = c.out;
    const std::string s = printed_seconds(r.err, c.args[1] + "/");
    for (std::string *text : {&err, &out}) {
      const std::size_t at = text->find("/S-");
      if (at != std::string::npos)
        text->replace(at + 1, 1, s);
    }
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, out);
    if (c.out.empty()) {
      EXPECT_EQ(tree(dir), before);
    }
  }
}

TEST_F(MigrationTest, FileSizeLimitIsAFailedWrite) {
  RunOptions o = options();
  o.no_file_size = true;
  const RunResult r = run_trelvo({"create", "-n", "x"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string folder = "migrations/" + printed_seconds(r.err, "migrations/") + "-x";
  EXPECT_EQ(r.err, "Error: Error creating " + folder + "/up/00-entry-point.sql\n");
  EXPECT_FALSE(is_folder(dir + "/" + folder + "/down"));
}

// Long paths are never cut: the file system alone decides what it accepts,
// and a step it refuses is named with its own path.
TEST_F(MigrationTest, LongPathsAreCreatedAndReportedWhole) {
  std::string deep = "d";
  while (deep.size() < 900)
    deep += "/" + std::string(100, 'd');
  std::filesystem::create_directories(dir + "/" + deep);
  // Migration folder paths of 1002 characters (the up entry point then
  // needs 1024) and of 1100.
  for (const std::size_t length : {1002u, 1100u}) {
    SCOPED_TRACE(length);
    const std::string name(length - deep.size() - 12, 'n');
    const RunResult r = trelvo({"-d", deep, "create", "-n", name});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string folder = deep + "/" + printed_seconds(r.out, deep + "/") + "-" + name;
    ASSERT_EQ(folder.size(), length);
    EXPECT_EQ(r.out, created_lines(folder));
    EXPECT_EQ(read_file(dir + "/" + folder + "/down/00-entry-point.sql"), entry_point);
  }

  while (deep.size() < 4000)
    deep += "/" + std::string(100, 'd');
  std::filesystem::create_directories(dir + "/" + deep);
  RunResult r = trelvo({"-d", deep, "create", "-n", std::string(200, 'n')});
  EXPECT_EQ(r.status, 1);
  const std::string s = printed_seconds(r.err, deep + "/");
  EXPECT_EQ(r.err, "Error: Error creating " + deep + "/" + s + "-" + std::string(200, 'n') + "\n");

  // Migration folders of 4093 to 4095 characters, whose type folder's path
  // is past PATH_MAX (4096 bytes with its terminator).
  const int work = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  for (const std::size_t length : {4093u, 4094u, 4095u}) {
    SCOPED_TRACE(length);
    const std::string name(length - deep.size() - 12, 'n');
    r = trelvo({"-d", deep, "create", "-n", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string folder = deep + "/" + printed_seconds(r.err, deep + "/") + "-" + name;
    ASSERT_EQ(folder.size(), length);
    EXPECT_EQ(r.err, "Error: Error creating " + folder + "/up\n");
    // Relative to the working folder: the whole path is past PATH_MAX too.
    struct stat st {};
    EXPECT_EQ(fstatat(work, folder.c_str(), &st, 0), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  close(work);
}

// Worked out once from the two word lists and glibc's rand: the adjective
// from the first draw after srand(seed), the noun from the second. Each
// word of both lists appears, and no seed draws the same index twice, so
// a swapped word or a swapped draw changes some name here.
using MigrationTypeTest = TempDirTest;

// Only "up" and "down" are migration types: any other is logged at the one
// level no setting hides, and ends the process before anything is made.
TEST_F(MigrationTypeTest, OtherTypeIsLoggedAndMakesNothing) {
  const std::string migration = root + "/1-m";
  const std::vector<std::string> before = tree(root);
  for (const char *type : {"sideways", "Up", "", "up/.."}) {
    SCOPED_TRACE(type);
    EXPECT_EXIT(create_migration_inner(migration.c_str(), type), ::testing::ExitedWithCode(1),
                "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} -?[0-9]+ EXCEPTION: "
                "migration type can only be up or down\n$");
    EXPECT_EQ(tree(root), before);
  }
}

TEST(MigrationNameTest, FixedSeedsGiveTheseNames) {
  const struct {
    unsigned seed;
    const char *name;
  } cases[] = {
      {2, "quick_bear"},    {3, "lazy_fox"},    {70, "sleepy_mouse"}, {14, "noisy_cat"},
      {16, "hungry_mouse"}, {19, "hungry_dog"}, {1, "noisy_dog"},     {1700000000, "noisy_bear"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.seed);
    EXPECT_EQ(name_for_seed(c.seed), c.name);
  }
}

TEST(MigrationNameTest, SeedsReachTheTwentyFiveNamesAndNoOther) {
  std::set<std::string> seen;
  for (unsigned seed = 0; seed < 2000; seed++)
    seen.insert(name_for_seed(seed));
  EXPECT_EQ(seen, generated_names());
}

// Seed 70 gives sleepy_mouse, one of the two longest names: 12 characters.
TEST(MigrationNameTest, IsCutToTheBufferAndTerminated) {
  const struct {
    std::size_t size;
    const char *name;
  } cases[] = {{1, ""}, {5, "slee"}, {12, "sleepy_mous"}, {13, "sleepy_mouse"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    std::srand(70);
    char cut[16];
    std::memset(cut, '#', sizeof cut);
    generate_migration_name(cut, c.size);
    EXPECT_STREQ(cut, c.name);
  }
  char untouched[4] = "abc";
  generate_migration_name(untouched, 0);
  EXPECT_STREQ(untouched, "abc");
}

}  // namespace
