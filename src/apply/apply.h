// The runs of trelvo-apply: applying the pending migrations, reverting the
// newest applied one, and listing them.
#pragma once

#include <string>

enum class Mode { up, down, status };

// Prints "trelvo-apply: " and the message on standard error; returns 1.
int fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Runs mode against the database url for the migration folder dir (as
// given); returns the exit status. Signals are taken (take_signals) first.
int run_apply(Mode mode, const std::string &url, const std::string &dir);
