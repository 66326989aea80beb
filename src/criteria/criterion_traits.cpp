// Name lookup over the criterion table.
#include "criteria/criterion_traits.hpp"

#include <vector>

namespace qvx {

namespace {
// Module scope hides the engineOnly rows, so "poisson" is found and listed only under Engine
// scope.
bool inScope(const CriterionInfo& info, CriterionScope scope) {
  return scope == CriterionScope::Engine || !info.engineOnly;
}
}  // namespace

std::optional<Criterion> criterionNamed(std::string_view name, CriterionTask task, CriterionScope scope) {
  for (const CriterionInfo& info : kCriteria) {
    // Rows without an alias hold empty views, so an empty name would otherwise match the first row
    // of its task.
    if (info.task != task || name.empty() || !inScope(info, scope)) continue;
    if (name == info.name || name == info.quietAlias) return info.criterion;
    for (std::string_view alias : info.listedAliases) {
      if (name == alias) return info.criterion;
    }
  }
  return std::nullopt;
}

std::string criterionNameList(CriterionTask task, CriterionScope scope) {
  std::vector<std::string_view> names;
  for (const CriterionInfo& info : kCriteria) {
    if (info.task != task || !inScope(info, scope)) continue;
    names.push_back(info.name);
    for (std::string_view alias : info.listedAliases) {
      if (!alias.empty()) names.push_back(alias);
    }
  }
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Three or more names take commas, the last also "or": classification gives 'gini', 'entropy',
    // or 'log_loss'. Two names would take no comma: 'a' or 'b'.
    if (i > 0) list += names.size() > 2 ? ", " : " ";
    if (i + 1 == names.size() && i > 0) list += "or ";
    list += '\'';
    list += names[i];
    list += '\'';
  }
  return list;
}

}  // namespace qvx
