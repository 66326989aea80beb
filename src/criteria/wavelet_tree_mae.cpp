// Construction and range queries of WaveletTreeMAE. The median query follows one root-to-leaf
// path and reproduces, bit for bit, the sums the recursive rank queries would compute.
#include "criteria/wavelet_tree_mae.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "common/constants.hpp"
#include "common/errors.hpp"

namespace qvx {

namespace {

// A 32-bit key in the ascending order of the values: -0 and +0 share a key and every NaN gets
// the largest one (NaNs last, equal to each other).
std::uint32_t orderKey(float value) {
  if (std::isnan(value)) return 0xFFFFFFFFu;
  if (value == 0.0f) value = 0.0f;
  const auto bits = std::bit_cast<std::uint32_t>(value);
  return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

struct KeyedPosition {
  std::uint32_t key;
  std::uint32_t position;
};

// Stable least-significant-digit radix sort on the keys: three passes of 11 bits.
void sortByKey(std::vector<KeyedPosition>& items) {
  constexpr int kBits = 11;
  constexpr std::uint32_t kBuckets = 1u << kBits;
  std::vector<KeyedPosition> buffer(items.size());
  std::vector<std::size_t> counts(3 * kBuckets, 0);
  for (const KeyedPosition& item : items) {
    for (int pass = 0; pass < 3; ++pass) ++counts[pass * kBuckets + ((item.key >> (pass * kBits)) & (kBuckets - 1))];
  }
  for (int pass = 0; pass < 3; ++pass) {
    std::size_t* bucketStart = counts.data() + pass * kBuckets;
    std::size_t next = 0;
    for (std::uint32_t b = 0; b < kBuckets; ++b) {
      const std::size_t count = bucketStart[b];
      bucketStart[b] = next;
      next += count;
    }
    for (const KeyedPosition& item : items) buffer[bucketStart[(item.key >> (pass * kBits)) & (kBuckets - 1)]++] = item;
    items.swap(buffer);
  }
}

std::int32_t midOf(std::int32_t lo, std::int32_t hi) { return lo + (hi - lo) / 2; }

}  // namespace

WaveletTreeMAE::WaveletTreeMAE(const arma::Row<float>& values, const arma::Row<float>& weights) {
  if (weights.n_elem != values.n_elem) {
    throwInvalid("WaveletTreeMAE: weights length must match arr length");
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
    prefixWeight_[i + 1] = prefixWeight_[i] + weightsAsDouble_[i];
    prefixWeightedSum_[i + 1] = prefixWeightedSum_[i] + weightsAsDouble_[i] * valuesAsDouble_[i];
  }
  if (n == 0) return;

  // Ranks from one sort of the positions by value.
  std::vector<KeyedPosition> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = {orderKey(values_[i]), static_cast<std::uint32_t>(i)};
  sortByKey(order);
  std::vector<std::int32_t> ranks(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0 || order[i].key != order[i - 1].key) distinctValues_.push_back(values_[order[i].position]);
    ranks[order[i].position] = static_cast<std::int32_t>(distinctValues_.size() - 1);
  }
  build(ranks);
}

// The root holds every position in order; its split entries, and those of any other node, are
// computed the first time a query reaches the node (see built()).
void WaveletTreeMAE::build(const std::vector<std::int32_t>& ranks) {
  const std::size_t n = ranks.size();
  const auto sigma = static_cast<std::int32_t>(distinctValues_.size());
  std::size_t innerLevels = 0;
  while ((std::size_t{1} << innerLevels) < static_cast<std::size_t>(sigma)) ++innerLevels;
  // Enough for every inner node's m + 1 entries and every node's elements; pages past the used
  // part are never touched, so a tree that few queries reach costs little memory.
  splitPool_ = std::make_unique_for_overwrite<SplitEntry[]>(innerLevels * n + static_cast<std::size_t>(sigma));
  itemPool_ = std::make_unique_for_overwrite<Item[]>((innerLevels + 1) * n);
  splitUsed_ = 0;
  itemUsed_ = n;
  ranksBelow_.assign(static_cast<std::size_t>(sigma) + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    itemPool_[i] = {ranks[i], static_cast<float>(weightsAsDouble_[i]), values_[i]};
    ++ranksBelow_[static_cast<std::size_t>(ranks[i]) + 1];
  }
  for (std::int32_t r = 0; r < sigma; ++r) ranksBelow_[r + 1] += ranksBelow_[r];
  nodes_.reserve(2 * static_cast<std::size_t>(sigma));
  nodes_.push_back(Node{0, sigma - 1, 0, 0, static_cast<std::uint32_t>(n)});
}

// Splits the node's elements stably into its two children, whose element sequences it writes,
// and records its split entries: the same entries, summed in the same order, whichever node
// is reached first.
void WaveletTreeMAE::materialize(std::int32_t id) const {
  nodes_[id].built = true;
  const std::int32_t lo = nodes_[id].lo, hi = nodes_[id].hi;
  if (lo >= hi) return;
  const Item* items = itemPool_.get() + nodes_[id].itemOffset;
  const std::size_t m = nodes_[id].count;
  const std::int32_t mid = midOf(lo, hi);
  const std::size_t splitOffset = splitUsed_;
  splitUsed_ += m + 1;
  SplitEntry* split = splitPool_.get() + splitOffset;
  split[0] = {0.0, 0.0, 0};
  // Adding 0 for the elements going right leaves the prefix unchanged (it is never -0). w * v of
  // two floats is exact in double, so the weighted value is recomputed rather than carried. The
  // node holds every element of a rank in [lo, hi], so the left child's size is known first and
  // one pass makes the entries and both children.
  const auto leftLength = static_cast<std::uint32_t>(ranksBelow_[mid + 1] - ranksBelow_[lo]);
  // Every rank of [lo, hi] occurs in the node, so both children are non-empty.
  assert(leftLength > 0 && leftLength < m);
  const std::size_t childOffset = itemUsed_;
  itemUsed_ += m;
  Item* children = itemPool_.get() + childOffset;
  std::size_t leftFill = 0, rightFill = leftLength;
  for (std::size_t i = 0; i < m; ++i) {
    const Item item = items[i];
    const bool goesLeft = item.rank <= mid;
    const double weight = static_cast<double>(item.weight);
    const double weighted = weight * static_cast<double>(item.value);
    split[i + 1].leftWeight = split[i].leftWeight + (goesLeft ? weight : 0.0);
    split[i + 1].leftWeightedSum = split[i].leftWeightedSum + (goesLeft ? weighted : 0.0);
    split[i + 1].leftCount = split[i].leftCount + (goesLeft ? 1u : 0u);
    children[goesLeft ? leftFill : rightFill] = item;
    leftFill += goesLeft ? 1 : 0;
    rightFill += goesLeft ? 0 : 1;
  }
  assert(leftFill == leftLength && split[m].leftCount == leftLength);
  const auto left = static_cast<std::int32_t>(nodes_.size());
  nodes_.push_back(Node{lo, mid, 0, childOffset, leftLength});
  nodes_.push_back(Node{mid + 1, hi, 0, childOffset + leftLength, static_cast<std::uint32_t>(m) - leftLength});
  Node& node = nodes_[id];
  node.splitOffset = splitOffset;
  node.left = left;
  node.right = left + 1;
}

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

WaveletTreeMAE::PartialTotals WaveletTreeMAE::leftPart(const Node& node, std::int64_t l, std::int64_t r) const {
  const SplitEntry& before = splitPool_[node.splitOffset + l];
  const SplitEntry& through = splitPool_[node.splitOffset + r + 1];
  return {through.leftWeight - before.leftWeight, through.leftWeightedSum - before.leftWeightedSum,
          through.leftCount - before.leftCount};
}

// The recursive definition (0 below the node's interval, the node's whole range above it, the
// sum of both children's answers otherwise) follows a single path: one child of every node
// answers 0 or its whole range. Sums are added back from the bottom, in the recursion's order.
RankPrefixTotals WaveletTreeMAE::rankPrefix(std::int64_t l, std::int64_t r, std::int64_t c) const {
  if (!validRange(l, r) || c < nodes_[0].lo) return {};
  if (c >= nodes_[0].hi) return {rangeWeight(l, r), rangeWeightedSum(l, r), static_cast<std::uint32_t>(r + 1 - l)};
  std::array<PartialTotals, kMaxSteps> added;
  int numAdded = 0;
  PartialTotals result{0.0, 0.0, 0};
  std::int32_t node = 0;
  while (true) {
    const Node& nd = built(node);
    const PartialTotals left = leftPart(nd, l, r);
    const std::int32_t mid = midOf(nd.lo, nd.hi);
    const std::int64_t leftBefore = splitPool_[nd.splitOffset + l].leftCount;
    const std::int64_t leftThrough = splitPool_[nd.splitOffset + r + 1].leftCount;
    if (c == mid) {
      result = left;
      break;
    }
    if (c > mid) {
      added[numAdded++] = left;
      l -= leftBefore;
      r -= leftThrough;
      node = nd.right;
    } else {
      l = leftBefore;
      r = leftThrough - 1;
      node = nd.left;
    }
  }
  return foldTotals(added.data(), numAdded, result);
}

RankPrefixTotals WaveletTreeMAE::foldTotals(const PartialTotals* added, int numAdded, PartialTotals result) {
  for (int j = numAdded - 1; j >= 0; --j) {
    result.weight = added[j].weight + result.weight;
    result.weightedSum = added[j].weightedSum + result.weightedSum;
    result.count += added[j].count;
  }
  return {result.weight, result.weightedSum, result.count};
}

std::int64_t WaveletTreeMAE::quantileRank(std::int64_t l, std::int64_t r, double x) const {
  if (!validRange(l, r)) return -1;
  std::int32_t node = 0;
  while (node >= 0) {
    const Node& nd = built(node);
    if (nd.lo == nd.hi) return nd.lo;
    const SplitEntry* split = splitPool_.get() + nd.splitOffset;
    const std::int64_t cl = split[l].leftCount, cr = split[r + 1].leftCount;
    const double leftWeight = split[r + 1].leftWeight - split[l].leftWeight;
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

std::int64_t WaveletTreeMAE::kthSmallestRank(std::int64_t l, std::int64_t r, std::int64_t k) const {
  if (!validRange(l, r) || k < 1 || k > r - l + 1) return -1;
  std::int32_t node = 0;
  while (node >= 0) {
    const Node& nd = built(node);
    if (nd.lo == nd.hi) return nd.lo;
    const SplitEntry* split = splitPool_.get() + nd.splitOffset;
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
  const double weightAbove = f >= 0 ? total - notAbove.weight : total;
  const double sum = rangeWeightedSum(l, r);
  return (below.weight * point - below.weightedSum + (sum - notAbove.weightedSum) - weightAbove * point) / total;
}

void WaveletTreeMAE::startDescent(MedianDescent& descent, std::int64_t l, std::int64_t r) const {
  descent.active = false;
  descent.total = 0.0;
  descent.steps = 0;
  if (!validRange(l, r)) return;
  descent.l = l;
  descent.r = r;
  descent.total = prefixWeight_[r + 1] - prefixWeight_[l];
  if (descent.total <= 0.0) return;
  descent.x = descent.total / 2.0;
  descent.node = 0;
  descent.a = l;
  descent.b = r;
  descent.active = nodes_[0].lo < nodes_[0].hi;
}

// One level of the quantile descent for x = total / 2, recording the node's left part.
inline void WaveletTreeMAE::advanceDescent(MedianDescent& descent) const {
  const Node& nd = built(descent.node);
  const SplitEntry& before = splitPool_[nd.splitOffset + descent.a];
  const SplitEntry& through = splitPool_[nd.splitOffset + descent.b + 1];
  Step& step = descent.path[descent.steps++];
  step.node = descent.node;
  step.mid = midOf(nd.lo, nd.hi);
  step.leftBefore = before.leftCount;
  step.leftThrough = through.leftCount;
  step.left = {through.leftWeight - before.leftWeight, through.leftWeightedSum - before.leftWeightedSum,
               through.leftCount - before.leftCount};
  if (descent.x < step.left.weight) {
    descent.a = before.leftCount;
    descent.b = static_cast<std::int64_t>(through.leftCount) - 1;
    descent.node = nd.left;
  } else {
    descent.x -= step.left.weight;
    descent.a -= before.leftCount;
    descent.b -= through.leftCount;
    descent.node = nd.right;
  }
  descent.active = nodes_[descent.node].lo < nodes_[descent.node].hi;
}

// The recorded steps (`head` then `tail`) follow the path to rank `target`. Where c leaves that
// path the range holds nothing more at or below c, so the rest of the recursion adds only zeros.
RankPrefixTotals WaveletTreeMAE::prefixAlong(const Step* head, int headSteps, const Step* tail, int tailSteps,
                                             std::int64_t target, std::int64_t c) const {
  auto stepAt = [&](int i) -> const Step& { return i < headSteps ? head[i] : tail[i - headSteps]; };
  // Where c's recursion ends: at a node whose left child it covers (c == mid), else after the
  // last step it takes.
  const int numSteps = headSteps + tailSteps;
  int end = numSteps;
  bool endsOnLeftChild = false;
  for (int i = 0; i < numSteps; ++i) {
    const std::int64_t mid = stepAt(i).mid;
    const bool pathGoesRight = target > mid;
    if (c == mid) {
      end = i;
      endsOnLeftChild = true;
      break;
    }
    if (c > mid && !pathGoesRight) {
      end = i + 1;
      break;
    }
    if (c < mid && pathGoesRight) {
      end = i;
      break;
    }
  }
  // Each right turn of c adds its left child's whole range on the left of what lies below.
  PartialTotals result = endsOnLeftChild ? stepAt(end).left : PartialTotals{0.0, 0.0, 0};
  for (int i = end - 1; i >= 0; --i) {
    const Step& step = stepAt(i);
    if (c > step.mid) {
      result.weight = step.left.weight + result.weight;
      result.weightedSum = step.left.weightedSum + result.weightedSum;
      result.count += step.left.count;
    }
  }
  return {result.weight, result.weightedSum, result.count};
}

RangeMedianAndDeviation WaveletTreeMAE::finishDescent(const MedianDescent& descent) const {
  if (descent.total <= 0.0 || distinctValues_.empty()) return {};
  const std::int64_t l = descent.l, r = descent.r;
  const double total = descent.total, half = total / 2.0;
  const double sum = prefixWeightedSum_[r + 1] - prefixWeightedSum_[l];
  const std::int64_t q = nodes_[descent.node].lo;
  const Step* path = descent.path.data();
  const int steps = descent.steps;
  // rankPrefix of q - 1 and of q, both along the median's path: c's recursion ends on the left
  // child of the first step whose mid is c (or after the last step), and every step before it
  // where c is above the mid adds that left child, added from the bottom up.
  int endBelow = steps, endUpTo = steps;
  for (int i = steps - 1; i >= 0; --i) {
    if (path[i].mid == q - 1) endBelow = i;
    if (path[i].mid == q) endUpTo = i;
  }
  PartialTotals below = endBelow < steps ? path[endBelow].left : PartialTotals{0.0, 0.0, 0};
  PartialTotals upTo = endUpTo < steps ? path[endUpTo].left : PartialTotals{0.0, 0.0, 0};
  for (int i = std::max(endBelow, endUpTo) - 1; i >= 0; --i) {
    const Step& step = path[i];
    if (i < endUpTo && q > step.mid) {
      upTo.weight = step.left.weight + upTo.weight;
      upTo.weightedSum = step.left.weightedSum + upTo.weightedSum;
      upTo.count += step.left.count;
    }
    if (i < endBelow && q - 1 > step.mid) {
      below.weight = step.left.weight + below.weight;
      below.weightedSum = step.left.weightedSum + below.weightedSum;
      below.count += step.left.count;
    }
  }
  if (q >= nodes_[0].hi) upTo = {total, sum, static_cast<std::uint32_t>(r + 1 - l)};
  if (q < 1) below = {0.0, 0.0, 0};

  if (q >= 1 && std::abs(below.weight - half) <= kHalfTieTolerance && below.count > 0) {
    // Half of the weight lies below the median's value: the median becomes the midpoint with
    // the largest value p of the range below it. p is the largest rank in the left part of the
    // deepest right turn that has one; its path is the median's path down to that turn, then
    // the way to the largest rank present.
    int deepest = -1;
    for (int i = 0; i < steps; ++i) {
      if (q > path[i].mid && path[i].left.count > 0) deepest = i;
    }
    assert(deepest >= 0);
    std::array<Step, kMaxSteps> pTail;  // p's path below the turn; above it p's path is the median's
    int pSteps = 0;
    std::int32_t node = built(path[deepest].node).left;
    std::int64_t a = path[deepest].leftBefore, b = static_cast<std::int64_t>(path[deepest].leftThrough) - 1;
    while (nodes_[node].lo < nodes_[node].hi) {
      const Node& nd = built(node);
      const SplitEntry& before = splitPool_[nd.splitOffset + a];
      const SplitEntry& through = splitPool_[nd.splitOffset + b + 1];
      Step& step = pTail[pSteps++];
      step.node = node;
      step.mid = midOf(nd.lo, nd.hi);
      step.left = {through.leftWeight - before.leftWeight, through.leftWeightedSum - before.leftWeightedSum,
                   through.leftCount - before.leftCount};
      if (static_cast<std::int64_t>(step.left.count) < b - a + 1) {
        a -= before.leftCount;
        b -= through.leftCount;
        node = nd.right;
      } else {
        a = before.leftCount;
        b = static_cast<std::int64_t>(through.leftCount) - 1;
        node = nd.left;
      }
    }
    const std::int64_t p = nodes_[node].lo;
    const double median = (static_cast<double>(distinctValues_[p]) + static_cast<double>(distinctValues_[q])) / 2.0;
    // Distinct values strictly between p and q are absent from the range but still bound the
    // ranks below and up to the midpoint.
    const auto first = distinctValues_.begin() + p + 1, last = distinctValues_.begin() + q;
    const std::int64_t lower =
        (std::lower_bound(first, last, median, [](float e, double m) { return static_cast<double>(e) < m; }) -
         distinctValues_.begin()) - 1;
    const std::int64_t upTo =
        (std::upper_bound(first, last, median, [](double m, float e) { return m < static_cast<double>(e); }) -
         distinctValues_.begin()) - 1;
    // Ranks in [p, q) split at the deepest right turn: up to its mid along p's path, above it
    // along the median's.
    const std::int64_t turnMid = path[deepest].mid;
    auto prefixBetween = [&](std::int64_t c) {
      return c <= turnMid ? prefixAlong(path, deepest + 1, pTail.data(), pSteps, p, c)
                          : prefixAlong(path, steps, nullptr, 0, q, c);
    };
    const RankPrefixTotals strictlyBelow = prefixBetween(lower);
    const RankPrefixTotals notAbove = upTo == lower ? strictlyBelow : prefixBetween(upTo);
    return {median, (strictlyBelow.weight * median - strictlyBelow.weightedSum + (sum - notAbove.weightedSum) -
                     (total - notAbove.weight) * median) /
                        total};
  }
  const double median = static_cast<double>(distinctValues_[q]);
  return {median, (below.weight * median - below.weightedSum + (sum - upTo.weightedSum) - (total - upTo.weight) * median) /
                      total};
}

RangeMedianAndDeviation WaveletTreeMAE::rangeMedianAndDeviation(std::int64_t l, std::int64_t r) const {
  MedianDescent descent;
  startDescent(descent, l, r);
  while (descent.active) advanceDescent(descent);
  return finishDescent(descent);
}

void WaveletTreeMAE::rangeMediansAndDeviations(std::span<const PositionRange> ranges,
                                               std::span<RangeMedianAndDeviation> results) const {
  constexpr std::size_t kBatch = 16;
  std::array<MedianDescent, kBatch> descents;
  for (std::size_t first = 0; first < ranges.size(); first += kBatch) {
    const std::size_t count = std::min(kBatch, ranges.size() - first);
    for (std::size_t j = 0; j < count; ++j) startDescent(descents[j], ranges[first + j].first, ranges[first + j].last);
    for (bool advanced = true; advanced;) {
      advanced = false;
      for (std::size_t j = 0; j < count; ++j) {
        if (descents[j].active) {
          advanceDescent(descents[j]);
          advanced = true;
        }
      }
    }
    for (std::size_t j = 0; j < count; ++j) results[first + j] = finishDescent(descents[j]);
  }
}

}  // namespace qvx
