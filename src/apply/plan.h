// What a run does, from the migration folders and the record of what was
// applied: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// What a migration folder is, as the record has it, in the words --status
// prints.
inline constexpr std::string_view applied_word = "applied";
inline constexpr std::string_view pending_word = "pending";
inline constexpr std::string_view out_of_order_word = "out-of-order";

struct Plan {
  std::vector<std::string> folders;      // every migration folder, in order
  std::vector<std::string_view> states;  // the word of each, one of those above
  std::vector<std::string> missing;      // record rows with no folder, in order
  std::string newest;                    // the newest row named like a migration, or empty
};

// Compares folders (named like migrations, in order) with the record's rows
// (in any order). A pending folder is out of order when it sorts before the
// newest row named like a migration.
Plan make_plan(std::vector<std::string> folders, std::vector<std::string> rows);
