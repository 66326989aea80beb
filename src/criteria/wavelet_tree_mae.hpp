// A wavelet tree over a fixed sequence of weighted target values: the weighted median and the
// weighted mean absolute deviation of any contiguous range of positions, without re-sorting.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/types.hpp"

namespace qvx {

struct RangeMedianAndDeviation {
  double median = 0.0;
  double deviation = 0.0;  // weighted mean absolute deviation around the median
};

// An inclusive range of positions.
struct PositionRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
};

// Weight, weighted sum and count of the elements of a range whose rank is <= some c.
struct RankPrefixTotals {
  double weight = 0.0;
  double weightedSum = 0.0;
  std::uint32_t count = 0;
};

// Immutable after construction. Positions are 0 .. n - 1; every range [l, r] is inclusive and
// a range that is not inside the sequence (or l > r) answers zeros (-1 for a rank). Takes about
// 24 bytes per position for each of the ceil(log2(distinct values)) levels.
class WaveletTreeMAE {
 public:
  WaveletTreeMAE(const arma::Row<float>& values, const arma::Row<float>& weights);

  // Median: the first value whose cumulative weight in the range exceeds half of the range's
  // weight, or the midpoint with the previous value when the weight before it is within 1e-12
  // of half. (0, 0) for an invalid range or one of non-positive weight.
  RangeMedianAndDeviation rangeMedianAndDeviation(std::int64_t l, std::int64_t r) const;
  // The same for many ranges; their descents advance level by level together so that their
  // memory accesses overlap. results[i] answers ranges[i].
  void rangeMediansAndDeviations(std::span<const PositionRange> ranges,
                                 std::span<RangeMedianAndDeviation> results) const;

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
  // A node covers the sub-sequence of positions whose ranks lie in [lo, hi], in their order in
  // `values`. An inner node (lo < hi) has m + 1 split entries in `splitPool_` from
  // `splitOffset` (m = its element count): entry i holds how many of its first i elements have
  // rank <= mid = lo + (hi - lo) / 2, and their weight and weighted sum. A node's own weight
  // prefix is not stored: every query that needs a node's whole-range totals reaches that node
  // by a left turn (or it is the root), and the parent's left prefixes hold the same sums,
  // added in the same order.
  struct Node {
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    std::size_t splitOffset = 0;
    std::size_t itemOffset = 0;  // the node's elements in `itemPool_`, in position order
    std::uint32_t count = 0;     // m
    std::int32_t left = -1;      // [lo, mid]
    std::int32_t right = -1;     // [mid + 1, hi]
    bool built = false;          // split entries and children made (a leaf has none)
  };
  // An element: its rank, weight and value.
  struct Item {
    std::int32_t rank;
    float weight;
    float value;
  };
  // No initialisers: the pool is allocated without being filled, then written once.
  struct SplitEntry {
    double leftWeight;
    double leftWeightedSum;
    std::uint32_t leftCount;
  };

  // RankPrefixTotals without initialisers, for the per-query scratch arrays.
  struct PartialTotals {
    double weight;
    double weightedSum;
    std::uint32_t count;
  };

  // Inner levels of a tree over at most 2^32 distinct values.
  static constexpr int kMaxSteps = 33;
  // One level of a median descent: the node's mid, where the range maps to in the left child,
  // and the totals of the range's elements going left.
  struct Step {
    std::int32_t node;
    std::int32_t mid;
    std::uint32_t leftBefore;   // left-going elements before the range
    std::uint32_t leftThrough;  // left-going elements up to the range's end
    PartialTotals left;
  };
  // The state of the quantile descent for half of a range's weight.
  struct MedianDescent {
    std::int64_t l, r;  // the queried range
    double total;
    double x;  // weight still to pass
    std::int32_t node;
    std::int64_t a, b;  // the range local to `node`
    int steps;
    bool active;  // false once at a leaf, or for a range answering (0, 0)
    std::array<Step, kMaxSteps> path;
  };
  void startDescent(MedianDescent& descent, std::int64_t l, std::int64_t r) const;
  void advanceDescent(MedianDescent& descent) const;
  RangeMedianAndDeviation finishDescent(const MedianDescent& descent) const;
  // rankPrefix of c, in the recursion's order of sums, from the recorded steps of the path to
  // rank `target`. Where c's path leaves the recorded one, the range must hold no element of a
  // rank between the target (excluded) and c (included); the rest then adds only zeros.
  RankPrefixTotals prefixAlong(const Step* head, int headSteps, const Step* tail, int tailSteps, std::int64_t target,
                               std::int64_t c) const;

  bool validRange(std::int64_t l, std::int64_t r) const;
  // Totals of the elements of the node's local range [l, r] that go to its left child.
  PartialTotals leftPart(const Node& node, std::int64_t l, std::int64_t r) const;
  // Adds the entries to `result` from the last to the first, each on the left.
  static RankPrefixTotals foldTotals(const PartialTotals* added, int numAdded, PartialTotals result);
  void build(const std::vector<std::int32_t>& ranks);
  // The node, its split entries and children made first if no query has reached it yet.
  const Node& built(std::int32_t id) const {
    if (!nodes_[id].built) materialize(id);
    return nodes_[id];
  }
  void materialize(std::int32_t id) const;

  std::vector<float> values_;
  std::vector<double> valuesAsDouble_;
  std::vector<double> weightsAsDouble_;
  std::vector<double> prefixWeight_;       // n + 1 entries
  std::vector<double> prefixWeightedSum_;  // n + 1 entries
  std::vector<float> distinctValues_;      // ascending; a position's rank indexes it
  std::vector<std::uint32_t> ranksBelow_;  // ranksBelow_[r]: how many positions have a rank below r
  // Built lazily by the const queries (so a tree must not be queried from two threads at once):
  // a splitter scores few ranges, whose descents reach a small part of the nodes.
  mutable std::vector<Node> nodes_;  // nodes_[0] is the root when n > 0
  mutable std::unique_ptr<SplitEntry[]> splitPool_;
  mutable std::unique_ptr<Item[]> itemPool_;
  mutable std::size_t splitUsed_ = 0;
  mutable std::size_t itemUsed_ = 0;
};

}  // namespace qvx
