// Adoption of a search result into the node's best-so-far record.
#include "branching/search_adoption.hpp"

#include <stdexcept>
#include <utility>

#include "branching/sample_routing.hpp"
#include "common/errors.hpp"

namespace qvx {

// Decides whether a candidate split replaces a node's record and carries out the replacement.
// adoptSearchResult asks beatsState first, checks its inputs, and writes the state around one
// callback to the learner.
bool beatsState(const ShapeBranchAssignmentSearchResult& result, const ShapeBestBranchingState& state, double eps) {
  // With a state score of 0.5 and eps 0.01, a score of 0.48 wins and 0.495 does not; a NaN score
  // fails the comparison.
  return result.found && !result.binToPartition.empty() && result.score < state.score - eps;
}

bool adoptSearchResult(const ShapeBranchAssignmentSearchResult& result, ShapeBestBranchingState& state,
                       std::uint32_t featureIndex, std::uint32_t numSamples, const IndexColumn& columns,
                       std::unique_ptr<InnerDiscretizer> discretizer, double eps, const AdoptionCallback& callback) {
  if (!beatsState(result, state, eps)) return false;
  // Everything that can fail before the callback is checked first, so a failure leaves the state as it was.
  if (!discretizer || !discretizer->isTrained()) throwUntrained();
  // Calling an empty std::function would throw the same exception, but only after the state had
  // been partly overwritten.
  if (!callback) throw std::bad_function_call();
  // Filled as a local because the bin lookup can throw on a bad sample index; the state receives
  // it by a move.
  std::vector<std::uint32_t> sampleBins;
  fillSampleBinsFromDiscretizer(numSamples, discretizer->leafSamples(), sampleBins);
  state.score = result.score;
  state.feature = featureIndex;
  state.binToPartition = result.binToPartition;
  state.gain = result.gain;
  state.numPartitions = result.numPartitions;
  state.partitionSampleCounts = result.partitionSampleCounts;
  state.sampleBins = std::move(sampleBins);
  state.splitBinSampleCounts = discretizer->leafSampleCounts();
  state.splitBinWeights = discretizer->leafWeights();
  // Runs while routingFeatures, features and innerDiscretizer still hold their earlier values, and
  // before the discretizer's ownership moves into the state.
  callback(state, result, discretizer->leafStats());
  state.routingFeatures = columns;
  state.features.assign(1, featureIndex);
  state.innerDiscretizer = std::shared_ptr<InnerDiscretizer>(std::move(discretizer));
  return true;
}

}  // namespace qvx
