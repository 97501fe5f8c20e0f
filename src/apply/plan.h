// What a run does, from the migration folders and the record of what was
// applied: pure functions.
#pragma once

#include <string>
#include <vector>

// What a migration folder is, as the record has it.
enum class FolderState { applied, pending, out_of_order };

struct Plan {
  std::vector<std::string> folders;  // every migration folder, in order
  std::vector<FolderState> states;   // the state of each
  std::vector<std::string> missing;  // record rows with no folder, in order
  std::string newest;                // the newest row named like a migration, or empty
};

// Compares folders (in order) with the record's rows (in any order). A
// pending folder is out of order when it sorts before the newest row named
// like a migration.
Plan make_plan(std::vector<std::string> folders, std::vector<std::string> rows);
