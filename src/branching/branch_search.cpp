// The branch search driver: for every child count, a seed (rotation, round robin or weighted
// k-means), its refinement by coordinate descent, and the acceptance rule over child counts.
#include "branching/branch_search.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "branching/branch_assignment_factory.hpp"
#include "branching/coordinate_descent.hpp"
#include "branching/kmeans_seeding.hpp"
#include "branching/leaf_aggregate.hpp"
#include "common/errors.hpp"
#include "criteria/criterion_traits.hpp"

namespace qvx {
namespace {

// A refined map may be worse than its seed by this much (rounding of the incremental aggregates).
constexpr double kRefinementSlack = 1e-10;

// Most contiguous maps tried per child count; beyond it the sandwiched map is only charged.
constexpr std::uint64_t kMaxContiguousMaps = 512;

// Bins of the discretizer that are consecutive value intervals, in order (the missing-value bin
// after them is not one of them); 0 when its bins have no order (categories, pairs).
std::uint32_t orderedBinCount(const InnerDiscretizer& discretizer) {
  const auto* univariate = dynamic_cast<const UnivariateThresholds*>(&discretizer);
  return univariate != nullptr ? static_cast<std::uint32_t>(univariate->thresholds().size()) : 0u;
}

// Runs of equal partitions along the ordered bins beyond one per partition they reach: each is a
// group of bins sandwiched between bins of another child.
std::uint32_t sandwichedRuns(const std::vector<std::uint32_t>& assignment, std::uint32_t orderedBins) {
  if (orderedBins == 0) return 0;
  std::vector<std::uint32_t> reached;
  std::uint32_t runs = 1;
  reached.push_back(assignment[0]);
  for (std::uint32_t b = 1; b < orderedBins; ++b) {
    if (assignment[b] == assignment[b - 1]) continue;
    ++runs;
    if (std::find(reached.begin(), reached.end(), assignment[b]) == reached.end()) reached.push_back(assignment[b]);
  }
  return runs - static_cast<std::uint32_t>(reached.size());
}

// Number of ways to cut `items` ordered bins into `groups` non-empty runs, saturating above the cap.
std::uint64_t contiguousMapCount(std::uint32_t items, std::uint32_t groups) {
  std::uint64_t count = 1;
  for (std::uint32_t i = 1; i < groups; ++i) {
    count = count * (items - i) / i;
    if (count > kMaxContiguousMaps) return kMaxContiguousMaps + 1;
  }
  return count;
}

// Calls visit(assignment) for every map of the ordered bins into k consecutive runs (run j to
// partition j), each with every placement of the bins after them (the missing-value bin) that
// holds samples; an empty one stays in partition 0.
template <typename Visit>
void forEachContiguousMap(std::uint32_t orderedBins, std::uint32_t numBins, std::uint32_t k,
                          const std::vector<std::uint32_t>& binSampleCounts, Visit visit) {
  std::vector<std::uint32_t> cuts(k - 1);  // first bin of runs 1 .. k-1, increasing
  std::iota(cuts.begin(), cuts.end(), 1u);
  std::vector<std::uint32_t> assignment(numBins, 0);
  while (true) {
    std::uint32_t run = 0;
    for (std::uint32_t b = 0; b < orderedBins; ++b) {
      while (run < k - 1 && b >= cuts[run]) ++run;
      assignment[b] = run;
    }
    // The trailing bins' placements, counted in base k (only those holding samples vary).
    std::vector<std::uint32_t> trailing;
    for (std::uint32_t b = orderedBins; b < numBins; ++b) {
      assignment[b] = 0;
      if (binSampleCounts[b] > 0) trailing.push_back(b);
    }
    while (true) {
      visit(assignment);
      std::size_t t = 0;
      while (t < trailing.size() && assignment[trailing[t]] == k - 1) assignment[trailing[t++]] = 0;
      if (t == trailing.size()) break;
      ++assignment[trailing[t]];
    }
    // Next combination of cuts in lexicographic order.
    std::int64_t i = static_cast<std::int64_t>(k) - 2;
    while (i >= 0 && cuts[i] == orderedBins - (k - 1) + static_cast<std::uint32_t>(i)) --i;
    if (i < 0) return;
    ++cuts[i];
    for (std::uint32_t j = static_cast<std::uint32_t>(i) + 1; j < k - 1; ++j) cuts[j] = cuts[j - 1] + 1;
  }
}

}  // namespace

void searchShapeBranchAssignmentFromDiscretizer(
    ShapeBranchAssignmentSearchResult& result, const InnerDiscretizer& discretizer, Criterion criterion,
    double parentImpurity, std::uint32_t maxPartitions, const GrowthLimits& limits,
    const CoordinateDescentSettings& descent, double eps, Rng& rng, bool allowSmartInit,
    const std::vector<std::uint32_t>& classesPerOutput, std::uint32_t numOutputs, const FloatMatrix* ysub,
    const WeightRow* wsub, std::uint32_t numSamples, bool holdOutLastBin, StopPoller* stop,
    const AbsoluteErrorSettings& absoluteError) {
  if (!discretizer.isTrained()) throwUntrained();
  StopPoller neverStops;
  StopPoller& poller = stop != nullptr ? *stop : neverStops;
  const std::vector<std::uint32_t>& leafSampleCounts = discretizer.leafSampleCounts();
  const std::vector<double>& leafWeights = discretizer.leafWeights();
  const BinStats& leafStats = discretizer.leafStats();
  const auto numBins = static_cast<std::uint32_t>(leafStats.size());
  const bool absoluteErrorCriterion = searchReadsBinSamples(criterion);

  // Per bin, per output, the targets of the bin's samples (and their weights), in sample order.
  std::vector<std::vector<std::vector<float>>> leafYs;
  std::vector<std::vector<float>> leafWs;
  if (absoluteErrorCriterion) {
    if (ysub == nullptr || wsub == nullptr) {
      throwInvalid(
          "searchShapeBranchAssignmentFromDiscretizer(AbsoluteError): ysub and wsub required");
    }
    const std::uint32_t outputs = ysub->n_rows > 0 ? ysub->n_rows : 1;
    const auto& leafSamples = discretizer.leafSamples();
    leafYs.resize(leafSamples.size());
    leafWs.resize(leafSamples.size());
    for (std::size_t b = 0; b < leafSamples.size(); ++b) {
      leafYs[b].resize(outputs);
      for (const std::uint32_t s : leafSamples[b]) {
        if (s >= numSamples) {
          throwInternal(
              "searchShapeBranchAssignmentFromDiscretizer: discretizer sample index >= Xsub columns");
        }
        // Bounds-checked: a sample outside ysub / wsub fails with the matrix library's index error.
        for (std::uint32_t o = 0; o < outputs; ++o) leafYs[b][o].push_back((*ysub)(o, s));
        leafWs[b].push_back((*wsub)(s));
      }
    }
  }

  result = ShapeBranchAssignmentSearchResult{};

  const bool smartInit = allowSmartInit && descent.smartInit;
  SmartInitRows smartRows;
  bool smartRowsBuilt = false;
  const std::vector<std::vector<double>> unusedFlatStats;
  auto build = [&](std::vector<std::uint32_t>& assignment, std::uint32_t k) {
    if (absoluteErrorCriterion) {
      return makeBranchAssignment(criterion, assignment, k, unusedFlatStats, leafWeights, leafSampleCounts, &leafYs,
                                  &leafWs, absoluteError.backend);
    }
    return makeBranchAssignment(criterion, assignment, k, leafStats, leafWeights, leafSampleCounts, classesPerOutput,
                                numOutputs);
  };

  // The sandwich penalty's scale: a fraction of the node's impurity, so it reads the same for every
  // criterion and target scale.
  const double runCost = limits.sandwichPenalty > 0.0 ? limits.sandwichPenalty * parentImpurity : 0.0;
  const std::uint32_t orderedBins = runCost > 0.0 ? orderedBinCount(discretizer) : 0u;
  const auto meetsLimits = [&](const BranchAssignment& candidate) {
    const auto& counts = candidate.partitionSampleCounts;
    return std::none_of(counts.begin(), counts.end(), [&](std::uint32_t c) { return c < limits.minLeafSize; }) &&
           !(parentImpurity - candidate.objective() < limits.minGainSplit - eps);
  };

  std::vector<std::uint32_t> assignment;
  std::vector<std::uint32_t> remembered;
  std::vector<std::uint32_t> order;
  const std::uint32_t maxK = std::min(maxPartitions, numBins);
  for (std::uint32_t k = 2; k <= maxK; ++k) {
    poller.advance(numBins);
    if (k == numBins) {
      assignment.resize(numBins);
      std::iota(assignment.begin(), assignment.end(), 0u);
    } else if (smartInit) {
      if (!smartRowsBuilt) {
        smartRows = buildSmartInitRows(leafStats, leafWeights, leafSampleCounts);
        smartRowsBuilt = true;
      }
      seedWeightedKMeans(smartRows, k, rng, assignment, poller);
    } else {
      assignment.resize(numBins);
      for (std::uint32_t b = 0; b < numBins; ++b) assignment[b] = b % k;
    }

    std::unique_ptr<BranchAssignment> branchAssignment = build(assignment, k);
    if (k < numBins && (!absoluteErrorCriterion || absoluteError.refine)) {
      const double seeded = branchAssignment->objective();
      remembered = assignment;
      coordinateDescent(*branchAssignment, rng, descent.maxIters, descent.patience, holdOutLastBin, order, poller);
      const double refined = branchAssignment->objective();
      if (!(std::isfinite(refined) && refined <= seeded + kRefinementSlack)) {
        branchAssignment.reset();
        assignment = remembered;
        branchAssignment = build(assignment, k);
      }
    }

    double sandwichCost = 0.0;
    if (orderedBins >= k) {
      // The searched map pays for its sandwiched runs; the best map into consecutive runs of bins
      // pays nothing and replaces it unless the searched map is better by more than eps.
      const std::uint32_t runs = sandwichedRuns(assignment, orderedBins);
      if (runs > 0 && contiguousMapCount(orderedBins, k) <= kMaxContiguousMaps) {
        double best = meetsLimits(*branchAssignment) ? branchAssignment->objective() + runs * runCost
                                                     : std::numeric_limits<double>::infinity();
        std::vector<std::uint32_t> bestMap;
        std::vector<std::uint32_t> candidateMap;
        bool contiguousFound = false;
        forEachContiguousMap(orderedBins, numBins, k, leafSampleCounts, [&](const std::vector<std::uint32_t>& map) {
          candidateMap = map;
          const std::unique_ptr<BranchAssignment> candidate = build(candidateMap, k);
          if (!meetsLimits(*candidate)) return;
          // Against the searched map a near-tie goes to the contiguous map; among contiguous maps
          // the first of the cut order wins ties.
          const double objective = candidate->objective();
          if (!(contiguousFound ? objective < best - eps : objective <= best + eps)) return;
          contiguousFound = true;
          best = objective;
          bestMap = candidateMap;
        });
        if (!bestMap.empty()) {
          // Rebuilt on `assignment`, which the branch assignment reads by reference.
          branchAssignment.reset();
          assignment = std::move(bestMap);
          branchAssignment = build(assignment, k);
        } else {
          sandwichCost = runs * runCost;
        }
      } else if (runs > 0) {
        sandwichCost = runs * runCost;
      }
    }

    const auto& counts = branchAssignment->partitionSampleCounts;
    if (std::any_of(counts.begin(), counts.end(), [&](std::uint32_t c) { return c < limits.minLeafSize; })) continue;
    if (!partitionsHoldWeight(assignment, leafWeights, k, limits.minChildWeight)) continue;
    const double objective = branchAssignment->objective();
    const double gain = parentImpurity - objective;
    if (gain < limits.minGainSplit - eps) continue;
    double score = objective + static_cast<double>(k - 1) * limits.partitionPenalty;
    if (sandwichCost > 0.0) score += sandwichCost;
    // Strictly better by more than eps: ties and near-ties keep the smaller k.
    if (!(score < result.score - eps)) continue;

    result.score = score;
    result.numPartitions = k;
    result.binToPartition = assignment;
    result.partitionSampleCounts = counts;
    result.gain = gain;
    result.found = true;
    using Aggregation = leaf_aggregate::LeafAggregationBranchAssignment<OutputStats>;
    if (const auto* aggregation = dynamic_cast<const Aggregation*>(branchAssignment.get())) {
      if (isRegressionCriterion(criterion)) {
        result.partitionRegressionStats = aggregation->partitionStats();
      } else {
        result.partitionClassStats = aggregation->partitionStats();
      }
      result.partitionWeights = aggregation->partitionWeights();
    }
  }
}

}  // namespace qvx
