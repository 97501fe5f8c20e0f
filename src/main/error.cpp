#include "main/error.h"

#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>

namespace {

bool stderr_is_terminal() { return isatty(fileno(stderr)) == 1; }

}  // namespace

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, so the compiler checks every format
void print_error(const char *format, ...) {
  const char *prefix = stderr_is_terminal() ? "\033[1;31mError: " : "Error: ";
  const char *suffix = stderr_is_terminal() ? "\033[0m\n" : "\n";

  // The body is formatted first so that the whole message, prefix and
  // suffix included, goes out in one write and cannot be split by other
  // output on the same terminal. Short bodies need no allocation, so that
  // running out of memory can still be reported; a long one (a path) that
  // finds no memory goes out cut rather than not at all.
  va_list args;
  va_start(args, format);
  va_list sizing;
  va_copy(sizing, args);
  char small[256];
  const int length = std::vsnprintf(small, sizeof small, format, sizing);
  va_end(sizing);
  if (length < 0)
    small[0] = '\0';
  const char *body = small;
  std::unique_ptr<char[]> large;
  if (length >= static_cast<int>(sizeof small)) {
    const std::size_t size = static_cast<std::size_t>(length) + 1;
    large.reset(new (std::nothrow) char[size]);
    if (large != nullptr) {
      (void)std::vsnprintf(large.get(), size, format, args);
      body = large.get();
    }
  }
  va_end(args);

  // A message that cannot be written is lost; the caller still ends the run.
  (void)std::fprintf(stderr, "%s%s%s", prefix, body, suffix);
}
