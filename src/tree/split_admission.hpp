// What the split test admits beyond a split that gains: a candidate of one learned bin searched as
// present against missing values, a split without gain, and the frontier key such a split waits with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "branching/search_adoption.hpp"
#include "discretizers/inner_discretizer.hpp"

namespace qvx {

// Whether a candidate of one learned bin is searched as present against missing values: the option
// is on, the column is free (a constrained search orders at least two bins), and missing values
// reached the node (the last bin holds them).
inline bool offersMissingSplit(const InnerDiscretizer& discretizer, bool enabled, int direction) {
  if (!enabled || direction != 0 || discretizer.numLeaves() != 1 || !discretizer.isTrained()) return false;
  const std::vector<std::uint32_t>& counts = discretizer.leafSampleCounts();
  return counts.size() == 2 && counts.back() > 0;
}

// Whether a node of n samples takes a best split that gains nothing: zero-gain splits are on and
// every child holds samples, so every child is smaller than the node and growth ends (the node is
// impure, or the split test would not have searched it).
inline bool takesWithoutGain(const ShapeBestBranchingState& state, std::uint32_t n, bool enabled) {
  if (!enabled || state.numPartitions < 2) return false;
  return std::all_of(state.partitionSampleCounts.begin(), state.partitionSampleCounts.end(),
                     [n](std::uint32_t count) { return count > 0 && count < n; });
}

// The leaf-budget key of a split without gain: below every gaining split's (those are >= 0), and
// among such splits the larger node first.
inline double zeroGainPriority(double nodeWeight, double totalWeight) {
  return totalWeight > 0.0 ? nodeWeight / totalWeight - 2.0 : -2.0;
}

}  // namespace qvx
