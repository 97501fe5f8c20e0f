// On-disk scaffold of a new migration, and random migration names.
#pragma once

#include <cstddef>

// Makes migration_dir/<unix-seconds>-name with up/ and down/ entry points,
// printing each file made; on any failure reports it and exits with status 1.
void create_migration(const char *migration_dir, const char *name);

// Makes migration_path/type with its entry point and prints the file made;
// type must be "up" or "down", else it logs why and exits with status 1,
// making nothing. Any other failure is reported, and exits with status 1.
void create_migration_inner(const char *migration_path, const char *type);

// Writes a random "adjective_noun" name into buffer, cut to fit size bytes.
void generate_migration_name(char *buffer, std::size_t size);
