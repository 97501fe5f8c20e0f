#include "main/migration.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "logger/logger.h"
#include "main/error.h"

namespace {

const char entry_point_template[] = "-- Write your migration SQL here\n";

// Creates one folder level; an entry that already exists, of any kind, is accepted.
bool make_folder(const std::string &path) {
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

[[noreturn]] void fail_creating(const std::string &path) {
  print_error("Error creating %s", path.c_str());
  std::exit(1);
}

}  // namespace

void create_migration_inner(const char *migration_path, const char *type) {
  if (std::strcmp(type, "up") != 0 && std::strcmp(type, "down") != 0) {
    log_message(LOG_LEVEL_EXCEPTION, __LINE__, "migration type can only be up or down");
    std::exit(1);
  }

  const std::string path = std::string(migration_path) + "/" + type;
  if (!make_folder(path))
    fail_creating(path);

  const std::string filename = path + "/00-entry-point.sql";
  std::FILE *fp = std::fopen(filename.c_str(), "w");
  if (fp == nullptr)
    fail_creating(filename);
  // The stream buffers the write, so a full disk or a file-size limit
  // may only show when it is flushed by fclose.
  const bool written = std::fputs(entry_point_template, fp) != EOF;
  if (std::fclose(fp) != 0 || !written)
    fail_creating(filename);

  std::printf("Created migration: %s\n", filename.c_str());
}

void create_migration(const char *migration_dir, const char *name) {
  if (mkdir(migration_dir, 0755) != 0 && errno != EEXIST) {
    print_error("Error creating migration directory");
    std::exit(1);
  }

  const std::time_t now = std::time(nullptr);
  const std::string path = std::string(migration_dir) + "/" + std::to_string(now) + "-" + name;
  if (!make_folder(path))
    fail_creating(path);

  create_migration_inner(path.c_str(), "up");
  create_migration_inner(path.c_str(), "down");
}

void generate_migration_name(char *buffer, std::size_t size) {
  static const char *const adjectives[] = {"quick", "lazy", "sleepy", "noisy", "hungry"};
  static const char *const nouns[] = {"fox", "dog", "cat", "mouse", "bear"};
  const int num_adjectives = sizeof adjectives / sizeof adjectives[0];
  const int num_nouns = sizeof nouns / sizeof nouns[0];

  // Two draws, the adjective's first, so that a seed always gives the same name.
  // Names need no strength, only the same result for the same seed.
  const int adj_index = std::rand() % num_adjectives;  // NOLINT(cert-msc30-c,cert-msc50-cpp)
  const int noun_index = std::rand() % num_nouns;      // NOLINT(cert-msc30-c,cert-msc50-cpp)
  (void)std::snprintf(buffer, size, "%s_%s", adjectives[adj_index], nouns[noun_index]);
}
