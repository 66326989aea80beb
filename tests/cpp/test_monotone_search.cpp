// The constrained branch search against a brute force over every map on seeded random bins, and
// the bounds a constrained split passes to its children.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "branching/monotone_search.hpp"
#include "tree/monotone_bounds.hpp"

namespace qvx {
namespace {

// Feeds hand-made bin sums to searchMonotoneAssignment and compares its answer with an exhaustive
// enumeration, then checks the value intervals that MonotoneBounds hands to child nodes. In the
// first test SumsDiscretizer is the shared source: the search and bruteForce read the same bin
// statistics, input and rule, so they can differ only in how they search. In the second test nodes
// carry little more than ids and features, and bounds must be passed down from the root first,
// because a node's interval is cut from its parent's.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Per-bin regression sums written by hand; the last bin plays the missing-value bin.
class SumsDiscretizer final : public RegressionDiscretizer {
 public:
  // Fills the inherited leaf fields directly instead of training. The sample lists stay empty, so
  // the counts come from the argument and not from list sizes. The last bin is left out of
  // numLeaves_: five bins give 4.
  SumsDiscretizer(const std::vector<std::uint32_t>& counts, const std::vector<double>& weights,
                  const std::vector<double>& sums, const std::vector<double>& squares) {
    const std::size_t numBins = counts.size();
    leafSamples_.assign(numBins, {});
    leafSampleCounts_ = counts;
    leafWeights_ = weights;
    leafStats_.resize(numBins);
    // One regression output per bin, laid out as {weighted sum, weighted sum of squares};
    // bruteForce reads slots 0 and 1 in that order.
    for (std::size_t b = 0; b < numBins; ++b) leafStats_[b] = {OutputStats{sums[b], squares[b]}};
    markTrained();
    numLeaves_ = static_cast<std::uint32_t>(numBins - 1);
  }
  void train(const FloatMatrix&, const IndexColumn&, const FloatMatrix&, std::uint32_t, double, std::uint32_t,
             std::uint32_t, const WeightRow&) override {}
  void binSamples(const FloatMatrix& X, arma::Row<std::uint32_t>& out) const override { out.zeros(X.n_cols); }
  std::uint32_t binForValues(std::span<const float>) const override { return 0; }
  PlainRecord describe() const override { return {}; }
};

// The value k = 0 means that no map qualified, which the test compares with result.found. The
// score includes the partition penalty, the objective does not.
struct BruteBest {
  double score = kInf;
  double objective = kInf;
  std::uint32_t k = 0;
};

// Every map of the bins into k children, kept when the ordered bins' children ascend through every
// child, each child holds minLeaf samples and the children's answers (means clipped into the bounds)
// are ordered; scored by the squared error about those answers.
BruteBest bruteForce(const SumsDiscretizer& d, const MonotoneSearchInput& input, const MonotoneSplitRule& rule) {
  const auto numBins = static_cast<std::uint32_t>(d.leafWeights().size());
  BruteBest best;
  // Each child must own at least one ordered bin, so k cannot exceed orderedBins however large
  // maxPartitions is.
  for (std::uint32_t k = 2; k <= std::min(input.maxPartitions, rule.orderedBins); ++k) {
    double bestObjective = kInf;
    std::vector<std::uint32_t> map(numBins, 0);
    std::uint64_t total = 1;
    for (std::uint32_t b = 0; b < numBins; ++b) total *= k;
    for (std::uint64_t code = 0; code < total; ++code) {
      std::uint64_t rest = code;
      // Reads code as a number in base k with bin 0 as the lowest digit. For k = 2 and three bins,
      // code 5 gives the map {1, 0, 1}.
      for (std::uint32_t b = 0; b < numBins; ++b, rest /= k) map[b] = static_cast<std::uint32_t>(rest % k);
      // Starting at child 0, ending at child k - 1 and rising by at most one per bin forces every
      // child to appear: for k = 3, {0, 1, 1, 2} passes and {0, 2, 2, 2} fails. The missing-value
      // bin lies past orderedBins and may join any child.
      bool ordered = map[0] == 0 && map[rule.orderedBins - 1] == k - 1;
      for (std::uint32_t b = 1; b < rule.orderedBins; ++b) {
        ordered = ordered && map[b] >= map[b - 1] && map[b] - map[b - 1] <= 1;
      }
      if (!ordered) continue;
      std::vector<double> w(k, 0.0), s(k, 0.0), q(k, 0.0);
      std::vector<std::uint32_t> n(k, 0);
      for (std::uint32_t b = 0; b < numBins; ++b) {
        w[map[b]] += d.leafWeights()[b];
        s[map[b]] += d.leafStats()[b][0][0];
        q[map[b]] += d.leafStats()[b][0][1];
        n[map[b]] += d.leafSampleCounts()[b];
      }
      // A child answers its mean clipped into the bounds; its squared error is taken about that answer.
      bool allowed = true;
      double impurity = 0.0, weight = 0.0, previous = 0.0;
      for (std::uint32_t p = 0; p < k; ++p) {
        const double answer = std::clamp(s[p] / w[p], rule.bounds.lower, rule.bounds.upper);
        allowed = allowed && n[p] >= input.limits.minLeafSize;
        allowed = allowed && (p == 0 || rule.direction * (answer - previous) >= 0.0);
        // Expands the sum of w * (y - answer)^2, which stays right when the answer is not the
        // mean. Values 2 and 4 give w = 2, s = 6, q = 20: about the mean 3 the error is 2, about a
        // clipped 2.5 it is 2.5.
        impurity += q[p] - 2.0 * answer * s[p] + answer * answer * w[p];
        weight += w[p];
        previous = answer;
      }
      if (allowed) bestObjective = std::min(bestObjective, impurity / weight);
    }
    if (!(bestObjective < kInf)) continue;
    // The gain floor is tested without the partition penalty, which only ranks the values of k
    // against each other below.
    if (input.parentImpurity - bestObjective < input.limits.minGainSplit - input.eps) continue;
    const double score = bestObjective + (k - 1) * input.limits.partitionPenalty;
    // Because k ascends and an improvement must exceed eps, a tie goes to the smaller number of
    // children.
    if (score < best.score - input.eps) best = {score, bestObjective, k};
  }
  return best;
}

TEST(MonotoneSearch, MatchesBruteForceOverEveryMapOnRandomBins) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (int trial = 0; trial < 300; ++trial) {
    const std::uint32_t ordered = 2 + trial % 5;  // 2..6 ordered bins and a missing-value bin
    std::vector<std::uint32_t> counts(ordered + 1);
    std::vector<double> weights(ordered + 1), sums(ordered + 1), squares(ordered + 1);
    for (std::uint32_t b = 0; b <= ordered; ++b) {
      counts[b] = 1 + static_cast<std::uint32_t>(uniform(rng) * 6);
      // Weights differ from counts by a factor between 0.5 and 1.5, so the leaf size limit, which
      // is about counts, gives other results if weights are used for it.
      weights[b] = counts[b] * (0.5 + uniform(rng));
      const double mean = 3.0 * uniform(rng) + (trial % 2 == 0 ? b : 0.0);  // sometimes ordered, sometimes not
      sums[b] = weights[b] * mean;
      // Adds a spread between 0 and 1 to the squared mean, which keeps each bin's variance from
      // going negative.
      squares[b] = weights[b] * (mean * mean + uniform(rng));
    }
    const SumsDiscretizer discretizer(counts, weights, sums, squares);
    MonotoneSearchInput input{Criterion::SquaredError, 0.0, 2 + static_cast<std::uint32_t>(trial % 3)};
    input.limits.minLeafSize = 1 + trial % 4;
    input.limits.partitionPenalty = trial % 5 == 0 ? 0.05 : 0.0;
    input.eps = 1e-12;
    double totalW = 0, totalS = 0, totalQ = 0;
    for (std::uint32_t b = 0; b <= ordered; ++b) totalW += weights[b], totalS += sums[b], totalQ += squares[b];
    input.parentImpurity = (totalQ - totalS * totalS / totalW) / totalW;
    // Every third trial asks for falling answers. Where such a trial is also even, as in 0 or 6,
    // the bin means tend to rise against the requested direction.
    MonotoneSplitRule rule{trial % 3 == 0 ? -1 : 1, {}, ordered};
    if (trial % 4 == 1) rule.bounds = {totalS / totalW - 0.8, totalS / totalW + 0.8};

    ShapeBranchAssignmentSearchResult result;
    searchMonotoneAssignment(result, discretizer, input, rule);
    const BruteBest expected = bruteForce(discretizer, input, rule);
    const std::string where = "trial " + std::to_string(trial);
    ASSERT_EQ(result.found, expected.k != 0) << where;
    if (!result.found) continue;
    EXPECT_EQ(result.numPartitions, expected.k) << where;
    // Only the objective is compared, not the map, because different maps may reach the same
    // error. The tolerance absorbs sums added in another order.
    EXPECT_NEAR(input.parentImpurity - result.gain, expected.objective, 1e-9) << where;
    for (std::uint32_t b = 1; b < ordered; ++b) {
      EXPECT_GE(result.binToPartition[b], result.binToPartition[b - 1]) << where;
    }
    for (std::uint32_t p = 1; p < result.numPartitions; ++p) {
      const auto answer = [&](std::uint32_t q) {
        return std::clamp(partitionValue(Criterion::SquaredError, result, q), rule.bounds.lower, rule.bounds.upper);
      };
      EXPECT_GE(rule.direction * (answer(p) - answer(p - 1)), 0.0) << where;
    }
  }
}

// A split node on `feature` with children of ids first, first + 1, ...
ShapeFunctionNode splitNode(std::uint32_t id, std::uint32_t feature) {
  ShapeFunctionNode node;
  node.id = id;
  node.feature = feature;
  node.features = {feature};
  return node;
}

std::vector<ShapeFunctionNode> childrenFrom(std::uint32_t first, std::size_t count) {
  std::vector<ShapeFunctionNode> children(count);
  for (std::size_t i = 0; i < count; ++i) children[i].id = first + static_cast<std::uint32_t>(i);
  return children;
}

TEST(MonotoneBounds, ConstrainedSplitsMeetAtMidpointsAndFreeSplitsPassTheirOwn) {
  // Feature 0 constrained in `direction`, feature 1 free. The root (node 0) splits on feature 0 into
  // nodes 1..3, leaving the middle one [-2.5, 12.5]; node 2 then splits on `feature` into 4, 5, ...
  struct Case {
    int direction;
    std::uint32_t feature;
    std::vector<double> values;          // of nodes 4, 5, ...
    std::vector<ValueBounds> expected;   // their bounds
  };
  // The outer limits come from node 2 and the inner ones are midpoints of neighbouring values: 1,
  // 3, 4 meet at 2.0 and 3.5. With feature 1 the values 4, 1 fall, yet both children keep the
  // whole interval.
  const Case cases[] = {
      {1, 0, {1.0, 3.0, 4.0}, {{-2.5, 2.0}, {2.0, 3.5}, {3.5, 12.5}}},
      {-1, 0, {4.0, 3.0, 1.0}, {{3.5, 12.5}, {2.0, 3.5}, {-2.5, 2.0}}},
      {1, 1, {4.0, 1.0}, {{-2.5, 12.5}, {-2.5, 12.5}}},
  };
  for (const Case& c : cases) {
    MonotoneBounds bounds({static_cast<std::int8_t>(c.direction), 0});
    ASSERT_TRUE(bounds.active());
    EXPECT_EQ(bounds.of(0).lower, -kInf);
    EXPECT_EQ(bounds.of(0).upper, kInf);
    // The midpoints of -10, 5, 20 are -2.5 and 12.5. A falling direction reads the array
    // backwards, so node 2 keeps the value 5 and the same interval in both directions.
    const double top[] = {-10.0, 5.0, 20.0};
    bounds.passToChildren(splitNode(0, 0), childrenFrom(1, 3),
                          [&](std::uint32_t id) { return c.direction > 0 ? top[id - 1] : top[3 - id]; });
    ASSERT_EQ(bounds.of(2).lower, -2.5);
    ASSERT_EQ(bounds.of(2).upper, 12.5);
    bounds.passToChildren(splitNode(2, c.feature), childrenFrom(4, c.values.size()),
                          [&](std::uint32_t id) { return c.values[id - 4]; });
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      const ValueBounds got = bounds.of(4 + static_cast<std::uint32_t>(i));
      EXPECT_EQ(got.lower, c.expected[i].lower) << "direction " << c.direction << " child " << i;
      EXPECT_EQ(got.upper, c.expected[i].upper) << "direction " << c.direction << " child " << i;
    }
  }
  EXPECT_FALSE(MonotoneBounds({0, 0}).active());
}

}  // namespace
}  // namespace qvx
