// The bridge to the psql client, the tool's only way to a database.
#pragma once

// 0 when "psql --version" runs and exits 0; otherwise, an empty PATH included,
// reports the error and returns 1.
int check_psql_installed();

// Inserts file_name into trelvo.migration of the database db_url names, by running
// psql; 0 on success, otherwise the wait status of psql, or -1 if it could not
// run (no memory, or an empty PATH, which would find a psql in the working folder).
int record_migration(const char *db_url, const char *file_name);
