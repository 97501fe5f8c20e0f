// Reading what the tool prints: the created lines, the seconds of a
// migration folder and the log lines on standard error.
#pragma once

#include <set>
#include <string>
#include <vector>

// The two lines a successful create prints for the migration folder at path.
std::string created_lines(const std::string &folder);

// The seconds of the migration folder named right after lead in text (a
// message or the output), or empty.
std::string printed_seconds(const std::string &text, const std::string &lead);

// One line of standard error, split as a log line when it is one.
struct LogLine {
  bool is_log = false;  // "<YYYY-MM-DD HH:MM:SS> <line> <LEVEL>: <message>"
  std::string time;
  std::string line;
  std::string level;
  std::string message;  // the whole line when it is no log line
};

// The 25 names the name generator can make, adjective_noun.
std::set<std::string> generated_names();

// The name the generator makes once seeded with seed.
std::string name_for_seed(unsigned seed);

// The bytes in lower-case hex, two digits each.
std::string hex(const std::string &bytes);

// The lines of text, each without its line end; a last line without one is dropped.
std::vector<std::string> lines(const std::string &text);

// Standard error text split into lines without their line ends.
std::vector<LogLine> log_lines(const std::string &text);
