// WeightedMAETree: hand-worked medians and deviations, errors, AVL balance, and agreement with a
// sort-based reference over seeded random insert/erase sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/random.hpp"
#include "criteria/weighted_mae_tree.hpp"
#include "support/expect_error.hpp"

namespace qvx {
namespace {

using testing::thrownMessage;

// Pins down what a weighted median tree must answer, in two ways: small trees with results worked
// out by hand, and long seeded sequences compared with a simpler model. In the fixed cases a batch
// or a few inserts load the tree and the queries are compared with literal numbers. In the random
// cases a list of live pairs feeds the same inserts and erases to the tree and to
// ReferenceMultiset, and the two are compared after each step. A pair is erased there with the
// value and weight it was inserted with, so that erase must succeed. Trees, generators and models
// are local to a test, so no state passes between tests.
WeightedMAETree treeOf(const std::vector<float>& values, const std::vector<float>& weights) {
  WeightedMAETree tree;
  tree.insert_batch(values, weights);
  return tree;
}

struct QueryCase {
  const char* name;
  std::vector<float> values;
  std::vector<float> weights;
  double median;
  // Weighted mean distance to the median, divided by the total weight. For values 1 and 10 with
  // weights 3 and 1 the median is 1, so the result is (3*0 + 1*9) / 4 = 9/4.
  double deviation;
};

TEST(WeightedMAETree, AnswersHandWorkedMediansAndDeviations) {
  const QueryCase cases[] = {
      {"three unit weights", {1, 2, 3}, {1, 1, 1}, 2.0, 2.0 / 3.0},
      {"half weight falls between keys", {1, 2}, {1, 1}, 1.5, 0.5},
      {"four unit weights, inserted unsorted", {4, 1, 3, 2}, {1, 1, 1, 1}, 2.5, 1.0},
      {"heavy low value", {1, 10}, {3, 1}, 1.0, 9.0 / 4.0},
      {"duplicates merge", {2, 7, 2, 7, 7}, {1, 1, 1, 1, 1}, 7.0, 2.0},
      {"single value", {-3.5f}, {0.25f}, -3.5, 0.0},
      {"ignored weight does not create a neighbour", {1, 1.5f, 3}, {1, 1e-16f, 1}, 2.0, 1.0},
      {"zero weight ignored", {1, 2, 100}, {1, 1, 0}, 1.5, 0.5},
  };
  for (const auto& c : cases) {
    const WeightedMAETree tree = treeOf(c.values, c.weights);
    const MedianAndDeviation result = tree.medianAndDeviation();
    EXPECT_DOUBLE_EQ(result.median, c.median) << c.name;
    EXPECT_DOUBLE_EQ(result.deviation, c.deviation) << c.name;
    // The deviation can be asked for alone or together with the median, and both routes must give
    // the same number.
    EXPECT_DOUBLE_EQ(tree.meanAbsoluteDeviation(), c.deviation) << c.name;
    EXPECT_NO_THROW(tree.checkInvariants()) << c.name;
  }
}

TEST(WeightedMAETree, EmptyTreeAnswersZero) {
  WeightedMAETree tree;
  EXPECT_EQ(tree.medianAndDeviation().median, 0.0);
  EXPECT_EQ(tree.medianAndDeviation().deviation, 0.0);
  // A tree that was filled and emptied again must answer like a fresh one, with totals of exactly
  // 0, hence EXPECT_EQ rather than a tolerance.
  tree.insert(4.0, 2.0);
  tree.erase(4.0, 2.0);
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(tree.totalWeight(), 0.0);
  EXPECT_EQ(tree.medianAndDeviation().median, 0.0);
  EXPECT_EQ(tree.medianAndDeviation().deviation, 0.0);
}

TEST(WeightedMAETree, EqualValuesShareOneNodeUntilTheirWeightIsGone) {
  WeightedMAETree tree;
  tree.insert(5.0, 0.5);
  tree.insert(5.0, 0.25);
  EXPECT_EQ(tree.distinctValues(), 1u);
  EXPECT_DOUBLE_EQ(tree.totalWeight(), 0.75);
  tree.erase(5.0, 0.5);
  EXPECT_EQ(tree.distinctValues(), 1u);
  EXPECT_DOUBLE_EQ(tree.totalWeight(), 0.25);
  // The weighted sum must shrink along with the weight: 0.25 left at value 5 gives 1.25.
  EXPECT_DOUBLE_EQ(tree.totalWeightedSum(), 1.25);
  tree.erase(5.0, 0.25);
  EXPECT_TRUE(tree.empty());
}

TEST(WeightedMAETree, RoundingResidueOfARemovedWeightRemovesTheNode) {
  WeightedMAETree tree;
  tree.insert(3.0, 0.3);
  tree.insert(8.0, 1.0);
  tree.erase(3.0, 0.1);
  tree.erase(3.0, 0.2);  // 0.3 - 0.1 - 0.2 is about -2.8e-17: gone, not an underflow
  EXPECT_EQ(tree.distinctValues(), 1u);
  EXPECT_EQ(tree.medianAndDeviation().median, 8.0);
  EXPECT_NO_THROW(tree.checkInvariants());

  // A small total left by rounding, negative or positive, is clamped to 0, and an empty tree
  // answers (0, 0).
  WeightedMAETree negativeResidue;
  // The same subtraction as above, but with no other key in the tree, so the total is down to
  // rounding noise as well as the node.
  negativeResidue.insert(5.0, 0.3);
  negativeResidue.erase(5.0, 0.1);
  negativeResidue.erase(5.0, 0.2);
  EXPECT_TRUE(negativeResidue.empty());
  EXPECT_EQ(negativeResidue.totalWeight(), 0.0);
  EXPECT_EQ(negativeResidue.totalWeightedSum(), 0.0);

  // In doubles 0.1 + 0.2 is slightly more than 0.3, so about 5.6e-17 remains after the erase. That
  // is positive, yet it must count as gone.
  WeightedMAETree positiveResidue;
  positiveResidue.insert(5.0, 0.1);
  positiveResidue.insert(5.0, 0.2);
  positiveResidue.erase(5.0, 0.3);
  EXPECT_TRUE(positiveResidue.empty());
  EXPECT_EQ(positiveResidue.totalWeight(), 0.0);
  EXPECT_EQ(positiveResidue.medianAndDeviation().median, 0.0);
  EXPECT_EQ(positiveResidue.medianAndDeviation().deviation, 0.0);
}

TEST(WeightedMAETree, BatchesIgnoreWeightsAtMostOneEMinusFifteen) {
  WeightedMAETree tree;
  const std::vector<float> values{1, 2, 3};
  tree.insert_batch(values, std::vector<float>{1, 1e-16f, 1});
  EXPECT_EQ(tree.distinctValues(), 2u);
  EXPECT_DOUBLE_EQ(tree.totalWeight(), 2.0);
  // Value 9 was never inserted, but a weight this small is not looked up at all.
  EXPECT_NO_THROW(tree.remove_batch(std::vector<float>{9, 1}, std::vector<float>{1e-16f, 1}));
  // Value 1 is gone and value 2 was skipped on insertion, which leaves 3 alone and makes it the
  // median.
  EXPECT_EQ(tree.distinctValues(), 1u);
  EXPECT_DOUBLE_EQ(tree.medianAndDeviation().median, 3.0);
}

TEST(WeightedMAETree, RejectsBadArgumentsWithExactMessages) {
  struct ErrorCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; the
    // tree to act on is passed in.
    void (*operation)(WeightedMAETree&);
    const char* message;
    // Chooses the expected exception type: invalid_argument for arguments that are wrong in
    // themselves, runtime_error for an erase that the tree's contents cannot satisfy. Neither type
    // derives from the other, so a mix-up fails the test.
    bool invalidArgument;
  };
  const ErrorCase cases[] = {
      {"negative insert", [](WeightedMAETree& t) { t.insert(1.0, -0.5); }, "WeightedMAETree::insert: negative weight",
       true},
      {"negative erase", [](WeightedMAETree& t) { t.erase(1.0, -0.5); }, "WeightedMAETree::erase: negative weight",
       true},
      {"insert batch sizes",
       [](WeightedMAETree& t) { t.insert_batch(std::vector<float>{1, 2}, std::vector<float>{1}); },
       "WeightedMAETree::insert_batch: ys/ws size mismatch", true},
      {"remove batch sizes",
       [](WeightedMAETree& t) { t.remove_batch(std::vector<float>{1}, std::vector<float>{1, 1}); },
       "WeightedMAETree::remove_batch: ys/ws size mismatch", true},
      {"missing key", [](WeightedMAETree& t) { t.erase(2.5, 1.0); }, "WeightedMAETree::erase: key not found", false},
      {"more weight than present", [](WeightedMAETree& t) { t.erase(2.0, 1.5); },
       "WeightedMAETree::erase: weight underflow", false},
  };
  for (const auto& c : cases) {
    // A fresh tree for each case, so that a failure which did alter the tree could not spoil the
    // cases after it.
    WeightedMAETree tree = treeOf({1, 2, 3}, {1, 1, 1});
    if (c.invalidArgument) {
      EXPECT_THROW(c.operation(tree), std::invalid_argument) << c.name;
    } else {
      EXPECT_THROW(c.operation(tree), std::runtime_error) << c.name;
    }
    // Runs the operation a second time to read the message, so the state checks below cover two
    // failed calls in a row.
    EXPECT_EQ(thrownMessage([&] { c.operation(tree); }), c.message) << c.name;
    // None of these failures changes the tree.
    EXPECT_EQ(tree.distinctValues(), 3u) << c.name;
    EXPECT_DOUBLE_EQ(tree.totalWeight(), 3.0) << c.name;
    EXPECT_DOUBLE_EQ(tree.medianAndDeviation().deviation, 2.0 / 3.0) << c.name;
    EXPECT_NO_THROW(tree.checkInvariants()) << c.name;
  }
}

TEST(WeightedMAETree, FailingPairStopsABatchWithEarlierPairsApplied) {
  WeightedMAETree tree;
  // The pairs are applied in order: 1 goes in, the negative weight at 2 throws, and 3 is not
  // reached. There is no rollback.
  EXPECT_THROW(tree.insert_batch(std::vector<float>{1, 2, 3}, std::vector<float>{1, -1, 1}), std::invalid_argument);
  EXPECT_EQ(tree.distinctValues(), 1u);
  EXPECT_DOUBLE_EQ(tree.totalWeight(), 1.0);

  tree.insert_batch(std::vector<float>{2, 3}, std::vector<float>{1, 1});
  // Value 1 is removed before the missing 7 throws, and 3 is not reached. Values 2 and 3 remain,
  // with median 2.5.
  EXPECT_THROW(tree.remove_batch(std::vector<float>{1, 7, 3}, std::vector<float>{1, 1, 1}), std::runtime_error);
  EXPECT_EQ(tree.distinctValues(), 2u);
  EXPECT_DOUBLE_EQ(tree.totalWeight(), 2.0);
  EXPECT_DOUBLE_EQ(tree.medianAndDeviation().median, 2.5);
}

TEST(WeightedMAETree, StaysBalancedUnderSortedInsertsAndRemovals) {
  WeightedMAETree tree;
  constexpr int n = 4096;
  // Increasing keys are the worst case for an unbalanced tree, which would become a chain of
  // height 4096.
  for (int i = 0; i < n; ++i) tree.insert(i, 1.0);
  ASSERT_NO_THROW(tree.checkInvariants());
  EXPECT_EQ(tree.distinctValues(), static_cast<std::size_t>(n));
  // Twelve full levels hold 2^12 - 1 = 4095 keys, so one key more needs a thirteenth level.
  EXPECT_LE(tree.height(), 13);  // a perfectly balanced tree of 4096 keys has height 13
  // With 4096 unit weights, half the weight falls between keys 2047 and 2048, so the median is
  // 2047.5.
  EXPECT_DOUBLE_EQ(tree.medianAndDeviation().median, (n / 2 - 1 + n / 2) / 2.0);

  for (int i = n - 1; i >= 0; --i) tree.insert(i + 0.5, 1.0);  // decreasing keys
  ASSERT_NO_THROW(tree.checkInvariants());
  for (int i = 0; i < n; i += 2) tree.erase(i, 1.0);  // removals from the low end, nodes with two children
  ASSERT_NO_THROW(tree.checkInvariants());
  Rng rng(3);
  for (int i = 0; i < 2000; ++i) {
    // Each i + 0.5 key is already present with weight 1, so the pair of calls below raises its
    // weight to 2 and brings it back to 1 without adding or removing a node.
    const double key = static_cast<double>(uniformBelow(rng, n)) + 0.5;
    tree.insert(key, 1.0);
    tree.erase(key, 1.0);
  }
  ASSERT_NO_THROW(tree.checkInvariants());
  // 4096 whole keys plus 4096 half keys, less the 2048 even ones, leaves 6144.
  EXPECT_EQ(tree.distinctValues(), static_cast<std::size_t>(n + n / 2));
}

TEST(WeightedMAETree, MovesIntoAndWithinAVector) {
  std::vector<WeightedMAETree> trees;
  for (int i = 0; i < 20; ++i) {
    // No capacity is reserved, so the vector reallocates as it grows and the earlier trees,
    // already filled, have to survive being relocated.
    trees.emplace_back();
    trees.back().insert_batch(std::vector<float>{1, 2, 3}, std::vector<float>{1, 1, static_cast<float>(i + 1)});
  }
  EXPECT_DOUBLE_EQ(trees[0].medianAndDeviation().median, 2.0);
  // Weights 1, 1 and 20 total 22; value 3 alone outweighs the half, 11. Erasing its 20 leaves 1
  // and 2, hence 1.5 below.
  EXPECT_DOUBLE_EQ(trees[19].medianAndDeviation().median, 3.0);
  trees[19].erase(3.0, 20.0);
  EXPECT_DOUBLE_EQ(trees[19].medianAndDeviation().median, 1.5);
}

TEST(WeightedMAETree, NanValueGetsItsOwnNodeAndCanBeErased) {
  WeightedMAETree tree = treeOf({1, 2}, {1, 1});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN is neither less than, greater than nor equal to a number or itself, so plain comparisons
  // cannot place it or find it again. The erase below must still reach its node.
  tree.insert(nan, 1.0);
  EXPECT_EQ(tree.distinctValues(), 3u);
  EXPECT_TRUE(std::isnan(tree.meanAbsoluteDeviation()));
  for (int i = 0; i < 10; ++i) tree.insert(10 + i, 1.0);  // rotations move the NaN node around
  for (int i = 0; i < 10; ++i) tree.erase(10 + i, 1.0);
  EXPECT_NO_THROW(tree.erase(nan, 1.0));
  ASSERT_NO_THROW(tree.checkInvariants());
  EXPECT_EQ(tree.distinctValues(), 2u);
  EXPECT_DOUBLE_EQ(tree.medianAndDeviation().median, 1.5);
}

// Reference: distinct values with their weights, updated with the same arithmetic as the tree's
// nodes, and summarised by sorting and scanning. Rounding is tolerated as the tree does: up to
// 1e-9 of the largest total held (at least 1e-15).
class ReferenceMultiset {
 public:
  void insert(double value, double weight) {
    if (weight <= 1e-15) return;
    weights_[value] += weight;
    total_ += weight;
    peak_ = std::max(peak_, total_);
  }
  // NotFound and Underflow stand for the two runtime errors of the tree's erase. The random tests
  // expect Done throughout.
  enum class EraseOutcome { Done, NotFound, Underflow };
  EraseOutcome erase(double value, double weight) {
    if (weight <= 1e-15) return EraseOutcome::Done;
    // Scales with the peak rather than the current total, because rounding errors made while the
    // totals were large stay behind after most of the weight has been removed.
    const double tolerance = std::max(1e-15, 1e-9 * peak_);
    auto it = weights_.find(value);
    if (it == weights_.end()) {
      // A missing key is accepted when the weight is within the tolerance: its node may already
      // have been dropped as residue. The weight is still taken off the total below.
      if (weight > tolerance) return EraseOutcome::NotFound;
    } else {
      const double remaining = it->second - weight;
      if (remaining < -tolerance) return EraseOutcome::Underflow;
      // Also covers a slightly negative remainder that passed the check above, so a node is kept
      // only with a weight above 1e-15.
      if (remaining <= 1e-15) {
        weights_.erase(it);
      } else {
        it->second = remaining;
      }
    }
    total_ -= weight;
    if (weights_.empty() || std::abs(total_) <= tolerance) total_ = 0.0;
    return EraseOutcome::Done;
  }
  std::size_t size() const { return weights_.size(); }
  MedianAndDeviation summary() const {
    // Summed afresh from the stored weights instead of using total_, which carries the rounding of
    // past updates and here serves only the peak and the tolerance.
    double total = 0.0;
    for (const auto& [value, weight] : weights_) total += weight;
    if (weights_.empty() || total <= 0.0) return {};
    const double half = total / 2.0;
    double before = 0.0;
    double median = 0.0;
    double previous = 0.0;
    bool havePrevious = false;
    for (const auto& [value, weight] : weights_) {
      // The strict comparison makes a tie move on to the next key. For values 1 and 2 with unit
      // weights half is 1: key 1 reaches 1, which is not more, so key 2 stops the scan with before
      // equal to half, and the median is (1 + 2) / 2 = 1.5.
      if (before + weight > half) {
        median = (havePrevious && std::abs(before - half) <= 1e-12) ? (previous + value) / 2.0 : value;
        break;
      }
      before += weight;
      previous = value;
      havePrevious = true;
    }
    double deviation = 0.0;
    for (const auto& [value, weight] : weights_) deviation += weight * std::abs(value - median);
    return {median, deviation / total};
  }

 private:
  // The map's key order does the sorting that summary() relies on. It needs comparable keys, so
  // NaN must not be inserted here.
  std::map<double, double> weights_;
  double total_ = 0.0;
  double peak_ = 0.0;
};

TEST(WeightedMAETree, MatchesSortedReferenceOverRandomInsertsAndErases) {
  // Float weights and values keep every weight sum exact, so medians must agree exactly, ties
  // included (odd seeds draw only dyadic weights, which makes half-weight ties frequent);
  // deviations are compared up to rounding of the weighted sums. Few distinct values exercise the
  // merging of equal keys; the last two runs grow to hundreds of distinct keys, deep enough for
  // removals to need every kind of rotation. The invariants are checked after every step.
  const float fixedWeights[] = {1.0f, 0.5f, 2.0f, 0.25f, 0.0f, 1e-16f};
  struct Run {
    std::uint64_t seed, distinct, insertPercent;
    int steps;
  };
  const Run runs[] = {{1, 8, 55, 1500},  {2, 13, 55, 1500},   {3, 18, 55, 1500},  {4, 23, 55, 1500},
                      {5, 28, 55, 1500}, {6, 2000, 70, 3000}, {7, 2000, 60, 3000}};
  for (const auto& [seed, distinct, insertPercent, steps] : runs) {
    Rng rng(seed);
    WeightedMAETree tree;
    ReferenceMultiset reference;
    struct Pair {
      float value;
      float weight;
    };
    // Pairs with an ignored weight are listed too, so erasing them later checks that such an erase
    // changes nothing and does not throw.
    std::vector<Pair> live;
    for (int step = 0; step < steps; ++step) {
      const bool doInsert = live.empty() || uniformBelow(rng, 100) < insertPercent;
      if (doInsert) {
        const float value = static_cast<float>(uniformBelow(rng, distinct)) * 0.5f - 2.0f;
        // Draws 0 to 5 pick a fixed weight. Draws 6 to 9, possible for even seeds only, pick a
        // multiple of 1/97 instead, from 1/97 up to 1000/97.
        const std::uint64_t kind = uniformBelow(rng, seed % 2 ? 6 : 10);
        const float weight = kind < 6 ? fixedWeights[kind] : static_cast<float>(uniformBelow(rng, 1000) + 1) / 97.0f;
        tree.insert(value, weight);
        reference.insert(value, weight);
        live.push_back({value, weight});
      } else {
        const std::size_t at = uniformBelow(rng, live.size());
        const Pair pair = live[at];
        // Fills the gap with the last pair and shortens the list, which avoids shifting the rest.
        // Order does not matter because the index is drawn at random.
        live[at] = live.back();
        live.pop_back();
        tree.erase(pair.value, pair.weight);
        ASSERT_EQ(reference.erase(pair.value, pair.weight), ReferenceMultiset::EraseOutcome::Done);
      }
      const MedianAndDeviation got = tree.medianAndDeviation();
      const MedianAndDeviation want = reference.summary();
      ASSERT_EQ(got.median, want.median) << "seed " << seed << " step " << step;
      // The bound is absolute near 0 and grows with the deviation, which can reach the hundreds
      // when 2000 distinct values are in use.
      ASSERT_NEAR(got.deviation, want.deviation, 1e-9 * (1.0 + std::abs(want.deviation)))
          << "seed " << seed << " step " << step;
      ASSERT_EQ(tree.distinctValues(), reference.size()) << "seed " << seed << " step " << step;
      ASSERT_NO_THROW(tree.checkInvariants()) << "seed " << seed << " step " << step;
    }
    if (distinct > 1000) {
      // Guards the test itself: if the large runs ended with few keys, the deep removals would go
      // untested. Seed 7 nets about 0.2 * 3000 = 600 live pairs, a third of them with ignored
      // weights, so about 400 count.
      EXPECT_GE(tree.distinctValues(), 300u) << "seed " << seed;
    }
  }
}

TEST(WeightedMAETree, DeviationMatchesReferenceWithTinyAndIrregularWeights) {
  // Weights near the ignore threshold and irregular doubles: node sums round, so a node may keep
  // a residue or run short of weight, which the tree absorbs: removing what was inserted never
  // fails. Only the deviation (continuous where the median jumps) is compared.
  Rng rng(11);
  WeightedMAETree tree;
  ReferenceMultiset reference;
  std::vector<std::pair<double, double>> live;
  for (int step = 0; step < 1000; ++step) {
    if (live.empty() || uniformBelow(rng, 100) < 60) {
      const double value = static_cast<double>(uniformBelow(rng, 40)) / 3.0;
      const std::uint64_t kind = uniformBelow(rng, 4);
      // 1e-14 lies just above the ignore threshold of 1e-15 and 5e-16 just below it. Otherwise a
      // 53-bit integer times 2^-53 falls in [0, 1), and 3.0 stretches that to below 3.
      const double weight = kind == 0 ? 1e-14 : kind == 1 ? 5e-16 : static_cast<double>(rng() >> 11) * 0x1p-53 * 3.0;
      tree.insert(value, weight);
      reference.insert(value, weight);
      live.emplace_back(value, weight);
    } else {
      const std::size_t at = uniformBelow(rng, live.size());
      const auto [value, weight] = live[at];
      live[at] = live.back();
      live.pop_back();
      ASSERT_EQ(reference.erase(value, weight), ReferenceMultiset::EraseOutcome::Done) << "step " << step;
      ASSERT_NO_THROW(tree.erase(value, weight)) << "step " << step;
    }
    // Rounding may settle a tie differently in the two, moving the median but not the deviation:
    // for 1 and 2 with unit weights, medians 1 and 1.5 both give 0.5.
    ASSERT_NEAR(tree.meanAbsoluteDeviation(), reference.summary().deviation, 1e-9) << "step " << step;
  }
  ASSERT_NO_THROW(tree.checkInvariants());
}

}  // namespace
}  // namespace qvx
