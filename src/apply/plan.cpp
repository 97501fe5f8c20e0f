#include "apply/plan.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "apply/folders.h"

namespace {

bool before(const std::string &a, const std::string &b) { return migration_before(a, b); }

}  // namespace

Plan make_plan(std::vector<std::string> folders, std::vector<std::string> rows) {
  // Hashed, not sorted: a run with nothing to do costs little more than
  // listing the folders.
  Plan plan;
  const std::string *newest = nullptr;
  for (const std::string &row : rows)
    if (is_migration_name(row) && (newest == nullptr || before(*newest, row)))
      newest = &row;
  if (newest != nullptr)
    plan.newest = *newest;
  std::unordered_map<std::string_view, std::size_t> places;
  places.reserve(folders.size());
  for (std::size_t i = 0; i < folders.size(); i++)
    places.emplace(folders[i], i);
  plan.states.assign(folders.size(), pending_word);
  for (std::string &row : rows) {
    const auto place = places.find(row);
    if (place != places.end())
      plan.states[place->second] = applied_word;
    else
      plan.missing.push_back(std::move(row));
  }
  for (std::size_t i = 0; i < folders.size(); i++)
    if (plan.states[i] == pending_word && !plan.newest.empty() && before(folders[i], plan.newest))
      plan.states[i] = out_of_order_word;
  std::sort(plan.missing.begin(), plan.missing.end(), before);
  plan.folders = std::move(folders);
  return plan;
}
