// The leveled log: level names, the LOG_LEVEL setting, the threshold and
// the line format, in-process and through the binary.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "logger/logger.h"
#include "support/output.h"
#include "support/temp_dir.h"

namespace {

// Sets the local time zone of the test process for one scope.
class LocalZone {
 public:
  explicit LocalZone(const char *zone) {
    tz_.emplace("TZ", zone);
    tzset();
  }
  ~LocalZone() {
    tz_.reset();
    tzset();
  }

 private:
  std::optional<ScopedEnv> tz_;
};

// A source line number: decimal, without sign or leading zero.
bool is_line_number(const std::string &field) {
  return !field.empty() && field[0] != '0' &&
         field.find_first_not_of("0123456789") == std::string::npos;
}

// What log_message writes at the given threshold.
template <typename Call>
std::string logged(LogLevel threshold, Call call) {
  const LogLevel saved = current_log_level;
  current_log_level = threshold;
  const Streams caught = capture_streams(call);
  current_log_level = saved;
  return caught.err;
}

const struct {
  LogLevel level;
  const char *name;
} level_names[] = {{LOG_LEVEL_DEBUG, "DEBUG"},
                   {LOG_LEVEL_LOG, "LOG"},
                   {LOG_LEVEL_INFO, "INFO"},
                   {LOG_LEVEL_NOTICE, "NOTICE"},
                   {LOG_LEVEL_WARN, "WARN"},
                   {LOG_LEVEL_EXCEPTION, "EXCEPTION"},
                   {static_cast<LogLevel>(6), "UNKNOWN"},
                   {static_cast<LogLevel>(UINT32_MAX), "UNKNOWN"}};

TEST(LogLevelTest, EachLevelHasItsNameAndOthersAreUnknown) {
  for (const auto &n : level_names) {
    SCOPED_TRACE(n.name);
    EXPECT_STREQ(log_level_to_string(n.level), n.name);
  }
}

TEST(LogLevelTest, OnlyALevelsExactNameSetsIt) {
  for (const auto &n : level_names) {
    if (n.level <= LOG_LEVEL_EXCEPTION) {
      SCOPED_TRACE(n.name);
      EXPECT_EQ(log_level_from_string(n.name), n.level);
    }
  }
  for (const char *other : {"debug", "Log", " LOG", "LOG ", "1", "0", "UNKNOWN", "", "WARNING"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(log_level_from_string(other), LOG_LEVEL_INFO);
  }
  EXPECT_EQ(log_level_from_string(nullptr), LOG_LEVEL_INFO);
}

TEST(LogLevelTest, TimestampIsLocalTimeInNineteenCharacters) {
  const struct {
    const char *zone;
    std::time_t now;
    const char *text;
  } cases[] = {
      {"UTC0", 1741158249, "2025-03-05 07:04:09"},
      {"IST-5:30", 1741158249, "2025-03-05 12:34:09"},
      {"UTC0", 253402300800, "0000-00-00 00:00:00"},  // year 10000
      {"UTC0", INT64_MAX, "0000-00-00 00:00:00"},     // beyond localtime_r
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    LocalZone zone(c.zone);
    char text[20];
    log_timestamp(c.now, text);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(LogMessageTest, WritesAtOrAboveTheThresholdOnly) {
  const std::string warn =
      logged(LOG_LEVEL_WARN, [] { log_message(LOG_LEVEL_WARN, 42, "disk %d %s", 7, "full"); });
  const std::vector<LogLine> lines = log_lines(warn);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].is_log) << warn;
  EXPECT_EQ(warn.substr(19), " 42 WARN: disk 7 full\n");
  EXPECT_EQ(logged(LOG_LEVEL_WARN, [] { log_message(LOG_LEVEL_NOTICE, 42, "dropped"); }), "");
  EXPECT_EQ(logged(LOG_LEVEL_INFO, [] { log_message(LOG_LEVEL_LOG, 1, "dropped"); }), "");

  const std::string unknown =
      logged(LOG_LEVEL_EXCEPTION, [] { log_message(static_cast<LogLevel>(9), -3, "odd"); });
  EXPECT_EQ(unknown.substr(19), " -3 UNKNOWN: odd\n");

  // The line number is the one the call itself stands on.
  int call_line = 0;
  const std::string here =
      logged(LOG_LEVEL_DEBUG, [&] { log_message(LOG_LEVEL_DEBUG, call_line = __LINE__, "here"); });
  EXPECT_EQ(here.substr(19), " " + std::to_string(call_line) + " DEBUG: here\n");
}

// The threshold as the program starts, read before main and so before any
// test or init_logger could set it: a program that logs before init_logger
// reads LOG_LEVEL, as one built on this source may, is filtered at INFO.
const LogLevel threshold_at_start = current_log_level;

TEST(LogMessageTest, ThresholdBeforeInitIsInfo) {
  EXPECT_EQ(threshold_at_start, LOG_LEVEL_INFO);
  const std::string err = logged(threshold_at_start, [] {
    log_message(LOG_LEVEL_LOG, 1, "hidden");
    log_message(LOG_LEVEL_INFO, 2, "shown");
  });
  EXPECT_EQ(err.substr(std::min<std::size_t>(19, err.size())), " 2 INFO: shown\n");
}

using LogSettingTest = TempDirTest;

// The run logs "init" and two probe lines, each with the source line of its call.
TEST_F(LogSettingTest, LogLevelDecidesWhatARunLogs) {
  const struct {
    const char *setting;  // nullptr: not set
    bool shows_progress;
  } cases[] = {{"LOG", true},        {"DEBUG", true},   {nullptr, false}, {"INFO", false},
               {"EXCEPTION", false}, {"log", false},    {" LOG", false},  {"", false},
               {"1", false},         {"UNKNOWN", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "(unset)");
    std::vector<std::string> env = {"TZ=UTC0"};
    if (c.setting != nullptr)
      env.push_back(std::string("LOG_LEVEL=") + c.setting);
    const std::time_t before = std::time(nullptr);
    const RunResult r = trelvo({}, env);
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Usage trelvo: TODO\n");
    if (!c.shows_progress) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    const std::vector<LogLine> lines = log_lines(r.err);
    ASSERT_EQ(lines.size(), 3u) << r.err;
    const char *messages[] = {"init", "checking psql installed...", "psql is installed..."};
    LocalZone zone("UTC0");
    char first[20], last[20];
    log_timestamp(before, first);
    log_timestamp(after, last);
    for (std::size_t i = 0; i < 3; i++) {
      EXPECT_TRUE(lines[i].is_log) << lines[i].message;
      EXPECT_EQ(lines[i].level, "LOG");
      EXPECT_EQ(lines[i].message, messages[i]);
      EXPECT_GE(lines[i].time, std::string(first));
      EXPECT_LE(lines[i].time, std::string(last));
      EXPECT_TRUE(is_line_number(lines[i].line)) << lines[i].line;
    }
  }
}

}  // namespace
