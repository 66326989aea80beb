// The pair pre-selection of the split test: every pair of single-feature candidates scored by the
// impurity of their joint partition cells, the lowest `pairwiseCandidates` scores kept.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "branching/branch_search.hpp"
#include "common/errors.hpp"
#include "common/fit_control.hpp"
#include "discretizers/inner_discretizer.hpp"
#include "growth/frontiers.hpp"

namespace qvx {

// One single-feature candidate as the pair pre-selection sees it.
struct SingleCandidate {
  std::uint32_t feature = 0;                     // index into the fit's features
  std::uint32_t numPartitions = 1;               // child count of its best map (1: no split)
  double childImpurity = 0.0;                    // parent impurity - gain of its best map
  std::vector<std::uint32_t> samplePartitions;  // partition of every node sample
};

// A pair of features and its pre-selection score (lower is better).
struct PairScore {
  double score = 0.0;
  std::uint32_t first = 0;   // the lower feature index
  std::uint32_t second = 0;  // the higher one
};

// A candidate without a split: every sample in partition 0.
inline SingleCandidate noSplitCandidate(std::uint32_t feature, double impurity, std::uint32_t n) {
  return {feature, 1, impurity, std::vector<std::uint32_t>(n, 0)};
}

// Partition of each node sample through the bin whose sample list holds it; 0 when none does.
inline std::vector<std::uint32_t> samplePartitions(const InnerDiscretizer& discretizer,
                                                   const ShapeBranchAssignmentSearchResult& result, std::uint32_t n) {
  std::vector<std::uint32_t> partitions(n, 0);
  const auto& leafSamples = discretizer.leafSamples();
  for (std::size_t b = 0; b < leafSamples.size(); ++b) {
    const std::uint32_t partition = result.binToPartition.at(b);
    for (std::uint32_t s : leafSamples[b]) partitions.at(s) = partition;
  }
  return partitions;
}

// Inserts into the list ordered by score, then first, then second, and truncates it to `keep`.
inline void keepPairScore(std::vector<PairScore>& kept, const PairScore& entry, std::uint32_t keep) {
  auto before = [](const PairScore& a, const PairScore& b) {
    if (frontiers::totalOrderLess(a.score, b.score)) return true;
    if (frontiers::totalOrderLess(b.score, a.score)) return false;
    if (a.first != b.first) return a.first < b.first;
    return a.second < b.second;
  };
  kept.insert(std::upper_bound(kept.begin(), kept.end(), entry, before), entry);
  if (kept.size() > keep) kept.resize(keep);
}

// Scores every pair of recorded candidates by the impurity of their joint partition cells
// against the better of the two alone, and keeps the `keep` lowest scores. `learner` gives
// pairTotalWeight(problem) and jointImpurity(problem, cells, numCells, total).
template <typename Learner, typename Problem>
std::vector<PairScore> selectPairs(Learner& learner, const Problem& problem,
                                   std::vector<SingleCandidate>& singles, std::uint32_t keep, StopPoller& stop) {
  std::stable_sort(singles.begin(), singles.end(),
                   [](const SingleCandidate& a, const SingleCandidate& b) { return a.feature < b.feature; });
  const double total = learner.pairTotalWeight(problem);
  const std::uint32_t n = problem.numSamples;
  std::vector<std::uint32_t> cells(n);
  std::vector<PairScore> kept;
  for (std::size_t i = 0; i < singles.size(); ++i) {
    for (std::size_t j = i + 1; j < singles.size(); ++j) {
      const SingleCandidate& a = singles[i];
      const SingleCandidate& b = singles[j];
      stop.advance(n);
      const std::uint32_t numCells = a.numPartitions * b.numPartitions;
      for (std::uint32_t s = 0; s < n; ++s) {
        cells[s] = a.samplePartitions[s] * b.numPartitions + b.samplePartitions[s];
        if (cells[s] >= numCells) throwInternal("pair pre-selection: sample partition out of range");
      }
      const double joint = total > 0.0 ? learner.jointImpurity(problem, cells, numCells, total) : 0.0;
      keepPairScore(kept, {joint - std::min(a.childImpurity, b.childImpurity), a.feature, b.feature}, keep);
    }
  }
  return kept;
}

}  // namespace qvx
