// The node's best-so-far record of the split test and the adoption of a search result into it:
// a candidate replaces the record only when its score is lower by more than eps.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "branching/branch_search.hpp"
#include "common/types.hpp"
#include "discretizers/inner_discretizer.hpp"

namespace qvx {

// The best candidate adopted so far at one node; per-bin vectors are indexed by the adopted
// discretizer's bins, per-sample vectors follow the node's sample order.
struct ShapeBestBranchingState {
  double score = std::numeric_limits<double>::infinity();  // of the adopted result; +inf while none is
  std::uint32_t feature = 0;                  // index into the fit's features (the first one for a pair)
  std::vector<std::uint32_t> binToPartition;  // partition of every bin
  double gain = 0.0;                          // parent impurity - objective of the adopted map
  std::vector<std::uint32_t> sampleBins;      // bin of every node sample
  std::vector<std::uint32_t> splitBinSampleCounts;  // samples per bin
  std::uint32_t numPartitions = 0;                  // child count of the adopted map
  std::vector<std::uint32_t> partitionSampleCounts;  // samples per partition
  std::vector<double> splitBinWeights;               // weight per bin
  BinStats binStats;  // per-bin statistics the learner's adoption callback keeps (class counts or sums)
  std::shared_ptr<InnerDiscretizer> innerDiscretizer;  // the adopted discretizer, later shared with the node
  IndexColumn routingFeatures;                         // X columns the discretizer reads (both features' for a pair)
  std::vector<std::uint32_t> features;                 // the adopted feature, or the two of a pair
};

// Called on adoption with the state already updated, the result and the discretizer's per-bin
// statistics; the learner copies the statistics it keeps.
using AdoptionCallback = std::function<void(ShapeBestBranchingState&, const ShapeBranchAssignmentSearchResult&,
                                            const BinStats& leafStats)>;

// Whether `result` would be adopted: found, with a routing, and beating the state's score by more
// than eps (among candidates within eps of each other the earliest offered stays).
bool beatsState(const ShapeBranchAssignmentSearchResult& result, const ShapeBestBranchingState& state, double eps);

// Adopts `result` when it was found and beats the state's score by more than eps; true if it did.
// Takes ownership of the discretizer in every case (kept by the state or destroyed).
bool adoptSearchResult(const ShapeBranchAssignmentSearchResult& result, ShapeBestBranchingState& state,
                       std::uint32_t featureIndex, std::uint32_t numSamples, const IndexColumn& columns,
                       std::unique_ptr<InnerDiscretizer> discretizer, double eps, const AdoptionCallback& callback);

}  // namespace qvx
