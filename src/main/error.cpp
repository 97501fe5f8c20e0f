#include "main/error.h"

#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

bool stderr_is_terminal() { return isatty(fileno(stderr)) == 1; }

}  // namespace

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, so the compiler checks every format
void print_error(const char *format, ...) {
  const char *prefix = stderr_is_terminal() ? "\033[1;31mError: " : "Error: ";
  const char *suffix = stderr_is_terminal() ? "\033[0m\n" : "\n";

  // The body is formatted first so that the whole message, prefix and
  // suffix included, goes out in one write and cannot be split by other
  // output on the same terminal.
  va_list args;
  va_start(args, format);
  va_list sizing;
  va_copy(sizing, args);
  const int length = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  std::string body(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0)
    (void)std::vsnprintf(body.data(), body.size() + 1, format, args);
  va_end(args);

  // A message that cannot be written is lost; the caller still ends the run.
  (void)std::fprintf(stderr, "%s%s%s", prefix, body.c_str(), suffix);
}
