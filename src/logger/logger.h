// Leveled diagnostic log on standard error, filtered by LOG_LEVEL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

enum LogLevel : std::uint32_t {
  LOG_LEVEL_DEBUG = 0,
  LOG_LEVEL_LOG = 1,
  LOG_LEVEL_INFO = 2,
  LOG_LEVEL_NOTICE = 3,
  LOG_LEVEL_WARN = 4,
  LOG_LEVEL_EXCEPTION = 5,
};

// Lowest level that log_message writes; set once by init_logger.
extern LogLevel current_log_level;

// The level's name, or "UNKNOWN" outside the enumeration; never null.
const char *log_level_to_string(LogLevel level);

// The level named exactly by level_str; LOG_LEVEL_INFO for null or any other text.
LogLevel log_level_from_string(const char *level_str);

// Sets current_log_level from the LOG_LEVEL environment variable.
void init_logger();

// Writes "<local time> <line> <LEVEL>: <message>\n" to stderr unless level is below the threshold.
void log_message(LogLevel level, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Formats now as local "%Y-%m-%d %H:%M:%S" into out, or a same-width placeholder it cannot.
void log_timestamp(std::time_t now, char (&out)[20]);
