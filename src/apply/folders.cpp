#include "apply/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The seconds of a name that starts like a migration's (digits, then "-"),
// without leading zeros; none for any other name. Only the start is read:
// sorting calls it for every comparison.
std::optional<std::string_view> seconds_of(std::string_view name) {
  std::size_t digits = 0;
  while (digits < name.size() && is_digit(name[digits]))
    digits++;
  if (digits == 0 || digits == name.size() || name[digits] != '-')
    return std::nullopt;
  std::size_t zeros = 0;
  while (zeros + 1 < digits && name[zeros] == '0')
    zeros++;
  return name.substr(zeros, digits - zeros);
}

}  // namespace

bool is_migration_name(std::string_view name) {
  std::size_t digits = 0;
  while (digits < name.size() && is_digit(name[digits]))
    digits++;
  return digits > 0 && digits < name.size() && name[digits] == '-' &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool migration_before(std::string_view a, std::string_view b) {
  const std::optional<std::string_view> sa = seconds_of(a), sb = seconds_of(b);
  if (sa.has_value() != sb.has_value())
    return sa.has_value();
  if (sa.has_value()) {
    if (sa->size() != sb->size())
      return sa->size() < sb->size();
    if (*sa != *sb)
      return *sa < *sb;
  }
  // string_view compares as unsigned bytes (char_traits<char> compares as
  // unsigned char).
  return a < b;
}

bool is_utf8(std::string_view text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const unsigned char *end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf;  // the bounds of the second byte
    if (c < 0x80) {
      p++;
      continue;
    }
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      if (c == 0xe0)
        low = 0xa0;  // overlong
      else if (c == 0xed)
        high = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      if (c == 0xf0)
        low = 0x90;  // overlong
      else if (c == 0xf4)
        high = 0x8f;  // past U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high)
      return false;
    for (std::size_t i = 2; i < length; i++)
      if (p[i] < 0x80 || p[i] > 0xbf)
        return false;
    p += length;
  }
  return true;
}

std::string resolve_folder(const std::string &dir, std::string &error) {
  if (dir.empty()) {
    error = "DIR is empty: it names no folder";
    return "";
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = dir + " is not a folder";
    return "";
  }
  // Listing needs read, and reaching the entry points search.
  if (access(dir.c_str(), R_OK | X_OK) != 0) {
    error = "cannot read the folder " + dir;
    return "";
  }
  // realpath resolves against the physical working folder, as the kernel
  // does: "../m" from a folder reached through a link is the parent of
  // where the link points.
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(dir.c_str(), nullptr),
                                                         &std::free);
  if (!real) {
    error = "cannot read the folder " + dir;
    return "";
  }
  return real.get();
}

bool list_migrations(const std::string &path, std::vector<std::string> &names) {
  struct Closer {
    void operator()(DIR *d) const { closedir(d); }
  };
  const std::unique_ptr<DIR, Closer> folder(opendir(path.c_str()));
  if (!folder)
    return false;
  const int fd = dirfd(folder.get());
  errno = 0;
  while (const dirent *entry = readdir(folder.get())) {
    const std::string_view name = entry->d_name;
    if (!is_migration_name(name))
      continue;
    // Links are followed: a link to a folder is the folder.
    bool folder_entry = entry->d_type == DT_DIR;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder_entry = fstatat(fd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder_entry)
      names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0)
    return false;
  std::sort(names.begin(), names.end(),
            [](const std::string &a, const std::string &b) { return migration_before(a, b); });
  return true;
}

Folder::Folder(const std::string &path)
    : fd_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

Folder::~Folder() {
  if (fd_ >= 0)
    close(fd_);
}

bool Folder::has_readable_file(const std::string &path) const {
  struct stat st {};
  // The effective ids, which are the real ones here, spare the kernel a
  // change of credentials per call.
  return fd_ >= 0 && fstatat(fd_, path.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) &&
         faccessat(fd_, path.c_str(), R_OK, AT_EACCESS) == 0;
}
