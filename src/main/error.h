// User-facing error messages on standard error.
#pragma once

// Writes "Error: <message>\n" to stderr, in bold red when stderr is a terminal.
void print_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
