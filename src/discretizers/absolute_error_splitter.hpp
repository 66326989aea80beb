// The absolute-error splitter of the univariate discretizer: wavelet-tree range queries instead of
// accumulated statistics, and a bounded search that scores few cuts yet returns the full scan's.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/radix_sort.hpp"
#include "common/types.hpp"
#include "criteria/weighted_mae_estimates.hpp"
#include "discretizers/univariate_splitter.hpp"

namespace qvx {

// No statistics are accumulated: one wavelet tree per output answers the weighted median and
// mean absolute deviation of any range of sorted positions. findBestSplit returns the cut of the
// full ascending scan while querying the trees for few cuts only.
class AbsoluteErrorSplitter final : public RegressionSplitterBase {
 public:
  AbsoluteErrorSplitter(const arma::Row<float>& values, const arma::Row<float>& weights, const FloatMatrix& y);
  ~AbsoluteErrorSplitter() override;

  UnivariateSplitCandidate makeRoot() override;
  // Per output the weighted median of the candidate's range.
  std::vector<float> leafValue(const UnivariateSplitCandidate& candidate) const override;
  double impurity(const UnivariateSplitCandidate& candidate) const override;
  // Sum over outputs of the range's weighted mean absolute deviation; `stats` is not read.
  double impurity(const Statistics& stats, std::uint32_t start, std::uint32_t end) const override;
  bool findBestSplit(UnivariateSplitCandidate& candidate, std::uint32_t minLeafSize) override;
  // The shared empty statistics, whatever the candidate.
  const Statistics& splitPartitionStats(const UnivariateSplitCandidate& candidate) const override;
  Statistics emptyStats() const override;
  // One empty sequence per output: the bins of this criterion hold no statistics.
  std::vector<OutputStats> partitionOutputStats(const UnivariateSplitCandidate& candidate) const override;
  void moveSample(Statistics& from, Statistics& to, std::uint32_t position) const override;

 private:

  void keepHalfMedians(std::uint32_t start, std::uint32_t end, const float* medians);
  // Also leaves both halves' medians in cutMedians_.
  CutScore scoreCut(const UnivariateSplitCandidate& candidate, std::uint32_t position);
  bool estimateHalfTotals(const UnivariateSplitCandidate& candidate);
  CutScore bestCutByEstimates(const UnivariateSplitCandidate& candidate);
  CutScore bestCutByBounds(const UnivariateSplitCandidate& candidate);
  // Leaves targetOrders_[start .. end] (per output) holding the positions of [start, end] in
  // (target, position) order, by stable partitions of the sorted segments around it.
  void prepareTargetOrder(std::uint32_t start, std::uint32_t end);
  // Makes `position` the start of a segment: the segment holding it is stably partitioned in two.
  void cutSegmentAt(std::uint32_t position);
  void sortSegment(std::uint32_t start, std::uint32_t end);

  const FloatMatrix& y_;
  WeightedMedianRanges ranges_;  // one wavelet tree per output
  Statistics sharedEmptyStats_{0};  // no statistics are accumulated
  // Bound on the rounding error of a cut's weighted deviations: a cut is skipped only when
  // its lower bound exceeds the best score by more than this.
  double roundingMargin_ = 0.0;
  bool boundedSearch_ = true;  // false when a target or weight is not finite: every cut is scored
  // Scratch of findBestSplit.
  std::vector<std::uint32_t> admissibleCuts_;
  // Estimated totals: prefixTotals_[k] of the range's first k samples, suffixTotals_[k] of those from k on.
  std::vector<double> prefixTotals_, suffixTotals_;
  WeightedMaeHalfTotals halfTotals_;
  // Per output (output o from o * n) the positions in (target, position) order within segments:
  // segmentStart_[k] marks where one begins (entry n closes the last). A range's order comes from
  // partitioning its parent's instead of sorting it again. Empty until the first estimate.
  std::vector<std::uint32_t> targetOrders_;
  std::vector<std::uint8_t> segmentStart_;
  std::vector<std::uint32_t> partitionScratch_;
  std::vector<std::uint64_t> sortKeys_;
  KeyIndexSorter sorter_;
  // Per output medians of both halves of the last scored cut and of the best one (left first).
  std::vector<float> cutMedians_;
  std::vector<float> bestMedians_;
  // The per-output medians of every half of a recorded best split: numOutputs_ values per half
  // from its offset in one array, so keeping them allocates nothing once the array has grown.
  RangeMap<std::uint32_t> halfMedianOffsets_;
  std::vector<float> halfMedianValues_;
};

}  // namespace qvx
