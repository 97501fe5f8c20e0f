// The bridge to the psql client, the tool's only way to a database.
#pragma once

// 0 when "psql --version" runs and exits 0; when the user's SIGINT or SIGQUIT
// ended it, ends the process by that signal; otherwise, an empty PATH
// included, reports the error and returns 1.
int check_psql_installed();

// Inserts file_name, the name of a migration folder (<seconds>-<name>), as a
// new row of trelvo.migration (name) in the database db_url names, by running
// psql; 0 on success, otherwise the wait status of psql, or -1 if it could not
// run (no memory, or an empty PATH, which would find a psql in the working folder).
// SIGCHLD is at its default action while psql runs, and the caller's after.
int record_migration(const char *db_url, const char *file_name);

// Whether PATH is set but empty: the shell and posix_spawnp would then look in
// the working folder, and a client found there is none the user put on the path.
bool path_is_empty();
