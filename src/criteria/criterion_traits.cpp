// Name lookup over the criterion table.
#include "criteria/criterion_traits.hpp"

#include <vector>

namespace qvx {

std::optional<Criterion> criterionNamed(std::string_view name, CriterionTask task) {
  for (const CriterionInfo& info : kCriteria) {
    if (info.task != task || name.empty()) continue;
    if (name == info.name || name == info.quietAlias) return info.criterion;
    for (std::string_view alias : info.listedAliases) {
      if (name == alias) return info.criterion;
    }
  }
  return std::nullopt;
}

std::string criterionNameList(CriterionTask task) {
  std::vector<std::string_view> names;
  for (const CriterionInfo& info : kCriteria) {
    if (info.task != task) continue;
    names.push_back(info.name);
    for (std::string_view alias : info.listedAliases) {
      if (!alias.empty()) names.push_back(alias);
    }
  }
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += names.size() > 2 ? ", " : " ";
    if (i + 1 == names.size() && i > 0) list += "or ";
    list += '\'';
    list += names[i];
    list += '\'';
  }
  return list;
}

}  // namespace qvx
