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

    const auto& counts = branchAssignment->partitionSampleCounts;
    if (std::any_of(counts.begin(), counts.end(), [&](std::uint32_t c) { return c < limits.minLeafSize; })) continue;
    if (!partitionsHoldWeight(assignment, leafWeights, k, limits.minChildWeight)) continue;
    const double objective = branchAssignment->objective();
    const double gain = parentImpurity - objective;
    if (gain < limits.minGainSplit - eps) continue;
    const double score = objective + static_cast<double>(k - 1) * limits.partitionPenalty;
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
