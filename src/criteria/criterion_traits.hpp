// What the rest of the core asks about a criterion, answered in one table: its name, its task and
// whether a bin keeps the criterion's sums (the branch search then reads those instead of the
// bins' samples). A new criterion is one row here, its statistics type and its factory cases.
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/errors.hpp"
#include "common/types.hpp"
#include "criteria/poisson_sums.hpp"
#include "criteria/statistics.hpp"

namespace qvx {

enum class CriterionTask { Classification, Regression };

struct CriterionInfo {
  Criterion criterion;
  std::string_view name;
  CriterionTask task;
  // Per bin, per output a fixed-width sequence the branch search aggregates (class weights or
  // target sums); false when the search reads the bins' samples (absolute error).
  bool keepsBinSums;
  // Other names accepted for it: the listed ones appear in error messages, the quiet one does not.
  std::array<std::string_view, 1> listedAliases;
  std::string_view quietAlias;
  // Offered by the package's engine only; QuorvexTrees neither accepts nor lists it.
  bool engineOnly = false;
};

// In the order error messages list them.
inline constexpr std::array<CriterionInfo, 5> kCriteria = {{
    {Criterion::Gini, "gini", CriterionTask::Classification, true, {}, {}},
    {Criterion::Entropy, "entropy", CriterionTask::Classification, true, {"log_loss"}, {}},
    {Criterion::SquaredError, "squared_error", CriterionTask::Regression, true, {"mse"}, "friedman_mse"},
    {Criterion::AbsoluteError, "absolute_error", CriterionTask::Regression, false, {"mae"}, {}},
    {Criterion::Poisson, "poisson", CriterionTask::Regression, true, {}, {}, /*engineOnly=*/true},
}};

// The largest code of a criterion in the table (saved states hold the code).
constexpr int largestCriterionCode() {
  int largest = 0;
  for (const CriterionInfo& info : kCriteria) largest = std::max(largest, static_cast<int>(info.criterion));
  return largest;
}

// The row of a criterion; nullptr for a value outside the table.
constexpr const CriterionInfo* findCriterion(Criterion criterion) {
  for (const CriterionInfo& info : kCriteria) {
    if (info.criterion == criterion) return &info;
  }
  return nullptr;
}

constexpr bool isCriterionFor(Criterion criterion, CriterionTask task) {
  const CriterionInfo* info = findCriterion(criterion);
  return info != nullptr && info->task == task;
}
constexpr bool isClassificationCriterion(Criterion criterion) {
  return isCriterionFor(criterion, CriterionTask::Classification);
}
constexpr bool isRegressionCriterion(Criterion criterion) {
  return isCriterionFor(criterion, CriterionTask::Regression);
}
// A regression criterion whose bins keep target sums.
constexpr bool keepsRegressionSums(Criterion criterion) {
  const CriterionInfo* info = findCriterion(criterion);
  return info != nullptr && info->task == CriterionTask::Regression && info->keepsBinSums;
}
// The branch search reads the bins' samples rather than per-bin sums.
constexpr bool searchReadsBinSamples(Criterion criterion) {
  const CriterionInfo* info = findCriterion(criterion);
  return info != nullptr && !info->keepsBinSums;
}

// Calls f(std::type_identity<Stats>{}) with the statistics type a regression criterion
// accumulates over samples in any order: target sums, or the samples themselves for the weighted
// median. The one place a regression criterion is mapped to its type.
template <typename F>
decltype(auto) withRegressionStatistics(Criterion criterion, F&& f) {
  switch (criterion) {
    case Criterion::SquaredError:
      return f(std::type_identity<SquaredErrorSums>{});
    case Criterion::AbsoluteError:
      return f(std::type_identity<WeightedMedianSamples>{});
    case Criterion::Poisson:
      return f(std::type_identity<PoissonSums>{});
    default:
      throwInvalid("not a regression criterion");
  }
}

// Which rows a lookup sees: QuorvexTrees' criteria, or the engine's (those and the engine-only ones).
enum class CriterionScope { Module, Engine };

// The criterion of the task called `name` (lower case, or an alias); nothing if none is.
std::optional<Criterion> criterionNamed(std::string_view name, CriterionTask task,
                                        CriterionScope scope = CriterionScope::Module);
// The task's names and listed aliases, quoted, as in "'a', 'b', or 'c'".
std::string criterionNameList(CriterionTask task, CriterionScope scope = CriterionScope::Module);

}  // namespace qvx
