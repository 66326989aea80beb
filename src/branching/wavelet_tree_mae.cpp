// Construction and range queries of WaveletTreeMAE. The median query follows one root-to-leaf
// path and reproduces, bit for bit, the sums the recursive rank queries would compute.
#include "branching/wavelet_tree_mae.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace qvx {

namespace {

// NaN-safe ascending order (NaNs last, equal to each other).
bool valueLess(float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); }
bool valueEqual(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Written as lo plus half the distance so the sum of two large ranks cannot overflow. Construction
// and queries share it, so they agree on which child a rank belongs to.
std::int32_t midOf(std::int32_t lo, std::int32_t hi) { return lo + (hi - lo) / 2; }

}  // namespace

// Builds two things: plain prefix sums over positions, which answer whole-range totals in constant
// time, and the tree over value ranks, which answers questions limited to small or large values.
WaveletTreeMAE::WaveletTreeMAE(const arma::Row<float>& values, const arma::Row<float>& weights) {
  if (weights.n_elem != values.n_elem) {
    throw std::invalid_argument("WaveletTreeMAE: weights length must match arr length");
  }
  const std::size_t n = values.n_elem;
  values_.assign(values.begin(), values.end());
  valuesAsDouble_.resize(n);
  weightsAsDouble_.resize(n);
  prefixWeight_.assign(n + 1, 0.0);
  prefixWeightedSum_.assign(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    valuesAsDouble_[i] = static_cast<double>(values_[i]);
    weightsAsDouble_[i] = static_cast<double>(weights[i]);
    // Entry i covers the first i positions, so a range total is one subtraction. Values {5, 3, 5}
    // with weights {1, 2, 1} give weights {0, 1, 3, 4} and weighted sums {0, 5, 11, 16}.
    prefixWeight_[i + 1] = prefixWeight_[i] + weightsAsDouble_[i];
    prefixWeightedSum_[i + 1] = prefixWeightedSum_[i] + weightsAsDouble_[i] * valuesAsDouble_[i];
  }
  // No nodes are built for empty input, so validRange rejects every range and the queries return
  // their defaults.
  if (n == 0) return;

  // Ranks from one sort of (value, position) pairs.
  std::vector<std::pair<float, std::uint32_t>> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = {values_[i], static_cast<std::uint32_t>(i)};
  // The sort need not be stable, because equal values get the same rank below whatever their
  // order.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return valueLess(a.first, b.first); });
  std::vector<std::int32_t> ranks(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A new rank starts only when the value changes: {5, 3, 5} gets ranks {1, 0, 1}. All NaNs
    // share the last rank.
    if (distinctValues_.empty() || !valueEqual(distinctValues_.back(), order[i].first)) {
      distinctValues_.push_back(order[i].first);
    }
    ranks[order[i].second] = static_cast<std::int32_t>(distinctValues_.size() - 1);
  }
  build(ranks);
}

// Level by level: the nodes of one level cover consecutive segments of the level's sequence,
// and each node's elements are split stably into its two children on the next level.
void WaveletTreeMAE::build(const std::vector<std::int32_t>& ranks) {
  const std::size_t n = ranks.size();
  const auto sigma = static_cast<std::int32_t>(distinctValues_.size());
  // Finds the smallest depth whose last level has room for sigma leaves: 5 distinct values need 4
  // levels.
  std::size_t levels = 1;
  while ((std::size_t{1} << (levels - 1)) < static_cast<std::size_t>(sigma)) ++levels;
  // A level holds at most n elements, and each node adds one extra entry for its empty prefix.
  // Every rank occurs in the data, so there are sigma leaves and sigma - 1 inner nodes.
  prefixPool_.reserve(levels * n + 2 * static_cast<std::size_t>(sigma));
  splitPool_.reserve((levels - 1) * n + static_cast<std::size_t>(sigma));
  nodes_.reserve(2 * static_cast<std::size_t>(sigma));

  // Rank, weight and weighted value are permuted together from level to level, so index i
  // describes the same element in all three arrays.
  std::vector<std::int32_t> rank(ranks), nextRank(n);
  std::vector<double> weight(weightsAsDouble_), nextWeight(n);
  std::vector<double> weighted(n), nextWeighted(n);
  for (std::size_t i = 0; i < n; ++i) weighted[i] = weightsAsDouble_[i] * valuesAsDouble_[i];

  struct Segment {
    std::int32_t node;
    std::size_t start;
    std::size_t length;
  };
  std::vector<Segment> level{{0, 0, n}}, nextLevel;
  nodes_.push_back(Node{0, sigma - 1});

  while (!level.empty()) {
    nextLevel.clear();
    std::size_t nextFill = 0;
    for (const Segment& segment : level) {
      const std::size_t s = segment.start, m = segment.length;
      // Copied rather than held by reference, since the push_back calls below may move the nodes.
      const std::int32_t lo = nodes_[segment.node].lo, hi = nodes_[segment.node].hi;

      const std::size_t prefixOffset = prefixPool_.size();
      // The loop writes entries 1 to m only; entry 0 is the empty prefix and keeps the value
      // resize gives it.
      prefixPool_.resize(prefixOffset + m + 1);
      PrefixEntry* prefix = prefixPool_.data() + prefixOffset;
      for (std::size_t i = 0; i < m; ++i) {
        prefix[i + 1].weight = prefix[i].weight + weight[s + i];
        prefix[i + 1].weightedSum = prefix[i].weightedSum + weighted[s + i];
      }
      nodes_[segment.node].prefixOffset = prefixOffset;
      // A leaf keeps its prefix sums but needs no split table. Its elements are not copied on, so
      // the next level's segments stay packed together.
      if (lo >= hi) continue;

      const std::int32_t mid = midOf(lo, hi);
      const std::size_t splitOffset = splitPool_.size();
      splitPool_.resize(splitOffset + m + 1);
      SplitEntry* split = splitPool_.data() + splitOffset;
      for (std::size_t i = 0; i < m; ++i) {
        const bool goesLeft = rank[s + i] <= mid;
        // Entry i counts the left-going elements among the first i; the right-going ones are i
        // minus that. Ranks {1, 0, 1} with mid 0 give {0, 0, 1, 1}.
        split[i + 1].leftCount = split[i].leftCount + (goesLeft ? 1u : 0u);
        split[i + 1].leftWeight = goesLeft ? split[i].leftWeight + weight[s + i] : split[i].leftWeight;
      }
      nodes_[segment.node].splitOffset = splitOffset;

      const std::size_t leftLength = split[m].leftCount;
      std::size_t leftFill = nextFill, rightFill = nextFill + leftLength;
      for (std::size_t i = 0; i < m; ++i) {
        // Elements keep their relative order within each child, which is why a contiguous range of
        // the parent is again a contiguous range in both children.
        std::size_t& fill = rank[s + i] <= mid ? leftFill : rightFill;
        nextRank[fill] = rank[s + i];
        nextWeight[fill] = weight[s + i];
        nextWeighted[fill] = weighted[s + i];
        ++fill;
      }
      if (leftLength > 0) {
        nodes_[segment.node].left = static_cast<std::int32_t>(nodes_.size());
        nodes_.push_back(Node{lo, mid});
        nextLevel.push_back({nodes_[segment.node].left, nextFill, leftLength});
      }
      if (m > leftLength) {
        nodes_[segment.node].right = static_cast<std::int32_t>(nodes_.size());
        nodes_.push_back(Node{mid + 1, hi});
        nextLevel.push_back({nodes_[segment.node].right, nextFill + leftLength, m - leftLength});
      }
      nextFill += m;
    }
    // All buffers keep length n; whatever lies past the segments of the new level is stale and is
    // not read.
    std::swap(level, nextLevel);
    std::swap(rank, nextRank);
    std::swap(weight, nextWeight);
    std::swap(weighted, nextWeighted);
  }
}

// Ranges include both ends, so r = l is one element and an empty range is invalid here.
bool WaveletTreeMAE::validRange(std::int64_t l, std::int64_t r) const {
  return !nodes_.empty() && l >= 0 && r >= l && r < static_cast<std::int64_t>(values_.size());
}

double WaveletTreeMAE::rangeWeight(std::int64_t l, std::int64_t r) const {
  if (!validRange(l, r)) return 0.0;
  return prefixWeight_[r + 1] - prefixWeight_[l];
}

double WaveletTreeMAE::rangeWeightedSum(std::int64_t l, std::int64_t r) const {
  if (!validRange(l, r)) return 0.0;
  return prefixWeightedSum_[r + 1] - prefixWeightedSum_[l];
}

// Totals the elements at positions l to r whose rank is at most c. A negative c gives zeros, and a
// c at or above the top rank gives the whole range.
RankPrefixTotals WaveletTreeMAE::rankPrefix(std::int64_t l, std::int64_t r, std::int64_t c) const {
  if (!validRange(l, r)) return {};
  return rankPrefixAt(0, l, r, c);
}

// [l, r] is the range local to the node; it may be empty (r = l - 1).
RankPrefixTotals WaveletTreeMAE::rankPrefixAt(std::int32_t node, std::int64_t l, std::int64_t r,
                                              std::int64_t c) const {
  if (node < 0) return {};
  const Node& nd = nodes_[node];
  if (c < nd.lo) return {};
  // Every element of this node qualifies, so its own prefix sums answer without going deeper.
  if (c >= nd.hi) {
    const PrefixEntry* prefix = prefixPool_.data() + nd.prefixOffset;
    return {prefix[r + 1].weight - prefix[l].weight, prefix[r + 1].weightedSum - prefix[l].weightedSum,
            static_cast<std::uint32_t>(r + 1 - l)};
  }
  const SplitEntry* split = splitPool_.data() + nd.splitOffset;
  // Maps the range into the children. With left counts {0, 0, 1, 1}, the range [1, 2] becomes [0,
  // 0] on the left and [1, 1] on the right.
  const std::int64_t cl = split[l].leftCount, cr = split[r + 1].leftCount;
  const RankPrefixTotals below = rankPrefixAt(nd.left, cl, cr - 1, c);
  // At most one of the two calls goes deeper: if c is at most the middle rank the right one
  // returns zeros, otherwise the left one is answered from its prefix sums. The cost therefore
  // grows with the depth only.
  const RankPrefixTotals above = rankPrefixAt(nd.right, l - cl, r - cr, c);
  return {below.weight + above.weight, below.weightedSum + above.weightedSum, below.count + above.count};
}

// Finds the rank at which the range's weight, accumulated in value order, first exceeds x.
std::int64_t WaveletTreeMAE::quantileRank(std::int64_t l, std::int64_t r, double x) const {
  if (!validRange(l, r)) return -1;
  std::int32_t node = 0;
  while (node >= 0) {
    const Node& nd = nodes_[node];
    if (nd.lo == nd.hi) return nd.lo;
    const SplitEntry* split = splitPool_.data() + nd.splitOffset;
    const std::int64_t cl = split[l].leftCount, cr = split[r + 1].leftCount;
    const double leftWeight = split[r + 1].leftWeight - split[l].leftWeight;
    // The comparison is strict, so an x equal to the left weight goes right. Half of an evenly
    // divided range thus selects the upper of the two middle values.
    if (x < leftWeight) {
      l = cl;
      r = cr - 1;
      node = nd.left;
    } else {
      x -= leftWeight;
      l -= cl;
      r -= cr;
      node = nd.right;
    }
  }
  return -1;
}

// Here k starts at 1 and counts elements, not weight: duplicates count separately and zero-weight
// elements count too.
std::int64_t WaveletTreeMAE::kthSmallestRank(std::int64_t l, std::int64_t r, std::int64_t k) const {
  if (!validRange(l, r) || k < 1 || k > r - l + 1) return -1;
  std::int32_t node = 0;
  while (node >= 0) {
    const Node& nd = nodes_[node];
    if (nd.lo == nd.hi) return nd.lo;
    const SplitEntry* split = splitPool_.data() + nd.splitOffset;
    const std::int64_t cl = split[l].leftCount, cr = split[r + 1].leftCount;
    if (cr - cl >= k) {
      l = cl;
      r = cr - 1;
      node = nd.left;
    } else {
      k -= cr - cl;
      l -= cl;
      r -= cr;
      node = nd.right;
    }
  }
  return -1;
}

// Weighted mean absolute distance of the range's elements from the point, computed from group
// totals instead of a loop over the elements.
double WaveletTreeMAE::deviationAround(std::int64_t l, std::int64_t r, double point) const {
  if (!validRange(l, r)) return 0.0;
  const double total = rangeWeight(l, r);
  if (total <= 0.0) return 0.0;
  // a: largest distinct value strictly below the point; f: largest not above it (-1: none).
  const auto lower = std::lower_bound(distinctValues_.begin(), distinctValues_.end(), point,
                                      [](float e, double m) { return static_cast<double>(e) < m; });
  const auto upper = std::upper_bound(distinctValues_.begin(), distinctValues_.end(), point,
                                      [](double m, float e) { return m < static_cast<double>(e); });
  const std::int64_t a = (lower - distinctValues_.begin()) - 1;
  const std::int64_t f = (upper - distinctValues_.begin()) - 1;
  const RankPrefixTotals below = a >= 0 ? rankPrefix(l, r, a) : RankPrefixTotals{};
  const RankPrefixTotals notAbove = f >= 0 ? rankPrefix(l, r, f) : RankPrefixTotals{};
  // When no distinct value is at or below the point, the whole range lies above it.
  const double weightAbove = f >= 0 ? total - notAbove.weight : total;
  const double sum = rangeWeightedSum(l, r);
  // Elements equal to the point contribute nothing. For values {1, 2, 4} with unit weights and
  // point 2, this is (1 * 2 - 1 + (7 - 3) - 1 * 2) / 3 = 1.
  return (below.weight * point - below.weightedSum + (sum - notAbove.weightedSum) - weightAbove * point) / total;
}

namespace {

// One level of the descent towards the median's rank.
struct PathStep {
  std::int32_t node;
  std::int64_t l, r;  // range local to the node
  // Not set on the final leaf step. totalsUpTo leaves its loop there before reading it, because
  // with lo == hi any c is either below lo or at least hi.
  bool wentRight;
  double leftWeight;  // of the range's elements going left (right turns only)
  double leftWeightedSum;
  std::uint32_t leftCount;
};

}  // namespace

RangeMedianAndDeviation WaveletTreeMAE::rangeMedianAndDeviation(std::int64_t l, std::int64_t r) const {
  if (!validRange(l, r) || distinctValues_.empty()) return {};
  const double total = prefixWeight_[r + 1] - prefixWeight_[l];
  if (total <= 0.0) return {};

  // Quantile descent for x = total / 2, remembering the path.
  std::array<PathStep, 40> path;
  // Ranks are 32-bit and each step halves the rank interval, so a path has at most 32 steps and
  // fits the 40 slots.
  int steps = 0;
  // From here the descent takes the same turns as quantileRank, but also records what the
  // deviation needs.
  double x = total / 2.0;
  std::int32_t node = 0;
  std::int64_t a = l, b = r;
  while (true) {
    if (node < 0) return {};
    const Node& nd = nodes_[node];
    PathStep& step = path[steps++];
    step.node = node;
    step.l = a;
    step.r = b;
    if (nd.lo == nd.hi) break;
    const SplitEntry* split = splitPool_.data() + nd.splitOffset;
    const std::int64_t cl = split[a].leftCount, cr = split[b + 1].leftCount;
    const double leftWeight = split[b + 1].leftWeight - split[a].leftWeight;
    if (x < leftWeight) {
      step.wentRight = false;
      a = cl;
      b = cr - 1;
      node = nd.left;
    } else {
      step.wentRight = true;
      // The split table adds up the same weights in the same order as the left child's prefix
      // sums, so this difference equals what the recursive query would read there.
      step.leftWeight = leftWeight;
      const PrefixEntry* leftPrefix = prefixPool_.data() + nodes_[nd.left].prefixOffset;
      step.leftWeightedSum = leftPrefix[cr].weightedSum - leftPrefix[cl].weightedSum;
      step.leftCount = static_cast<std::uint32_t>(cr - cl);
      x -= leftWeight;
      a -= cl;
      b -= cr;
      node = nd.right;
    }
  }
  const std::int64_t q = nodes_[path[steps - 1].node].lo;

  // Totals of ranks <= c for c in {q - 1, q}, with the recursive query's order of additions:
  // at a right turn the left child's whole range is added to the right child's answer.
  auto totalsUpTo = [&](std::int64_t c) {
    // Holds the right turns passed so far, outermost first.
    std::array<const PathStep*, 40> added;
    int numAdded = 0;
    RankPrefixTotals result;
    for (int i = 0; i < steps; ++i) {
      const PathStep& step = path[i];
      const Node& nd = nodes_[step.node];
      // Reached for c = q - 1 once the path enters a node starting at q; the result below this
      // point is then zero.
      if (c < nd.lo) break;
      if (c >= nd.hi) {
        const PrefixEntry* prefix = prefixPool_.data() + nd.prefixOffset;
        result = {prefix[step.r + 1].weight - prefix[step.l].weight,
                  prefix[step.r + 1].weightedSum - prefix[step.l].weightedSum,
                  static_cast<std::uint32_t>(step.r + 1 - step.l)};
        break;
      }
      // On a left turn q is at most the middle rank, and c never exceeds q.
      assert(step.wentRight || c <= midOf(nd.lo, nd.hi));
      if (step.wentRight) {
        added[numAdded++] = &step;
        // After a right turn q is above the middle, so c can only be the middle rank itself, and
        // the left child's range is the complete answer.
        if (c <= midOf(nd.lo, nd.hi)) break;
      }
    }
    // Added from the innermost turn outwards, as the recursion does while unwinding; another order
    // could round differently.
    for (int j = numAdded - 1; j >= 0; --j) {
      result.weight = added[j]->leftWeight + result.weight;
      result.weightedSum = added[j]->leftWeightedSum + result.weightedSum;
      result.count += added[j]->leftCount;
    }
    return result;
  };

  const double half = total / 2.0;
  const RankPrefixTotals before = q >= 1 ? totalsUpTo(q - 1) : RankPrefixTotals{};
  // Exactly half the weight below q means the median lies between two values. The tolerance
  // absorbs rounding in the prefix differences.
  if (q >= 1 && std::abs(before.weight - half) <= 1e-12 && before.count > 0) {
    // The largest element below q within this range is found by count, because rank q - 1 itself
    // may not occur between l and r.
    const std::int64_t p = kthSmallestRank(l, r, before.count);
    if (p >= 0) {
      // Values {5, 3, 5} with weights {1, 2, 1} have half = 2 and weight 2 below the value 5, so
      // the median is (3 + 5) / 2 = 4.
      const double median =
          (static_cast<double>(distinctValues_[p]) + static_cast<double>(distinctValues_[q])) / 2.0;
      // The averaged median need not be one of the distinct values, so its neighbours are looked
      // up afresh.
      return {median, deviationAround(l, r, median)};
    }
  }
  // The median is the value of rank q, so the totals up to q - 1 and up to q are exactly the
  // groups below and not above it. This spares the binary searches and tree queries of
  // deviationAround.
  const double median = static_cast<double>(distinctValues_[q]);
  const RankPrefixTotals upTo = totalsUpTo(q);
  const double weightAbove = total - upTo.weight;
  const double sum = prefixWeightedSum_[r + 1] - prefixWeightedSum_[l];
  return {median,
          (before.weight * median - before.weightedSum + (sum - upTo.weightedSum) - weightAbove * median) / total};
}

}  // namespace qvx
