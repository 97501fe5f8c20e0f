// The runs of trelvo-apply: applying the pending migrations, reverting the
// newest applied one, and listing them.
#pragma once

#include <string>

// Prints "trelvo-apply: " and the message on standard error; returns 1.
int fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Applies the pending migrations of the folder dir (as given) to the
// database url, or reverts the newest applied one when down is set, or lists
// them when status_only is; returns the exit status. Signals are taken
// (take_signals) first.
int run_apply(const std::string &url, const std::string &dir, bool down, bool status_only);
