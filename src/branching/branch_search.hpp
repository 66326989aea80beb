// The branch search driver: for one trained discretizer, the best bin-to-partition map over
// 2 .. numPartitions children; the adoption of a result into the node's best-so-far record;
// and the routing of a split node's samples to its children.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "common/estimator_options.hpp"
#include "common/fit_control.hpp"
#include "common/random.hpp"
#include "common/types.hpp"
#include "discretizers/inner_discretizer.hpp"

namespace qvx {

struct ShapeBranchAssignmentSearchResult {
  double score = std::numeric_limits<double>::infinity();  // objective + partition penalty
  std::uint32_t numPartitions = 0;
  std::vector<std::uint32_t> binToPartition;
  std::vector<std::uint32_t> partitionSampleCounts;
  BinStats partitionClassStats;       // Gini / Entropy only
  BinStats partitionRegressionStats;  // SquaredError only
  std::vector<double> partitionWeights;  // empty for AbsoluteError
  double gain = 0.0;  // parent impurity - objective (no penalty)
  bool found = false;
};

// The best candidate found so far at one node.
struct ShapeBestBranchingState {
  double score = std::numeric_limits<double>::infinity();
  std::uint32_t feature = 0;
  std::vector<std::uint32_t> binToPartition;
  double gain = 0.0;
  std::vector<std::uint32_t> sampleBins;
  std::vector<std::uint32_t> splitBinSampleCounts;
  std::uint32_t numPartitions = 0;
  std::vector<std::uint32_t> partitionSampleCounts;
  std::vector<double> splitBinWeights;
  BinStats binStats;
  std::shared_ptr<InnerDiscretizer> innerDiscretizer;
  IndexColumn routingFeatures;
  std::vector<std::uint32_t> features;
};

using AdoptionCallback = std::function<void(ShapeBestBranchingState&, const ShapeBranchAssignmentSearchResult&,
                                            const BinStats& leafStats)>;

// ysub / wsub: required (non-null) for AbsoluteError, ignored otherwise. `stop` (nullptr: never
// stopped) is told the work of the seeding and of every coordinate-descent step. `absoluteError`
// says whether absolute-error maps are refined by coordinate descent and which backend scores them.
void searchShapeBranchAssignmentFromDiscretizer(
    ShapeBranchAssignmentSearchResult& result, const InnerDiscretizer& discretizer, Criterion criterion,
    double parentImpurity, std::uint32_t maxPartitions, const GrowthLimits& limits,
    const CoordinateDescentSettings& coordinateDescent, double eps, Rng& rng, bool allowSmartInit,
    const std::vector<std::uint32_t>& classesPerOutput, std::uint32_t numOutputs, const FloatMatrix* ysub,
    const WeightRow* wsub, std::uint32_t numSamples, bool holdOutLastBin, StopPoller* stop = nullptr,
    const AbsoluteErrorSettings& absoluteError = {});

// Takes ownership of the discretizer in every case (kept by the state or destroyed).
bool adoptSearchResult(const ShapeBranchAssignmentSearchResult& result, ShapeBestBranchingState& state,
                       std::uint32_t featureIndex, std::uint32_t numSamples, const IndexColumn& columns,
                       std::unique_ptr<InnerDiscretizer> discretizer, double eps, const AdoptionCallback& callback);

void fillSampleBinsFromDiscretizer(std::uint32_t numSamples,
                                   const std::vector<std::vector<std::uint32_t>>& leafSamples,
                                   std::vector<std::uint32_t>& sampleBins);

// One list of sample indices per partition, each in the node's sample order.
std::vector<std::vector<std::uint32_t>> routeSamplesToPartitions(const IndexColumn& sampleIndices,
                                                                 const std::vector<std::uint32_t>& sampleBins,
                                                                 const std::vector<std::uint32_t>& binToPartition,
                                                                 std::uint32_t numPartitions);

}  // namespace qvx
