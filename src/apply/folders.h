// The migration folders of a directory: which entries are migrations, their
// order, their names' encoding and where the directory is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Whether name is named like a migration: digits, "-", then any bytes but
// "/" (an empty rest included), as a folder name can hold.
bool is_migration_name(std::string_view name);

// The order migrations apply in: the leading seconds as a number (of any
// length), then the whole names byte for byte. Names that do not start
// like a migration's (digits, "-") sort after every migration, byte for byte.
bool migration_before(std::string_view a, std::string_view b);

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
bool is_utf8(std::string_view text);

// The physical absolute path of dir, taken as given against the working
// folder; empty with the reason in error when it is no folder that can be
// listed and searched. Messages name dir as given.
std::string resolve_folder(const std::string &dir, std::string &error);

// The names of the migration folders (or links to folders) of the folder at
// path, in the order they apply; false with errno set when it cannot be read.
bool list_migrations(const std::string &path, std::vector<std::string> &names);

// An open folder, to look up paths below it without walking its own path
// each time.
class Folder {
 public:
  // Opens the folder at path (unopened if it cannot be).
  explicit Folder(const std::string &path);
  ~Folder();
  Folder(const Folder &) = delete;
  Folder &operator=(const Folder &) = delete;
  // Whether path below it is a regular file (links followed) the caller may read.
  bool has_readable_file(const std::string &path) const;

 private:
  int fd_;
};
