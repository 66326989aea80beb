// The branch search driver: for one trained discretizer, the best bin-to-partition map over
// 2 .. maxPartitions children. Adoption into the node's record is in search_adoption.hpp, the
// routing of samples in sample_routing.hpp.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "common/estimator_options.hpp"
#include "common/fit_control.hpp"
#include "common/random.hpp"
#include "common/types.hpp"
#include "discretizers/inner_discretizer.hpp"

namespace qvx {

// The best map found for one discretizer; everything is indexed by bin or by partition.
struct ShapeBranchAssignmentSearchResult {
  // objective + (k - 1) * partition penalty + sandwiched runs * sandwich penalty * parent impurity;
  // lower wins
  double score = std::numeric_limits<double>::infinity();
  std::uint32_t numPartitions = 0;                          // child count k of the accepted map
  std::vector<std::uint32_t> binToPartition;                // partition of every bin of the discretizer
  std::vector<std::uint32_t> partitionSampleCounts;         // samples per partition
  BinStats partitionClassStats;         // Gini / Entropy: per partition, per output, weighted class counts
  BinStats partitionRegressionStats;    // SquaredError: per partition, per output, the weighted sums
  std::vector<double> partitionWeights;  // weight per partition; empty for AbsoluteError
  double gain = 0.0;                     // parent impurity - objective (no penalty)
  bool found = false;                    // false: no child count met the limits; the rest is unset
};

// Searches the bins of `discretizer` for the best map into 2 .. min(maxPartitions, bins) children.
//   result            overwritten; found == false when no child count is acceptable
//   criterion         the objective's criterion; chooses the branch assignment
//   parentImpurity    of the node; gain = parentImpurity - objective
//   limits            the outer limits: minLeafSize per child, minGainSplit, partitionPenalty per extra child,
//                     sandwichPenalty (ordered bins only: the searched map pays it per sandwiched run, and
//                     the best map into consecutive runs of bins, which pays nothing, is tried against it)
//   coordinateDescent max passes, patience and smart initialisation of the refinement
//   eps               tolerance of the acceptance rule: a larger k must be better by more than eps
//   rng               consumed by k-means re-seeding and the descent's shuffles, in child-count order
//   allowSmartInit    the caller's consent to weighted k-means seeding (on top of the setting)
//   classesPerOutput, numOutputs  the class tables of classification criteria
//   ysub / wsub       the node's targets and weights: required (non-null) for AbsoluteError, ignored otherwise
//   numSamples        samples of the node (the discretizer's sample indices are below it)
//   holdOutLastBin    the last bin (missing values of a single feature) is placed after the descent
//   stop              (nullptr: never stopped) told the work of the seeding and of every descent step
//   absoluteError     whether absolute-error maps are refined by coordinate descent and which backend scores them
void searchShapeBranchAssignmentFromDiscretizer(
    ShapeBranchAssignmentSearchResult& result, const InnerDiscretizer& discretizer, Criterion criterion,
    double parentImpurity, std::uint32_t maxPartitions, const GrowthLimits& limits,
    const CoordinateDescentSettings& coordinateDescent, double eps, Rng& rng, bool allowSmartInit,
    const std::vector<std::uint32_t>& classesPerOutput, std::uint32_t numOutputs, const FloatMatrix* ysub,
    const WeightRow* wsub, std::uint32_t numSamples, bool holdOutLastBin, StopPoller* stop = nullptr,
    const AbsoluteErrorSettings& absoluteError = {});

}  // namespace qvx
