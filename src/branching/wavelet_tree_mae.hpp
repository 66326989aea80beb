// A wavelet tree over a fixed sequence of weighted target values: the weighted median and the
// weighted mean absolute deviation of any contiguous range of positions, without re-sorting.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/types.hpp"

namespace qvx {

struct RangeMedianAndDeviation {
  double median = 0.0;
  double deviation = 0.0;  // weighted mean absolute deviation around the median
};

// Weight, weighted sum and count of the elements of a range whose rank is <= some c.
struct RankPrefixTotals {
  double weight = 0.0;
  double weightedSum = 0.0;
  std::uint32_t count = 0;
};

// Immutable after construction. Positions are 0 .. n - 1; every range [l, r] is inclusive and
// a range that is not inside the sequence (or l > r) answers zeros (-1 for a rank).
class WaveletTreeMAE {
 public:
  WaveletTreeMAE(const arma::Row<float>& values, const arma::Row<float>& weights);

  // Median: the first value whose cumulative weight in the range exceeds half of the range's
  // weight, or the midpoint with the previous value when the weight before it is within 1e-12
  // of half. (0, 0) for an invalid range or one of non-positive weight.
  RangeMedianAndDeviation rangeMedianAndDeviation(std::int64_t l, std::int64_t r) const;

  double rangeWeight(std::int64_t l, std::int64_t r) const;
  double rangeWeightedSum(std::int64_t l, std::int64_t r) const;
  RankPrefixTotals rankPrefix(std::int64_t l, std::int64_t r, std::int64_t c) const;
  // The rank at which the cumulative weight of the range, in rank order, first exceeds x.
  std::int64_t quantileRank(std::int64_t l, std::int64_t r, double x) const;
  // The rank of the k-th smallest element of the range (k from 1).
  std::int64_t kthSmallestRank(std::int64_t l, std::int64_t r, std::int64_t k) const;
  // Weighted mean absolute deviation of the range around `point`.
  double deviationAround(std::int64_t l, std::int64_t r, double point) const;

  std::size_t size() const { return values_.size(); }
  const std::vector<float>& distinctValues() const { return distinctValues_; }

 private:
  // A node covers the sub-sequence of positions whose ranks lie in [lo, hi], in their order
  // in `values`. Its prefix arrays (m + 1 entries for m elements) live in the pools below:
  // `prefixOffset` locates weightPrefix / weightedSumPrefix, `splitOffset` (lo < hi only)
  // leftCountPrefix / leftWeightPrefix for mid = lo + (hi - lo) / 2.
  struct Node {
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    std::size_t prefixOffset = 0;
    std::size_t splitOffset = 0;
    std::int32_t left = -1;  // [lo, mid]
    std::int32_t right = -1; // [mid + 1, hi]
  };
  struct PrefixEntry {
    double weight = 0.0;
    double weightedSum = 0.0;
  };
  struct SplitEntry {
    double leftWeight = 0.0;  // weight of the first i elements that go left
    std::uint32_t leftCount = 0;
  };

  bool validRange(std::int64_t l, std::int64_t r) const;
  void build(const std::vector<std::int32_t>& ranks);
  RankPrefixTotals rankPrefixAt(std::int32_t node, std::int64_t l, std::int64_t r, std::int64_t c) const;

  std::vector<float> values_;
  std::vector<double> valuesAsDouble_;
  std::vector<double> weightsAsDouble_;
  std::vector<double> prefixWeight_;       // n + 1 entries
  std::vector<double> prefixWeightedSum_;  // n + 1 entries
  std::vector<float> distinctValues_;      // ascending; a position's rank indexes it
  std::vector<Node> nodes_;                // nodes_[0] is the root when n > 0
  std::vector<PrefixEntry> prefixPool_;
  std::vector<SplitEntry> splitPool_;
};

}  // namespace qvx
