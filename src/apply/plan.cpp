#include "apply/plan.h"

#include <algorithm>

#include "apply/folders.h"

namespace {

bool before(const std::string &a, const std::string &b) { return migration_before(a, b); }

}  // namespace

Plan make_plan(std::vector<std::string> folders, std::vector<std::string> rows) {
  Plan plan;
  std::sort(rows.begin(), rows.end(), before);
  for (const std::string &row : rows)
    if (is_migration_name(row))
      plan.newest = row;
  plan.states.reserve(folders.size());
  for (const std::string &folder : folders) {
    if (std::binary_search(rows.begin(), rows.end(), folder, before))
      plan.states.push_back(FolderState::applied);
    else if (!plan.newest.empty() && before(folder, plan.newest))
      plan.states.push_back(FolderState::out_of_order);
    else
      plan.states.push_back(FolderState::pending);
  }
  for (std::string &row : rows)
    if (!std::binary_search(folders.begin(), folders.end(), row, before))
      plan.missing.push_back(std::move(row));
  plan.folders = std::move(folders);
  return plan;
}
