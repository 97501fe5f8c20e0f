/*
 * Turns what commands print into values a test can compare, and builds the paths' messages and
 * names it expects. log_lines cuts text at newlines and gives each piece to split_log_line, which
 * either fills the fields or leaves the piece whole as the message.
 */
#include "support/output.h"

#include <cctype>
#include <cstdlib>

#include "main/migration.h"

std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Read as unsigned, a byte such as 0xff gives the indexes 15 and 15; a negative char would index
  // before digits.
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Text after the last newline is dropped: "a\nb" gives only "a". Empty lines are kept.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

std::string created_lines(const std::string &folder) {
  return "Created migration: " + folder + "/up/00-entry-point.sql\n" +
         "Created migration: " + folder + "/down/00-entry-point.sql\n";
}

std::string printed_seconds(const std::string &text, const std::string &lead) {
  const std::size_t start = text.find(lead);
  if (start == std::string::npos)
    return "";
  const std::size_t digits = start + lead.size();
  const std::size_t end = text.find_first_not_of("0123456789", digits);
  // When the digits run to the end of text, end is npos and substr takes all that is left. With no
  // digit after lead the result is empty, as when lead is missing.
  return text.substr(digits, end - digits);
}

namespace {

LogLine split_log_line(const std::string &text) {
  LogLine l;
  // Set first, so that each early return below hands back the whole line with is_log unset.
  l.message = text;
  const std::string shape = "dddd-dd-dd dd:dd:dd ";
  if (text.size() < shape.size())
    return l;
  for (std::size_t i = 0; i < shape.size(); i++) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
      return l;
  }
  const std::size_t level_at = text.find(' ', shape.size());
  const std::size_t colon = text.find(": ", shape.size());
  // A colon ahead of the space would make the length of level, computed below, wrap around.
  if (level_at == std::string::npos || colon == std::string::npos || colon < level_at)
    return l;
  l.line = text.substr(shape.size(), level_at - shape.size());
  if (l.line.empty() || l.line.find_first_not_of("-0123456789") != std::string::npos)
    return l;
  l.is_log = true;
  l.time = text.substr(0, shape.size() - 1);
  l.level = text.substr(level_at + 1, colon - level_at - 1);
  l.message = text.substr(colon + 2);
  return l;
}

}  // namespace

std::vector<LogLine> log_lines(const std::string &text) {
  std::vector<LogLine> split;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Unlike lines, this keeps a last line that has no newline.
    if (end == std::string::npos)
      end = text.size();
    split.push_back(split_log_line(text.substr(start, end - start)));
    start = end + 1;
  }
  return split;
}

std::string name_for_seed(unsigned seed) {
  // This reseeds rand for the whole process, not just for this call.
  std::srand(seed);
  char name[128];
  generate_migration_name(name, sizeof name);
  return name;
}

std::set<std::string> generated_names() {
  std::set<std::string> names;
  for (const char *a : {"quick", "lazy", "sleepy", "noisy", "hungry"})
    for (const char *n : {"fox", "dog", "cat", "mouse", "bear"})
      names.insert(std::string(a) + "_" + n);
  return names;
}
