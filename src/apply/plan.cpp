#include "apply/plan.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "apply/folders.h"

namespace {

bool before(const std::string &a, const std::string &b) { return migration_before(a, b); }

}  // namespace

Plan make_plan(std::vector<std::string> folders, std::vector<std::string> rows) {
  Plan plan;
  plan.states.assign(folders.size(), pending_word);
  // The record is mostly read back in the order it was written, which is
  // the order migrations apply in: each row is compared with the folder
  // after the last one found, and only a row out of that step is looked up
  // by name, in an index made at the first such row. A run with nothing to
  // do then costs little more than listing the folders.
  std::unordered_map<std::string_view, std::size_t> places;
  std::size_t next = 0, last = folders.size();
  for (std::string &row : rows) {
    std::size_t place = folders.size();
    if (next < folders.size() && folders[next] == row) {
      place = next;
    } else {
      if (places.empty()) {
        places.reserve(folders.size());
        for (std::size_t i = 0; i < folders.size(); i++)
          places.emplace(folders[i], i);
      }
      if (const auto found = places.find(row); found != places.end())
        place = found->second;
    }
    if (place == folders.size()) {
      plan.missing.push_back(std::move(row));
      continue;
    }
    plan.states[place] = applied_word;
    next = place + 1;
    if (last == folders.size() || place > last)
      last = place;
  }
  // The newest row named like a migration: the last folder applied (every
  // folder is named like one, in order) or a row without a folder.
  const std::string *newest = last < folders.size() ? &folders[last] : nullptr;
  for (const std::string &row : plan.missing)
    if (is_migration_name(row) && (newest == nullptr || before(*newest, row)))
      newest = &row;
  if (newest != nullptr)
    plan.newest = *newest;
  for (std::size_t i = 0; i < folders.size(); i++)
    if (plan.states[i] == pending_word && !plan.newest.empty() && before(folders[i], plan.newest))
      plan.states[i] = out_of_order_word;
  std::sort(plan.missing.begin(), plan.missing.end(), before);
  plan.folders = std::move(folders);
  return plan;
}
