#include "logger/logger.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

LogLevel current_log_level = LOG_LEVEL_INFO;

namespace {

const char *const level_names[] = {"DEBUG", "LOG", "INFO", "NOTICE", "WARN", "EXCEPTION"};
constexpr std::uint32_t num_levels = sizeof level_names / sizeof level_names[0];

}  // namespace

const char *log_level_to_string(LogLevel level) {
  if (level >= num_levels)
    return "UNKNOWN";
  return level_names[level];
}

LogLevel log_level_from_string(const char *level_str) {
  if (level_str == nullptr)
    return LOG_LEVEL_INFO;
  for (std::uint32_t i = 0; i < num_levels; i++) {
    if (std::strcmp(level_str, level_names[i]) == 0)
      return static_cast<LogLevel>(i);
  }
  return LOG_LEVEL_INFO;
}

void init_logger() { current_log_level = log_level_from_string(std::getenv("LOG_LEVEL")); }

void log_timestamp(std::time_t now, char (&out)[20]) {
  struct tm tm_info {};
  // strftime returns 0 when the text does not fit (a year past 9999), and
  // localtime_r fails for clocks it cannot convert; either way the field
  // keeps its width so that log lines still line up.
  if (localtime_r(&now, &tm_info) == nullptr ||
      std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm_info) == 0)
    std::memcpy(out, "0000-00-00 00:00:00", sizeof out);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, so the compiler checks every format
void log_message(LogLevel level, int line, const char *format, ...) {
  if (level < current_log_level)
    return;
  char timeStr[20];
  log_timestamp(std::time(nullptr), timeStr);
  // A log line that cannot be written is lost: there is nowhere left to report it.
  (void)std::fprintf(stderr, "%s %d %s: ", timeStr, line, log_level_to_string(level));
  va_list args;
  va_start(args, format);
  (void)std::vfprintf(stderr, format, args);
  va_end(args);
  (void)std::fputs("\n", stderr);
}
