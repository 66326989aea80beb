// The settings the split test reads from its estimator during one fit, copied once at its start.
#pragma once

#include <cstdint>

#include "common/estimator_options.hpp"
#include "common/types.hpp"

namespace qvx {

struct LearnerSettings {
  Criterion criterion;                          // of the outer tree and of every inner tree
  std::uint32_t numPartitions;                  // most children of one split
  GrowthLimits outerLimits;                     // limits of the routing tree
  GrowthLimits innerLimits;                     // limits of the inner trees (the discretizers)
  CoordinateDescentSettings coordinateDescent;  // the branch search's refinement
  double epsilon;                               // tolerance of every gain and score comparison
  std::uint32_t pairwiseCandidates;             // pairs evaluated per node; 0 disables pairs
  double pairwisePenalty;                       // added to a pair's score
  LeafPriority leafPriority;                    // order of the outer frontier under a leaf budget
  AbsoluteErrorSettings absoluteError;          // refinement and backend of absolute-error searches
  std::uint32_t numThreads = 1;                 // threads training a node's candidates, the fit's own included
  std::uint64_t nodeCopyLimitBytes = 0;  // larger node X: candidates copy their own rows
  SplitRequirements splitRequirements;   // scikit-learn's requirements beyond the outer limits
};

}  // namespace qvx
