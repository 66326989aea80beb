// The constrained branch search: every contiguous assignment of the ordered bins into k children
// (the missing-value bin tried in each), the children's answers clipped into the node's bounds and
// tested for order, and the general search's acceptance rule over child counts.
#include "branching/monotone_search.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

#include "branching/branch_assignment_factory.hpp"
#include "branching/leaf_aggregate.hpp"
#include "common/errors.hpp"
#include "criteria/criterion_traits.hpp"

namespace qvx {
namespace {

using Aggregation = leaf_aggregate::LeafAggregationBranchAssignment<OutputStats>;

// C(n, r) times `factor`, or more than kMaxMonotoneMaps once it exceeds it.
std::uint64_t countMaps(std::uint64_t n, std::uint64_t r, std::uint64_t factor) {
  std::uint64_t count = factor;
  for (std::uint64_t i = 1; i <= r && count <= kMaxMonotoneMaps; ++i) count = count * (n - r + i) / i;
  return count;
}

// The value of child p from its statistics (see partitionValue).
double childValue(Criterion criterion, const std::vector<std::vector<OutputStats>>& stats,
                  const std::vector<double>& weights, std::uint32_t p) {
  const OutputStats& first = stats.at(p).at(0);
  if (isRegressionCriterion(criterion)) return first.at(0) / weights.at(p);
  double total = 0.0;
  for (const double w : first) total += w;
  return first.at(1) / total;
}

// Whether the answers (the children's values clipped into the node's bounds) are ordered along
// `direction`; a NaN (a child without weight) fails the comparison and so the test.
bool answersOrdered(const std::vector<double>& answers, int direction) {
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i] != answers[i]) return false;
    if (i > 0 && !(direction * (answers[i] - answers[i - 1]) >= 0.0)) return false;
  }
  return true;
}

// What a child's impurity per unit weight grows by when it answers `answer` instead of its own
// value: the squared distance for squared error, twice it for Gini over two classes, and the
// relative entropy in bits for entropy (infinite when the answer gives an observed class 0).
double answerExcess(Criterion criterion, double value, double answer) {
  if (answer == value) return 0.0;
  const double d = answer - value;
  if (isRegressionCriterion(criterion)) return d * d;
  if (criterion == Criterion::Gini) return 2.0 * d * d;
  double excess = 0.0;
  if (value > 0.0) excess += value * std::log2(value / answer);
  if (value < 1.0) excess += (1.0 - value) * std::log2((1.0 - value) / (1.0 - answer));
  return excess;
}

// The next set of k - 1 cut positions in 1 .. n - 1, ascending, in lexicographic order; false
// after the last.
bool nextCuts(std::vector<std::uint32_t>& cuts, std::uint32_t n) {
  const auto r = static_cast<std::uint32_t>(cuts.size());
  for (std::uint32_t i = r; i-- > 0;) {
    if (cuts[i] < n - (r - i)) {
      ++cuts[i];
      for (std::uint32_t j = i + 1; j < r; ++j) cuts[j] = cuts[j - 1] + 1;
      return true;
    }
  }
  return false;
}

}  // namespace

double partitionValue(Criterion criterion, const ShapeBranchAssignmentSearchResult& result, std::uint32_t p) {
  if (isRegressionCriterion(criterion)) {
    return childValue(criterion, result.partitionRegressionStats, result.partitionWeights, p);
  }
  return childValue(criterion, result.partitionClassStats, result.partitionWeights, p);
}

void searchMonotoneAssignment(ShapeBranchAssignmentSearchResult& result, const InnerDiscretizer& discretizer,
                              const MonotoneSearchInput& input, const MonotoneSplitRule& rule, StopPoller* stop) {
  if (!discretizer.isTrained()) throwUntrained();
  if (searchReadsBinSamples(input.criterion)) {
    throwInvalid("monotonic constraints need a criterion whose children have a mean (not absolute error)");
  }
  result = ShapeBranchAssignmentSearchResult{};
  static const std::vector<std::uint32_t> kNoClasses;
  const std::vector<std::uint32_t>& classes = input.classesPerOutput != nullptr ? *input.classesPerOutput : kNoClasses;
  const BinStats& leafStats = discretizer.leafStats();
  const auto numBins = static_cast<std::uint32_t>(leafStats.size());
  const std::uint32_t ordered = std::min(rule.orderedBins, numBins);
  const bool hasMissing = ordered < numBins;
  const std::uint32_t maxK = std::min(input.maxPartitions, ordered);

  std::vector<std::uint32_t> assignment(numBins, 0);
  std::vector<double> answers;
  for (std::uint32_t k = 2; k <= maxK; ++k) {
    const std::uint64_t maps = countMaps(ordered - 1, k - 1, hasMissing ? k : 1);
    if (maps > kMaxMonotoneMaps) continue;
    if (stop != nullptr) stop->advance(maps * numBins);

    // The best map of this child count: the lowest objective, the first one met on ties.
    double bestObjective = std::numeric_limits<double>::infinity();
    std::vector<std::uint32_t> bestAssignment;
    std::unique_ptr<BranchAssignment> best;
    std::vector<std::uint32_t> cuts(k - 1);
    std::iota(cuts.begin(), cuts.end(), 1u);
    do {
      std::uint32_t child = 0;
      for (std::uint32_t b = 0; b < ordered; ++b) {
        if (child < cuts.size() && b == cuts[child]) ++child;
        assignment[b] = child;
      }
      for (std::uint32_t missingChild = 0; missingChild < (hasMissing ? k : 1u); ++missingChild) {
        for (std::uint32_t b = ordered; b < numBins; ++b) assignment[b] = missingChild;
        std::unique_ptr<BranchAssignment> candidate =
            makeBranchAssignment(input.criterion, assignment, k, leafStats, discretizer.leafWeights(),
                                 discretizer.leafSampleCounts(), classes, input.numOutputs);
        const auto& counts = candidate->partitionSampleCounts;
        if (std::any_of(counts.begin(), counts.end(),
                        [&](std::uint32_t c) { return c < input.limits.minLeafSize; })) {
          continue;
        }
        if (!partitionsHoldWeight(assignment, discretizer.leafWeights(), k, input.limits.minChildWeight)) continue;
        const auto* aggregation = dynamic_cast<const Aggregation*>(candidate.get());
        if (aggregation == nullptr) throwInternal("searchMonotoneAssignment: no per-partition statistics");
        const std::vector<std::vector<OutputStats>> stats = aggregation->partitionStats();
        // As the leaves will answer: every child's value clipped into the node's bounds, the map
        // kept only when those answers are ordered, and scored with the impurity they leave.
        const std::vector<double>& weights = aggregation->partitionWeights();
        answers.resize(k);
        double excess = 0.0, total = 0.0;
        for (std::uint32_t p = 0; p < k; ++p) {
          const double value = childValue(input.criterion, stats, weights, p);
          answers[p] = value != value ? value : std::clamp(value, rule.bounds.lower, rule.bounds.upper);
          excess += weights[p] * answerExcess(input.criterion, value, answers[p]);
          total += weights[p];
        }
        if (!answersOrdered(answers, rule.direction)) continue;
        const double objective = candidate->objective() + (excess > 0.0 ? excess / total : 0.0);
        if (!(objective < bestObjective)) continue;
        bestObjective = objective;
        bestAssignment = assignment;
        best = std::move(candidate);
      }
    } while (nextCuts(cuts, ordered));
    if (!best) continue;

    // The general search's acceptance rule over child counts.
    const double gain = input.parentImpurity - bestObjective;
    if (gain < input.limits.minGainSplit - input.eps) continue;
    const double score = bestObjective + static_cast<double>(k - 1) * input.limits.partitionPenalty;
    if (!(score < result.score - input.eps)) continue;
    const auto* aggregation = dynamic_cast<const Aggregation*>(best.get());
    result.score = score;
    result.numPartitions = k;
    result.binToPartition = bestAssignment;
    result.partitionSampleCounts = best->partitionSampleCounts;
    result.gain = gain;
    result.found = true;
    if (isRegressionCriterion(input.criterion)) {
      result.partitionRegressionStats = aggregation->partitionStats();
    } else {
      result.partitionClassStats = aggregation->partitionStats();
    }
    result.partitionWeights = aggregation->partitionWeights();
  }
}

}  // namespace qvx
