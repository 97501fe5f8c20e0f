// Which folder names are migrations, their order, the UTF-8 rule and the
// listing of a real folder.
#include "apply/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>

#include "support/temp_dir.h"

namespace {

TEST(MigrationFolderNameTest, DigitsThenADashThenAnything) {
  const struct {
    const char *name;
    bool migration;
  } cases[] = {
      {"1-a", true},       {"0001-a", true}, {"12-", true}, {"12--x", true},
      {"1-a b", true},     {"1-\xff", true}, {"12", false}, {"-a", false},
      {"2a-notes", false}, {"a1-b", false},  {"", false},   {" 1-a", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_migration_name(c.name), c.migration);
  }
  // What a record row may hold but no folder name can.
  EXPECT_FALSE(is_migration_name("1-a/../b"));
  EXPECT_FALSE(is_migration_name(std::string_view("1-a\0b", 5)));
}

TEST(MigrationOrderTest, SecondsAsANumberThenBytes) {
  // In the order they apply.
  const std::vector<std::string> ordered = {
      // The same seconds: the whole name, so "01-a" first.
      "01-a",
      "1-z",
      "9-z",
      "010-x",
      "10-B",
      "10-a",
      "10-\xc3\xbc",
      "99999999999999999999-a",
      "000100000000000000000000-b",
      "100000000000000000000-a",
      // Not migrations: after them all, by bytes.
      "2a-notes",
      "notes",
  };
  for (std::size_t i = 0; i < ordered.size(); i++)
    for (std::size_t j = 0; j < ordered.size(); j++) {
      SCOPED_TRACE(ordered[i] + " against " + ordered[j]);
      EXPECT_EQ(migration_before(ordered[i], ordered[j]), i < j);
    }
}

TEST(Utf8Test, AcceptsWellFormedOnly) {
  const struct {
    const char *what;
    std::string text;
    bool utf8;
  } cases[] = {
      {"ASCII", "1-plain", true},
      {"two bytes", "\xc3\xbc", true},
      {"three bytes", "\xe2\x82\xac", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"the last code point", "\xf4\x8f\xbf\xbf", true},
      {"a lone continuation", "\x80", false},
      {"a cut sequence", "\xe2\x82", false},
      {"a cut sequence before ASCII", "\xe2\x82-", false},
      {"overlong two bytes", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"overlong four bytes", "\xf0\x80\x80\xaf", false},
      {"a surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"no such lead byte", "\xff", false},
      {"a bad second continuation", "\xe2\x28\xa1", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_utf8(c.text), c.utf8);
  }
}

class FolderListTest : public TempDirTest {};

// Folders and links to folders named like migrations, in order; nothing else.
TEST_F(FolderListTest, ListsMigrationFoldersInOrder) {
  for (const char *folder : {"10-b", "9-a", "12-", "2a-notes", "11", "real"})
    std::filesystem::create_directories(dir + "/" + folder);
  write_file(dir + "/13-file", "");
  std::filesystem::create_directory_symlink(dir + "/real", dir + "/14-link");
  std::filesystem::create_symlink(dir + "/13-file", dir + "/15-file-link");
  std::filesystem::create_symlink(dir + "/nowhere", dir + "/16-dangling");
  std::vector<std::string> names;
  ASSERT_TRUE(list_migrations(dir, names));
  EXPECT_EQ(names, (std::vector<std::string>{"9-a", "10-b", "12-", "14-link"}));
}

// The path resolves to where it is, whatever links led there; what cannot
// be listed and searched is refused, named as given.
TEST_F(FolderListTest, ResolvesAndRefusesFolders) {
  std::filesystem::create_directories(root + "/real/m");
  std::filesystem::create_directories(root + "/m");
  std::filesystem::create_directories(dir + "/m");
  std::filesystem::create_directory_symlink(root + "/real", dir + "/link");
  std::string error;
  EXPECT_EQ(resolve_folder(dir + "/link/m", error), root + "/real/m");
  // "link/.." is the parent of where the link points, not dir.
  EXPECT_EQ(resolve_folder(dir + "/link/../m", error), root + "/m") << error;

  write_file(dir + "/file", "");
  const struct {
    std::string dir;
    std::string error;
  } refused[] = {
      {"", "DIR is empty: it names no folder"},
      {dir + "/missing", dir + "/missing is not a folder"},
      {dir + "/file", dir + "/file is not a folder"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.dir);
    error.clear();
    EXPECT_EQ(resolve_folder(c.dir, error), "");
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
