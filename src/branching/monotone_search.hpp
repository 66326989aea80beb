// The branch search of a column under a monotonic constraint: its bins go to the children in
// column order, and the children's answers (their values clipped into the node's bounds) are ordered.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "branching/branch_search.hpp"
#include "common/fit_control.hpp"
#include "common/types.hpp"
#include "discretizers/inner_discretizer.hpp"

namespace qvx {

// The range a node's value must stay in under monotonic constraints (its leaf answer is clipped
// into it); a node below no constrained split has the whole line.
struct ValueBounds {
  double lower = -std::numeric_limits<double>::infinity();
  double upper = std::numeric_limits<double>::infinity();
};

// What a constrained candidate's split must satisfy.
struct MonotoneSplitRule {
  int direction = 1;         // +1: child values non-decreasing with the child index; -1: non-increasing
  ValueBounds bounds;        // of the node: every child answers its value clipped into them
  std::uint32_t orderedBins = 0;  // bins 0 .. orderedBins - 1 lie in column order; the bins after
                                  // them (missing values) may join any child
};

// The search's shared inputs, as searchShapeBranchAssignmentFromDiscretizer takes them.
struct MonotoneSearchInput {
  Criterion criterion;                                  // Gini, Entropy or SquaredError
  double parentImpurity = 0.0;
  std::uint32_t maxPartitions = 2;
  GrowthLimits limits;                                  // minLeafSize, minGainSplit, partitionPenalty
  double eps = 0.0;
  const std::vector<std::uint32_t>* classesPerOutput = nullptr;  // classification's class table
  std::uint32_t numOutputs = 1;
};

// The most maps tried for one child count: every contiguous assignment of the ordered bins (times
// the children the missing-value bin may join) while there are at most this many; a child count
// with more is skipped, so a very fine inner tree still splits, in fewer children.
inline constexpr std::uint64_t kMaxMonotoneMaps = 4096;

// The best contiguous map of `discretizer`'s bins into 2 .. maxPartitions children whose answers
// (values clipped into the bounds) are ordered along the direction, scored by the impurity those
// answers leave (the objective plus what clipping adds: the squared shift of a mean, twice it for
// Gini, the relative entropy for entropy), with the acceptance rule over child counts of the
// general search (minimum child size, minimum gain, penalty per extra child, a larger count must
// win by more than eps). A map with an unordered or infinite answer is never taken. Draws nothing
// at random.
void searchMonotoneAssignment(ShapeBranchAssignmentSearchResult& result, const InnerDiscretizer& discretizer,
                              const MonotoneSearchInput& input, const MonotoneSplitRule& rule,
                              StopPoller* stop = nullptr);

// The value a constraint orders, of partition p of a found result: the weighted share of class 1
// of the first output (classification), or the first output's weighted mean (squared error).
double partitionValue(Criterion criterion, const ShapeBranchAssignmentSearchResult& result, std::uint32_t p);

// The midpoint the bounds of two neighbouring children of a constrained split meet at.
inline double boundsMidpoint(double a, double b) { return 0.5 * a + 0.5 * b; }

}  // namespace qvx
