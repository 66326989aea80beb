// The three impurity processors of the aggregation branch assignments, and the one
// instantiation of the aggregation template (per-output statistics as sequences of doubles).
#include "branching/leaf_aggregate.hpp"

#include "criteria/impurity.hpp"

namespace qvx::leaf_aggregate {

// Entropy and Gini depend on the class proportions only; the partition weight is not used.
double EntropyProcessor::impurity(const std::vector<OutputStats>& stats, double /*weight*/) const {
  return entropyImpurity(stats);
}

double GiniProcessor::impurity(const std::vector<OutputStats>& stats, double /*weight*/) const {
  return giniImpurity(stats);
}

double SquaredErrorProcessor::impurity(const std::vector<OutputStats>& stats, double weight) const {
  return squaredErrorImpurity(stats, weight);
}

template class LeafAggregationBranchAssignment<OutputStats>;

}  // namespace qvx::leaf_aggregate
