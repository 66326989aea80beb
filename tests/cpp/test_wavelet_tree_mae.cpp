// WaveletTreeMAE: worked examples, invalid ranges, and every range query checked against
// brute force on seeded random sequences with repeated values and zero or fractional weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "criteria/wavelet_tree_mae.hpp"
#include "support/expect_error.hpp"

namespace qvx {
namespace {

// Compares range queries on a weighted sequence with three references: hand-worked numbers, a
// direct computation over the positions of the range, and a plain recursive tree that must agree
// to the last bit. Sequences are drawn from generators with fixed seeds and passed through one
// helper that turns plain vectors into the tree's row types. Medians and deviations are checked
// first, then the rank queries they can be built from: prefix totals, k-th smallest and quantile.
// Positions are zero-based and ranges include both ends, so a prefix array with a leading zero
// gives the total of [l, r] as P[r + 1] - P[l].
WaveletTreeMAE makeTree(const std::vector<float>& values, const std::vector<float>& weights) {
  return WaveletTreeMAE(arma::Row<float>(values), arma::Row<float>(weights));
}

TEST(WaveletTreeMAE, WorkedExamples) {
  struct Case {
    std::string name;
    std::vector<float> values, weights;
    std::int64_t l, r;
    double median, deviation;
  };
  // Trace of the weighted case: total weight is 7, so half is 3.5. The smallest value, 1, already
  // carries 5 and is the median, and the deviation is (1 * |4 - 1| + 5 * 0 + 1 * |9 - 1|) / 7 =
  // 11/7.
  const std::vector<Case> cases = {
      {"(1,2,3) full range", {1, 2, 3}, {1, 1, 1}, 0, 2, 2.0, 2.0 / 3.0},
      {"(1,2,3) first two: half weight before 2 gives the midpoint", {1, 2, 3}, {1, 1, 1}, 0, 1, 1.5, 0.5},
      {"(1,2,3) single position", {1, 2, 3}, {1, 1, 1}, 1, 1, 2.0, 0.0},
      {"repeated values share one rank", {5, 5, 7}, {1, 1, 1}, 0, 2, 5.0, 2.0 / 3.0},
      {"weights move the median", {4, 1, 9}, {1, 5, 1}, 0, 2, 1.0, (3.0 + 8.0) / 7.0},
      {"all-zero weights", {1, 2, 3}, {0, 0, 1}, 0, 1, 0.0, 0.0},
      {"l > r", {1, 2, 3}, {1, 1, 1}, 2, 1, 0.0, 0.0},
      {"l < 0", {1, 2, 3}, {1, 1, 1}, -1, 1, 0.0, 0.0},
      {"r past the end", {1, 2, 3}, {1, 1, 1}, 0, 3, 0.0, 0.0},
      {"empty sequence", {}, {}, 0, 0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    // The empty case also requires construction from zero-length rows to succeed; its query (0, 0)
    // is then out of range, since there is no position 0.
    const WaveletTreeMAE tree = makeTree(c.values, c.weights);
    const RangeMedianAndDeviation result = tree.rangeMedianAndDeviation(c.l, c.r);
    EXPECT_DOUBLE_EQ(result.median, c.median) << c.name;
    EXPECT_NEAR(result.deviation, c.deviation, 1e-12) << c.name;
  }
}

// Totals answer 0 on a bad range, but rank queries answer -1, because 0 is the valid rank of the
// smallest value and could not signal failure.
TEST(WaveletTreeMAE, InvalidRangesAnswerZerosAndMinusOne) {
  const WaveletTreeMAE tree = makeTree({3, 1, 2}, {1, 1, 1});
  EXPECT_EQ(tree.rangeWeight(2, 1), 0.0);
  EXPECT_EQ(tree.rangeWeightedSum(0, 3), 0.0);
  EXPECT_EQ(tree.rankPrefix(-1, 1, 2).count, 0u);
  EXPECT_EQ(tree.quantileRank(1, 0, 0.5), -1);
  // The range itself is valid here; k is what fails, as it is 1-based and only three positions
  // exist.
  EXPECT_EQ(tree.kthSmallestRank(0, 2, 4), -1);
  EXPECT_EQ(tree.deviationAround(0, 5, 1.0), 0.0);
}

TEST(WaveletTreeMAE, RejectsWeightsOfAnotherLength) {
  // No query is made, so the exception has to come from construction itself.
  qvx::testing::expectError<std::invalid_argument>([&] { makeTree({1, 2, 3}, {1, 1}); },
                                                   "WaveletTreeMAE: weights length must match arr length", "makeTree");
}

// Brute force over one range: median by the rule (first value whose cumulative weight exceeds
// half; midpoint with the largest smaller value of the range when the weight before it is
// within 1e-12 of half) and the mean absolute deviation around it.
RangeMedianAndDeviation bruteMedian(const std::vector<float>& values, const std::vector<float>& weights,
                                    std::int64_t l, std::int64_t r) {
  std::vector<std::pair<float, double>> items;
  double total = 0.0;
  for (std::int64_t i = l; i <= r; ++i) {
    items.emplace_back(values[i], weights[i]);
    total += weights[i];
  }
  // Returns before the division by total below, and before a search for a median that no weight
  // defines.
  if (total <= 0.0) return {};
  std::sort(items.begin(), items.end());
  double before = 0.0;
  std::size_t k = 0;
  // Walks groups of equal values, with k at the start of a group and before holding the weight of
  // all smaller values. The loop ends at the break: by the last group the cumulative weight is the
  // total up to rounding, which exceeds half of a positive total, so items[k] exists afterwards.
  while (k < items.size()) {
    // weight of all items with this value
    double w = 0.0;
    std::size_t e = k;
    while (e < items.size() && items[e].first == items[k].first) w += items[e++].second;
    // The comparison is strict: a group that brings the sum to exactly half is passed over, and
    // the next group with weight is chosen. That leaves before equal to half, which the midpoint
    // rule looks for.
    if (before + w > total / 2.0) break;
    before += w;
    k = e;
  }
  double median = items[k].first;
  // As k starts a group, items[k - 1] is the largest smaller value in the range, even if its
  // weight is zero. Values 1, 2, 3 with weights 1, 0, 1 stop at 3 with before = 1 = half, so the
  // median is (2 + 3) / 2 = 2.5.
  if (k > 0 && std::abs(before - total / 2.0) <= 1e-12) median = (double(items[k - 1].first) + median) / 2.0;
  double deviation = 0.0;
  for (const auto& [v, w] : items) deviation += w * std::abs(v - median);
  return {median, deviation / total};
}

struct RandomSequence {
  std::vector<float> values, weights;
};

// Values from a small set (many ties); weights multiples of 0.5 (so sums are exact and
// half-weight ties really occur) or continuous, with zeros in both.
RandomSequence randomSequence(std::mt19937& gen, std::size_t n, int distinct, bool halfStepWeights) {
  RandomSequence s;
  // Both ends are inclusive, so distinct + 1 values are possible: distinct = 4 draws from -2 to 2,
  // and distinct = 1 draws 0 or 1.
  std::uniform_int_distribution<int> valueDraw(-distinct / 2, distinct - distinct / 2);
  std::uniform_int_distribution<int> stepDraw(0, 6);
  std::uniform_real_distribution<float> realDraw(0.0f, 3.0f);
  for (std::size_t i = 0; i < n; ++i) {
    // 0.75 is a binary fraction, so these small multiples are exact in float, and so are their
    // products with half-step weights in double.
    s.values.push_back(static_cast<float>(valueDraw(gen)) * 0.75f);
    const int step = stepDraw(gen);
    if (step == 0) {
      s.weights.push_back(0.0f);
    } else {
      s.weights.push_back(halfStepWeights ? 0.5f * static_cast<float>(step) : realDraw(gen));
    }
  }
  return s;
}

TEST(WaveletTreeMAE, MedianAndDeviationMatchBruteForceOnEveryRange) {
  std::mt19937 gen(20240611);
  for (int trial = 0; trial < 12; ++trial) {
    const bool halfSteps = trial % 2 == 0;
    // Runs from 1 to 34, so early trials consist almost wholly of ties while late ones have about
    // as many possible values as positions.
    const int distinct = 1 + trial * 3;
    const RandomSequence s = randomSequence(gen, 37, distinct, halfSteps);
    const WaveletTreeMAE tree = makeTree(s.values, s.weights);
    for (std::int64_t l = 0; l < 37; ++l) {
      for (std::int64_t r = l; r < 37; ++r) {
        const RangeMedianAndDeviation expected = bruteMedian(s.values, s.weights, l, r);
        const RangeMedianAndDeviation actual = tree.rangeMedianAndDeviation(l, r);
        ASSERT_DOUBLE_EQ(actual.median, expected.median)
            << "trial " << trial << " range [" << l << ", " << r << "]";
        // The tolerance grows with the deviation because prefix differences and direct summation
        // round differently; the added 1 keeps it usable when the deviation is 0.
        ASSERT_NEAR(actual.deviation, expected.deviation, 1e-9 * (1.0 + expected.deviation))
            << "trial " << trial << " range [" << l << ", " << r << "]";
      }
    }
  }
}

// The structure written out literally: every node owns its four prefix arrays, and the rank
// query is the recursion (0 below the node, its whole range above it, else both children).
class LiteralWaveletTree {
 public:
  // Replaces each value by its rank among the sorted distinct values, then builds the tree over
  // ranks. The sequence must not be empty: the root covers ranks 0 to distinct_.size() - 1, and
  // build only stops where lo equals hi.
  LiteralWaveletTree(const std::vector<float>& values, const std::vector<float>& weights) : values_(values) {
    std::vector<float> sorted(values);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    distinct_ = sorted;
    std::vector<int> ranks;
    std::vector<double> w, wv;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Each value is itself in distinct_, so lower_bound finds its exact index. For 5, 5, 7 the
      // ranks are 0, 0, 1.
      ranks.push_back(static_cast<int>(std::lower_bound(distinct_.begin(), distinct_.end(), values[i]) - distinct_.begin()));
      w.push_back(weights[i]);
      // Widening both factors first matters: the product of two floats fits a double exactly, so
      // rounding enters only when products are added up.
      wv.push_back(double(weights[i]) * double(values[i]));
      prefixWeight_.push_back((prefixWeight_.empty() ? 0.0 : prefixWeight_.back()) + w.back());
      prefixSum_.push_back((prefixSum_.empty() ? 0.0 : prefixSum_.back()) + wv.back());
    }
    // The loop needed back() to be the running total, so the leading zero is added only now. From
    // here entry i covers the first i positions, which the r + 1 and l lookups rely on.
    prefixWeight_.insert(prefixWeight_.begin(), 0.0);
    prefixSum_.insert(prefixSum_.begin(), 0.0);
    root_ = build(ranks, w, wv, 0, static_cast<int>(distinct_.size()) - 1);
  }

  // Expects 0 <= l <= r < length and does not check it. Finds the crossing rank, applies the
  // midpoint rule, then gets the deviation from prefix totals on either side of the median instead
  // of visiting positions.
  RangeMedianAndDeviation median(std::int64_t l, std::int64_t r) const {
    const double total = prefixWeight_[r + 1] - prefixWeight_[l];
    if (total <= 0.0) return {};
    const std::int64_t q = quantile(*root_, l, r, total / 2.0);
    double m = distinct_[q];
    if (q >= 1) {
      const RankPrefixTotals before = prefix(*root_, l, r, q - 1);
      // The weight test detects a half-weight tie; the count test makes sure the range really has
      // a smaller element for kth to return.
      if (std::abs(before.weight - total / 2.0) <= 1e-12 && before.count > 0) {
        // The before.count-th smallest element is the largest one below rank q in this range,
        // which need not be rank q - 1. With distinct values 1, 2, 3 and a range holding only 1
        // and 3 at equal weight, the midpoint is (1 + 3) / 2 = 2.
        m = (double(distinct_[kth(*root_, l, r, before.count)]) + double(distinct_[q])) / 2.0;
      }
    }
    // a is the last rank with a value strictly below m and f, next, the last with a value not
    // above m; either is -1 if there is none. They coincide when m is a midpoint that is no value
    // of the sequence, and otherwise f = a + 1.
    const std::int64_t a = (std::lower_bound(distinct_.begin(), distinct_.end(), m,
                                             [](float e, double v) { return double(e) < v; }) - distinct_.begin()) - 1;
    const std::int64_t f = (std::upper_bound(distinct_.begin(), distinct_.end(), m,
                                             [](double v, float e) { return v < double(e); }) - distinct_.begin()) - 1;
    const RankPrefixTotals below = a >= 0 ? prefix(*root_, l, r, a) : RankPrefixTotals{};
    const RankPrefixTotals notAbove = f >= 0 ? prefix(*root_, l, r, f) : RankPrefixTotals{};
    const double weightAbove = f >= 0 ? total - notAbove.weight : total;
    const double sum = prefixSum_[r + 1] - prefixSum_[l];
    // Sums weight * m - weightedSum below the median and weightedSum - weight * m above it. For 1,
    // 2, 3 with unit weights, m = 2 gives (1 * 2 - 1) + (6 - 3) - 1 * 2 = 2, divided by 3.
    // Regrouping the terms could change the rounding, and the comparison with this result is
    // exact.
    return {m, (below.weight * m - below.weightedSum + (sum - notAbove.weightedSum) - weightAbove * m) / total};
  }

  RankPrefixTotals rankPrefix(std::int64_t l, std::int64_t r, std::int64_t c) const { return prefix(*root_, l, r, c); }

 private:
  // A node covers ranks lo to hi and holds the elements with those ranks in sequence order. Its
  // arrays are indexed by position within the node, with a leading zero; a leaf has lo == hi, no
  // children and empty left arrays.
  struct Node {
    int lo, hi;
    std::vector<std::uint32_t> leftCount;
    std::vector<double> leftWeight, weight, weightedSum;
    std::unique_ptr<Node> left, right;
  };

  static std::unique_ptr<Node> build(const std::vector<int>& ranks, const std::vector<double>& w,
                                     const std::vector<double>& wv, int lo, int hi) {
    auto node = std::make_unique<Node>();
    node->lo = lo;
    node->hi = hi;
    node->weight = {0.0};
    node->weightedSum = {0.0};
    for (std::size_t i = 0; i < ranks.size(); ++i) {
      node->weight.push_back(node->weight.back() + w[i]);
      node->weightedSum.push_back(node->weightedSum.back() + wv[i]);
    }
    if (lo == hi) return node;
    const int mid = lo + (hi - lo) / 2;
    std::vector<int> leftRanks, rightRanks;
    std::vector<double> leftW, rightW, leftWv, rightWv;
    node->leftCount = {0};
    node->leftWeight = {0.0};
    for (std::size_t i = 0; i < ranks.size(); ++i) {
      // Elements go to the children in the order they are met. The position mapping in the queries
      // depends on this: a contiguous range in a node must stay contiguous in both children.
      const bool goesLeft = ranks[i] <= mid;
      node->leftCount.push_back(node->leftCount.back() + (goesLeft ? 1 : 0));
      node->leftWeight.push_back(goesLeft ? node->leftWeight.back() + w[i] : node->leftWeight.back());
      (goesLeft ? leftRanks : rightRanks).push_back(ranks[i]);
      (goesLeft ? leftW : rightW).push_back(w[i]);
      (goesLeft ? leftWv : rightWv).push_back(wv[i]);
    }
    node->left = build(leftRanks, leftW, leftWv, lo, mid);
    node->right = build(rightRanks, rightW, rightWv, mid + 1, hi);
    return node;
  }

  // Totals over elements of the range with rank <= c. A leaf always satisfies one of the two early
  // returns, so the missing children of a leaf are never followed.
  static RankPrefixTotals prefix(const Node& node, std::int64_t l, std::int64_t r, std::int64_t c) {
    if (c < node.lo) return {};
    if (c >= node.hi) {
      // An empty range arrives as r = l - 1; both lookups then hit the same entry, giving zero
      // weight, zero sum and count 0.
      return {node.weight[r + 1] - node.weight[l], node.weightedSum[r + 1] - node.weightedSum[l],
              static_cast<std::uint32_t>(r + 1 - l)};
    }
    // cl and cr count the left-going elements before l and up to r. For ranks 0, 2, 1, 0 with mid
    // 1, leftCount is 0, 1, 1, 2, 3; range [1, 3] gives cl = 1 and cr = 3, hence [1, 2] on the
    // left and [0, 0] on the right.
    const std::int64_t cl = node.leftCount[l], cr = node.leftCount[r + 1];
    const RankPrefixTotals a = prefix(*node.left, cl, cr - 1, c);
    const RankPrefixTotals b = prefix(*node.right, l - cl, r - cr, c);
    return {a.weight + b.weight, a.weightedSum + b.weightedSum, a.count + b.count};
  }

  static std::int64_t quantile(const Node& node, std::int64_t l, std::int64_t r, double x) {
    if (node.lo == node.hi) return node.lo;
    const std::int64_t cl = node.leftCount[l], cr = node.leftCount[r + 1];
    const double leftWeight = node.leftWeight[r + 1] - node.leftWeight[l];
    // Strict, so x equal to the left weight goes right with remainder 0. This makes the result the
    // first rank whose cumulative weight exceeds x: two unit weights and x = 1 yield the second.
    if (x < leftWeight) return quantile(*node.left, cl, cr - 1, x);
    return quantile(*node.right, l - cl, r - cr, x - leftWeight);
  }

  // k is 1-based and must not exceed the length of the range; going right subtracts the elements
  // left behind, so k stays relative to the child.
  static std::int64_t kth(const Node& node, std::int64_t l, std::int64_t r, std::int64_t k) {
    if (node.lo == node.hi) return node.lo;
    const std::int64_t cl = node.leftCount[l], cr = node.leftCount[r + 1];
    if (cr - cl >= k) return kth(*node.left, cl, cr - 1, k);
    return kth(*node.right, l - cl, r - cr, k - (cr - cl));
  }

  std::vector<float> values_, distinct_;
  std::vector<double> prefixWeight_, prefixSum_;
  std::unique_ptr<Node> root_;
};

// Bit-for-bit agreement with the literal structure, on sequences whose sums round: values with
// full mantissas, a repeated non-dyadic weight (so half-weight ties still occur), fractional
// weights, and ranges whose values skip many distinct values of the sequence.
TEST(WaveletTreeMAE, AnswersAreBitIdenticalToTheLiteralRecursiveStructure) {
  std::mt19937 gen(17);
  std::uniform_real_distribution<float> fraction(0.0f, 1.0f);
  for (int trial = 0; trial < 8; ++trial) {
    const std::size_t n = 90;
    std::vector<float> levels(12 + 25 * trial);
    for (float& v : levels) v = (trial % 2 ? 1000.0f : 1.0f) * fraction(gen);
    std::uniform_int_distribution<std::size_t> level(0, levels.size() - 1);
    std::vector<float> values(n), weights(n);
    for (std::size_t i = 0; i < n; ++i) {
      values[i] = levels[level(gen)];
      const bool zero = i % 5 == 0;
      // Trials 0, 1, 4 and 5 use the repeated weight, the others a continuous one from 0.1 up.
      // Every fifth position weighs zero, so [0, 0] also exercises the zero-total answer.
      weights[i] = zero ? 0.0f : (trial % 4 < 2 ? 0.7316231f : 0.1f + fraction(gen));
    }
    const WaveletTreeMAE tree = makeTree(values, weights);
    const LiteralWaveletTree literal(values, weights);
    for (std::int64_t l = 0; l < static_cast<std::int64_t>(n); l += 2) {
      // The stride grows with the range: r - l runs 0, 1, 2, 3, 4, 6, 8, 11, so short ranges are
      // covered densely and long ones sampled.
      for (std::int64_t r = l; r < static_cast<std::int64_t>(n); r += 1 + (r - l) / 4) {
        const RangeMedianAndDeviation expected = literal.median(l, r);
        const RangeMedianAndDeviation actual = tree.rangeMedianAndDeviation(l, r);
        ASSERT_EQ(actual.median, expected.median) << "trial " << trial << " [" << l << ", " << r << "]";
        ASSERT_EQ(actual.deviation, expected.deviation) << "trial " << trial << " [" << l << ", " << r << "]";
        // Batched queries, an invalid range among them, give the same bits.
        const std::vector<PositionRange> ranges = {{l, r}, {0, l}, {r, l - 1}, {l, r}};
        // Results are matched to ranges by index, so the buffer is sized up front. The third range
        // ends before it starts, and must yield zero without shifting the fourth, which repeats
        // the first.
        std::vector<RangeMedianAndDeviation> batch(ranges.size());
        tree.rangeMediansAndDeviations(ranges, batch);
        ASSERT_EQ(batch[0].deviation, expected.deviation) << "trial " << trial << " [" << l << ", " << r << "]";
        ASSERT_EQ(batch[1].deviation, literal.median(0, l).deviation) << "trial " << trial << " [0, " << l << "]";
        ASSERT_EQ(batch[2].median, 0.0) << "trial " << trial;
        ASSERT_EQ(batch[3].median, expected.median) << "trial " << trial << " [" << l << ", " << r << "]";
        // Starts at -1, below all ranks, where the totals must be zero; the bound also admits c
        // equal to the number of distinct values, past the last rank.
        for (std::int64_t c = -1; c < static_cast<std::int64_t>(tree.distinctValues().size()) + 1; c += 3) {
          const RankPrefixTotals a = tree.rankPrefix(l, r, c), b = literal.rankPrefix(l, r, c);
          ASSERT_EQ(a.weight, b.weight) << "trial " << trial << " [" << l << ", " << r << "] c " << c;
          ASSERT_EQ(a.weightedSum, b.weightedSum) << "trial " << trial << " [" << l << ", " << r << "] c " << c;
          ASSERT_EQ(a.count, b.count) << "trial " << trial << " [" << l << ", " << r << "] c " << c;
        }
      }
    }
  }
}

// Nodes are built when a query first reaches them: the answers must not depend on which
// queries came first.
TEST(WaveletTreeMAE, AnswersDoNotDependOnTheOrderOfQueries) {
  std::mt19937 gen(29);
  std::uniform_real_distribution<float> fraction(0.0f, 1.0f);
  const std::size_t n = 300;
  std::vector<float> values(n), weights(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Truncating to an integer leaves about 200 levels for 300 positions, so values repeat.
    values[i] = static_cast<float>(static_cast<int>(200.0f * fraction(gen))) * 0.37f;
    weights[i] = i % 7 == 0 ? 0.0f : 0.1f + fraction(gen);
  }
  std::vector<PositionRange> ranges;
  for (int k = 0; k < 200; ++k) {
    const auto a = static_cast<std::int64_t>(fraction(gen) * n), b = static_cast<std::int64_t>(fraction(gen) * n);
    ranges.push_back({std::min(a, b), std::max(a, b)});
  }
  const WaveletTreeMAE forward = makeTree(values, weights);
  std::vector<RangeMedianAndDeviation> expected;
  for (const PositionRange& range : ranges) expected.push_back(forward.rangeMedianAndDeviation(range.first, range.last));
  // A fresh tree is needed: the first has already answered all the queries, so its nodes would no
  // longer depend on the reverse order.
  const WaveletTreeMAE backward = makeTree(values, weights);
  // Testing before decrementing lets the unsigned index reach 0 and stop without wrapping around.
  for (std::size_t k = ranges.size(); k-- > 0;) {
    const RangeMedianAndDeviation actual = backward.rangeMedianAndDeviation(ranges[k].first, ranges[k].last);
    ASSERT_EQ(actual.median, expected[k].median) << "query " << k;
    ASSERT_EQ(actual.deviation, expected[k].deviation) << "query " << k;
  }
}

TEST(WaveletTreeMAE, RankQueriesMatchBruteForce) {
  std::mt19937 gen(99);
  // Half-step weights keep the sums exact, which the strict comparisons on cumulative weight
  // further down depend on.
  const RandomSequence s = randomSequence(gen, 50, 11, true);
  const WaveletTreeMAE tree = makeTree(s.values, s.weights);
  const std::vector<float>& distinct = tree.distinctValues();
  // rankOf below does a binary search on this vector, so its ranks mean nothing unless the order
  // holds.
  ASSERT_TRUE(std::is_sorted(distinct.begin(), distinct.end()));
  auto rankOf = [&](float v) { return std::lower_bound(distinct.begin(), distinct.end(), v) - distinct.begin(); };

  for (std::int64_t l = 0; l < 50; l += 4) {
    for (std::int64_t r = l; r < 50; r += 3) {
      std::vector<std::int64_t> ranks;
      for (std::int64_t i = l; i <= r; ++i) ranks.push_back(rankOf(s.values[i]));
      std::vector<std::int64_t> sortedRanks(ranks);
      std::sort(sortedRanks.begin(), sortedRanks.end());
      for (std::int64_t k = 1; k <= r - l + 1; ++k) {
        ASSERT_EQ(tree.kthSmallestRank(l, r, k), sortedRanks[k - 1]) << "[" << l << ", " << r << "] k " << k;
      }
      // Both ends lie outside the valid ranks on purpose: -1 selects nothing and distinct.size()
      // selects the whole range.
      for (std::int64_t c = -1; c <= static_cast<std::int64_t>(distinct.size()); ++c) {
        double weight = 0.0, sum = 0.0;
        std::uint32_t count = 0;
        for (std::int64_t i = l; i <= r; ++i) {
          if (ranks[i - l] <= c) {
            weight += s.weights[i];
            sum += double(s.weights[i]) * double(s.values[i]);
            ++count;
          }
        }
        const RankPrefixTotals totals = tree.rankPrefix(l, r, c);
        ASSERT_NEAR(totals.weight, weight, 1e-9) << "[" << l << ", " << r << "] c " << c;
        ASSERT_NEAR(totals.weightedSum, sum, 1e-9) << "[" << l << ", " << r << "] c " << c;
        ASSERT_EQ(totals.count, count) << "[" << l << ", " << r << "] c " << c;

        // quantile at the cumulative weight of ranks <= c lands on the first rank above it
        // that carries weight (or on the last rank when nothing is above).
        const std::int64_t q = tree.quantileRank(l, r, weight);
        // When ranks <= c already hold the full weight, no later rank can exceed it, so the two
        // checks apply only if some weight remains above c.
        if (weight < tree.rangeWeight(l, r)) {
          ASSERT_GT(q, c);
          // Shows that q itself carries weight: a rank of weight zero just above c would leave the
          // prefix equal to weight, not greater.
          ASSERT_GT(tree.rankPrefix(l, r, q).weight, weight) << "[" << l << ", " << r << "] c " << c;
        }
      }
    }
  }
}

TEST(WaveletTreeMAE, LargeRandomSequenceMatchesBruteForceOnSampledRanges) {
  std::mt19937 gen(3);
  const std::size_t n = 3000;
  std::vector<float> values(n), weights(n);
  std::normal_distribution<float> valueDraw(0.0f, 10.0f);
  std::uniform_real_distribution<float> weightDraw(0.0f, 2.0f);
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = i % 5 == 0 ? 1.0f : valueDraw(gen);  // one heavily repeated value
    weights[i] = weightDraw(gen);
  }
  const WaveletTreeMAE tree = makeTree(values, weights);
  std::uniform_int_distribution<std::int64_t> position(0, n - 1);
  for (int q = 0; q < 300; ++q) {
    std::int64_t l = position(gen), r = position(gen);
    // The two positions are drawn independently, and an unswapped pair would be an invalid range
    // that answers zeros.
    if (l > r) std::swap(l, r);
    const RangeMedianAndDeviation expected = bruteMedian(values, weights, l, r);
    const RangeMedianAndDeviation actual = tree.rangeMedianAndDeviation(l, r);
    ASSERT_DOUBLE_EQ(actual.median, expected.median) << "[" << l << ", " << r << "]";
    ASSERT_NEAR(actual.deviation, expected.deviation, 1e-9 * (1.0 + expected.deviation)) << "[" << l << ", " << r << "]";
  }
}

}  // namespace
}  // namespace qvx
