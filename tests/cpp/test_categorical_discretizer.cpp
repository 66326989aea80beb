// Categorical discretizers and their splitters: the chain of one-category bins, the rest and
// missing-category bins, limits, tie rules, routing and every error message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "criteria/impurity.hpp"
#include "criteria/weighted_mae_summary.hpp"
#include "discretizers/categorical_discretizer.hpp"
#include "support/expect_error.hpp"
#include "support/inner_limits.hpp"

namespace qvx {
namespace {

using Bins = std::vector<std::vector<std::uint32_t>>;

// X with `rows` rows and one column per entry of hotRows: 1.0 in that row, none when negative.
FloatMatrix oneHot(arma::uword rows, const std::vector<int>& hotRows) {
  // Rows are features and columns are samples. The zero fill is what makes a negative entry work:
  // its column is left untouched, so that sample has no category. oneHot(4, {3, -1}) gives a 4x2
  // matrix whose only 1 is at (3, 0).
  FloatMatrix X(rows, hotRows.size(), arma::fill::zeros);
  for (std::size_t j = 0; j < hotRows.size(); ++j) {
    if (hotRows[j] >= 0) X(hotRows[j], j) = 1.0f;
  }
  return X;
}

LabelMatrix labels(const std::vector<std::uint32_t>& values) {
  // One output in row 0, one label per sample, in the same samples-as-columns layout as X.
  LabelMatrix y(1, values.size());
  for (std::size_t j = 0; j < values.size(); ++j) y(0, j) = values[j];
  return y;
}

// Each inner vector is one output over the samples. The first one sets the column count, so the
// list must hold at least one row and no later row may be longer than the first.
FloatMatrix targets(const std::vector<std::vector<float>>& rows) {
  FloatMatrix y(rows.size(), rows.front().size());
  for (std::size_t o = 0; o < rows.size(); ++o) {
    for (std::size_t j = 0; j < rows[o].size(); ++j) y(o, j) = rows[o][j];
  }
  return y;
}

template <typename F>
void expectThrowWithMessage(F&& f, const std::string& message, const std::string& context = "") {
  // Compares the complete message text and ignores the exception type; tests that also care about
  // the type call expectError instead.
  EXPECT_EQ(qvx::testing::thrownMessage(f), message) << context;
}

using Limits = testing::InnerLimits;
// What the categorical tests train with unless a case says otherwise: leaves of one sample, any
// positive gain, no depth or leaf limit.
constexpr Limits kDefaultLimits{1, 0.0, 0, 0};

// Gives every output of y the same class count; a test whose outputs differ in class count has to
// call train itself. The default empty weight row counts each sample as 1, which is why unweighted
// bins report weights equal to their sample counts.
void trainClassifier(CategoricalClassificationDiscretizer& d, const FloatMatrix& X, const IndexColumn& features,
                     const LabelMatrix& y, std::uint32_t numClasses, const Limits& limits = kDefaultLimits,
                     const WeightRow& weights = WeightRow()) {
  d.train(X, features, y, std::vector<std::uint32_t>(y.n_rows, numClasses), limits.minLeafSize,
          limits.minGainSplit, limits.maxDepth, limits.maxLeafNodes, weights);
}

// Categories A, B, C in rows 3, 1, 2 (row 0 is another feature); A -> 0, B -> 1, C -> 1.
struct AbcExample {
  // The list is deliberately not in row order, so a position in it and a row of X are different
  // numbers: A is position 0 but row 3. binForValues takes values by position, while binCategories
  // and splitColumn report rows.
  IndexColumn features{3, 1, 2};
  FloatMatrix X = oneHot(4, {3, 3, 1, 1, 2, 2});
  LabelMatrix y = labels({0, 0, 1, 1, 1, 1});
};

TEST(CategoricalClassificationDiscretizer, MissingOwnBinHoldsTheSamplesOfNoCategoryWhereRoutingSendsThem) {
  // Samples 4 and 5 have no category. Without the option they join the chain (here the rest bin);
  // with it they fill the reserved bin, the one binSamples gives them, and the chain learns over A
  // alone. A column missing everywhere keeps the old layout: it has nothing to split.
  struct Case {
    std::string name;
    bool missingOwnBin;
    std::vector<int> hotRows;
    // Expected leafSamples(): the learned bins in chain order, then the missing-category bin,
    // which is last even when it is empty.
    Bins bins;
  } cases[] = {
      {"off", false, {3, 3, 1, 1, -1, -1}, Bins{{0, 1}, {2, 3, 4, 5}, {}}},
      {"on", true, {3, 3, 1, 1, -1, -1}, Bins{{0, 1}, {2, 3}, {4, 5}}},
      {"on, one category present", true, {3, 3, 3, 3, -1, -1}, Bins{{0, 1, 2, 3}, {4, 5}}},
      {"on, no category anywhere", true, {-1, -1, -1, -1, -1, -1}, Bins{{0, 1, 2, 3, 4, 5}, {}}},
  };
  const IndexColumn features{3, 1, 2};
  const LabelMatrix y = labels({0, 0, 1, 1, 1, 1});
  for (const Case& c : cases) {
    const FloatMatrix X = oneHot(4, c.hotRows);
    CategoricalClassificationDiscretizer d(Criterion::Gini);
    d.setMissingOwnBin(c.missingOwnBin);
    trainClassifier(d, X, features, y, 2);
    EXPECT_EQ(d.leafSamples(), c.bins) << c.name;
    arma::Row<std::uint32_t> routed;
    d.binSamples(X, routed);
    // Sample 4 has no category in any of the cases, so it must route to the last bin whether or
    // not the option is on.
    EXPECT_EQ(routed(4), d.numBins() - 1) << c.name;
    // Training bins and routing agree for all samples only when the reserved bin was filled. With
    // the option off, samples 4 and 5 train in bin 1 but route to bin 2, and with no category
    // anywhere they train in bin 0 but route to bin 1, so those cases are left out.
    if (c.missingOwnBin && !c.bins.back().empty()) {
      for (std::uint32_t b = 0; b < d.numBins(); ++b) {
        for (const std::uint32_t sample : c.bins[b]) EXPECT_EQ(routed(sample), b) << c.name << " sample " << sample;
      }
    }
  }
}

// The root holds class weights 2 and 4, a Gini impurity of 4/9. Splitting off A leaves both sides
// pure and gains all of it, while B or C leaves a 2:2 rest and gains 4/9 - (4/6) * 0.5 = 1/9.
// After A the rest is pure, so B and C are never separated.
TEST(CategoricalClassificationDiscretizer, SplitsOffTheSeparatingCategoryAndKeepsThePureRestTogether) {
  AbcExample ex;
  CategoricalClassificationDiscretizer d(Criterion::Gini);
  trainClassifier(d, ex.X, ex.features, ex.y, 2);

  ASSERT_TRUE(d.isTrained());
  EXPECT_EQ(d.numLeaves(), 2u);
  // Two learned bins plus the empty missing-category bin: the per-bin vectors are one longer than
  // numLeaves().
  EXPECT_EQ(d.leafSamples(), (Bins{{0, 1}, {2, 3, 4, 5}, {}}));
  EXPECT_EQ(d.leafSampleCounts(), (std::vector<std::uint32_t>{2, 4, 0}));
  EXPECT_EQ(d.leafWeights(), (std::vector<double>{2.0, 4.0, 0.0}));
  // Indexed by bin, then output, then class. The missing-category bin keeps zeroed statistics of
  // full shape, whereas its entry in leafValues() is empty.
  EXPECT_EQ(d.leafStats(), (std::vector<std::vector<OutputStats>>{{{2.0, 0.0}}, {{0.0, 4.0}}, {{0.0, 0.0}}}));
  EXPECT_EQ(d.leafValues(), (std::vector<std::vector<std::uint32_t>>{{0}, {1}, {}}));
  EXPECT_EQ(d.binCategories(), (Bins{{3}, {1, 2}, {}}));

  // The chain is walked from node 0: a sample hot in splitColumn stops in hotBin, any other moves
  // on to next, and the leaf node at the end names the rest bin.
  ASSERT_EQ(d.routingNodes().size(), 2u);
  EXPECT_FALSE(d.routingNodes()[0].isLeaf);
  EXPECT_EQ(d.routingNodes()[0].splitColumn, 3u);
  EXPECT_EQ(d.routingNodes()[0].hotBin, 0u);
  EXPECT_EQ(d.routingNodes()[0].next, 1u);
  EXPECT_TRUE(d.routingNodes()[1].isLeaf);
  EXPECT_EQ(d.routingNodes()[1].leafBin, 1u);

  // Values are given in featureIndices order: A, B, C.
  EXPECT_EQ(d.binForValues(std::vector<float>{1, 0, 0}), 0u);
  EXPECT_EQ(d.binForValues(std::vector<float>{0, 1, 0}), 1u);
  EXPECT_EQ(d.binForValues(std::vector<float>{0, 0, 1}), 1u);
  // No value is hot, so the result is the missing-category bin and not bin 1, although walking the
  // chain alone would end at the rest leaf.
  EXPECT_EQ(d.binForValues(std::vector<float>{0, 0, 0}), 2u);

  arma::Row<std::uint32_t> bins;
  d.binSamples(ex.X, bins);
  EXPECT_EQ(std::vector<std::uint32_t>(bins.begin(), bins.end()), (std::vector<std::uint32_t>{0, 0, 1, 1, 1, 1}));
}

TEST(CategoricalClassificationDiscretizer, SampleWithoutCategoryTrainsInRestBinButRoutesToMissingBin) {
  AbcExample ex;
  ex.X = oneHot(4, {3, 3, 1, 1, 2, 2, -1});
  ex.y = labels({0, 0, 1, 1, 1, 1, 1});
  CategoricalClassificationDiscretizer d(Criterion::Entropy);
  trainClassifier(d, ex.X, ex.features, ex.y, 2);

  // Sample 6 is on the cold side of every split, so training carries it down to the rest bin,
  // where it counts towards the statistics. The missing-category bin therefore has no training
  // samples, yet routing below sends the same sample there.
  EXPECT_EQ(d.leafSamples(), (Bins{{0, 1}, {2, 3, 4, 5, 6}, {}}));
  EXPECT_EQ(d.leafSampleCounts().back(), 0u);
  arma::Row<std::uint32_t> bins;
  d.binSamples(ex.X, bins);
  EXPECT_EQ(std::vector<std::uint32_t>(bins.begin(), bins.end()),
            (std::vector<std::uint32_t>{0, 0, 1, 1, 1, 1, 2}));

  // Values below 0.5, NaN included, are not a category.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(d.binForValues(std::vector<float>{0.49f, nan, -1.0f}), 2u);
  // The threshold is inclusive: exactly 0.5 makes a category present.
  EXPECT_EQ(d.binForValues(std::vector<float>{0.5f, 0, 0}), 0u);
}

// Categories A..D (rows 0..3) with 4, 3, 2, 1 samples and classes 0..3: the chain splits off A,
// then B, then C (C and D tie; C is listed first), leaving D.
struct ChainExample {
  // With Gini the root impurity is 0.7, and splitting off A gains 0.7 - 0.6 * 22/36 = 1/3, against
  // 0.3 for B, 0.225 for C and about 0.12 for D. Among the remaining six samples B leads C by
  // about 0.389 to 0.361.
  IndexColumn features{0, 1, 2, 3};
  FloatMatrix X = oneHot(4, {0, 0, 0, 0, 1, 1, 1, 2, 2, 3});
  LabelMatrix y = labels({0, 0, 0, 0, 1, 1, 1, 2, 2, 3});
};

TEST(CategoricalClassificationDiscretizer, LimitsStopTheChainAndLeaveTheRestInTheLastLearnedBin) {
  struct Case {
    const char* name;
    Limits limits;
    Bins binCategories;
  };
  // Each split closes one bin, so a depth limit of k allows k + 1 learned bins, while a leaf limit
  // of k allows k; when both are set the tighter one wins. minLeafSize applies to both sides: with
  // 4, A splits the root 4 to 6, but B would split the remaining six 3 to 3, so the chain stops
  // there.
  const Case cases[] = {
      {"no limits", kDefaultLimits, {{0}, {1}, {2}, {3}, {}}},
      {"maxLeafNodes 2", {1, 0.0, 0, 2}, {{0}, {1, 2, 3}, {}}},
      {"maxLeafNodes 3", {1, 0.0, 0, 3}, {{0}, {1}, {2, 3}, {}}},
      {"maxDepth 1", {1, 0.0, 1, 0}, {{0}, {1, 2, 3}, {}}},
      {"maxDepth 2", {1, 0.0, 2, 0}, {{0}, {1}, {2, 3}, {}}},
      {"maxDepth 2 and maxLeafNodes 5", {1, 0.0, 2, 5}, {{0}, {1}, {2, 3}, {}}},
      {"minLeafSize 2", {2, 0.0, 0, 0}, {{0}, {1}, {2, 3}, {}}},
      {"minLeafSize 4", {4, 0.0, 0, 0}, {{0}, {1, 2, 3}, {}}},
  };
  ChainExample ex;
  for (const Case& c : cases) {
    CategoricalClassificationDiscretizer d(Criterion::Gini);
    trainClassifier(d, ex.X, ex.features, ex.y, 4, c.limits);
    // The expected list includes the missing-category bin, which numLeaves() does not count.
    EXPECT_EQ(d.numLeaves(), c.binCategories.size() - 1) << c.name;
    EXPECT_EQ(d.binCategories(), c.binCategories) << c.name;
    EXPECT_EQ(d.leafSampleCounts().back(), 0u) << c.name;
  }
}

TEST(CategoricalClassificationDiscretizer, RootThatPassesTheSearchButIsNeverSplitLearnsNoBin) {
  struct Case {
    const char* name;
    Limits limits;
  };
  // The root's best gain (splitting off A) is 1/3.
  const Case cases[] = {{"maxLeafNodes 1", {1, 0.0, 0, 1}}, {"minGainSplit above the root gain", {1, 0.34, 0, 0}}};
  ChainExample ex;
  for (const Case& c : cases) {
    CategoricalClassificationDiscretizer d(Criterion::Gini);
    trainClassifier(d, ex.X, ex.features, ex.y, 4, c.limits);
    ASSERT_TRUE(d.isTrained()) << c.name;
    // Here a useful split exists but a limit forbids it, and the root does not become a bin:
    // nothing is learned and the samples are recorded nowhere. The missing-category bin is then
    // the only one, at index 0, so even a value with a category routes to 0.
    EXPECT_EQ(d.numLeaves(), 0u) << c.name;
    EXPECT_EQ(d.leafSamples(), (Bins{{}})) << c.name;
    EXPECT_EQ(d.leafWeights(), (std::vector<double>{0.0})) << c.name;
    EXPECT_EQ(d.leafStats(), (std::vector<std::vector<OutputStats>>{{}})) << c.name;
    EXPECT_EQ(d.binForValues(std::vector<float>{0, 1, 0, 0}), 0u) << c.name;
  }
}

TEST(CategoricalClassificationDiscretizer, RootWithoutAUsefulSplitIsTheSingleLearnedBin) {
  struct Case {
    const char* name;
    FloatMatrix X;
    LabelMatrix y;
  };
  // In the first case the impurity is already zero. In the second, column 0 is hot for every
  // sample and column 1 for none, so either split would have an empty side. Unlike a root held
  // back by a limit, such a root becomes one learned bin holding all samples.
  const Case cases[] = {
      {"pure root", oneHot(2, {0, 1, 0, 1}), labels({1, 1, 1, 1})},
      {"no category column varies", oneHot(2, {0, 0, 0, 0}), labels({0, 1, 0, 1})},
  };
  for (const Case& c : cases) {
    CategoricalClassificationDiscretizer d(Criterion::Gini);
    trainClassifier(d, c.X, IndexColumn{0, 1}, c.y, 2);
    EXPECT_EQ(d.numLeaves(), 1u) << c.name;
    EXPECT_EQ(d.leafSamples(), (Bins{{0, 1, 2, 3}, {}})) << c.name;
    // Categories that were never split off are listed under the rest bin, including category 1 of
    // the second case, which no sample has.
    EXPECT_EQ(d.binCategories(), (Bins{{0, 1}, {}})) << c.name;
  }
}

TEST(CategoricalClassificationDiscretizer, EqualScoresSplitOffTheCategoryListedFirst) {
  struct Case {
    Criterion criterion;
    IndexColumn features;
    Bins binCategories;
  };
  // Rows 0 and 1 hold two categories whose splits score exactly the same.
  const Case cases[] = {
      {Criterion::Gini, {0, 1}, {{0}, {1}, {}}},
      {Criterion::Gini, {1, 0}, {{1}, {0}, {}}},
      {Criterion::Entropy, {1, 0}, {{1}, {0}, {}}},
  };
  // Either category separates the classes completely, so both splits remove the whole root
  // impurity and only the list order can decide. Reversing the list must reverse the bins, which
  // rules out a tie rule based on row numbers.
  const FloatMatrix X = oneHot(2, {0, 0, 1, 1});
  const LabelMatrix y = labels({0, 0, 1, 1});
  for (const Case& c : cases) {
    CategoricalClassificationDiscretizer d(c.criterion);
    trainClassifier(d, X, c.features, y, 2);
    EXPECT_EQ(d.binCategories(), c.binCategories) << "first listed " << c.features(0);
  }
}

TEST(CategoricalClassificationDiscretizer, RestGainIsItsOwnImpurityDecreaseNotScaledByItsWeightShare) {
  // A: 8 samples of class 0; B, C: one sample each of classes 1 and 2. The root split (A) gains
  // 0.24; the rest {B, C} then gains 0.5 on its own, which would be 0.1 scaled by its share 2/10.
  const FloatMatrix X = oneHot(3, {0, 0, 0, 0, 0, 0, 0, 0, 1, 2});
  const LabelMatrix y = labels({0, 0, 0, 0, 0, 0, 0, 0, 1, 2});
  CategoricalClassificationDiscretizer d(Criterion::Gini);
  // The minimum gain of 0.2 lies between the two readings: the root's 0.24 passes, and the rest
  // passes with 0.5 but would fail with 0.1, leaving B and C together in one bin.
  trainClassifier(d, X, IndexColumn{0, 1, 2}, y, 3, {1, 0.2, 0, 0});
  EXPECT_EQ(d.binCategories(), (Bins{{0}, {1}, {2}, {}}));
}

TEST(CategoricalClassificationDiscretizer, SampleWeightsDecideTheSplitAndFillTheBinWeights) {
  // Without weights A (two samples of class 0) is split off first; weighting the single C sample
  // of class 2 makes C the most separating category.
  const FloatMatrix X = oneHot(3, {0, 0, 1, 1, 2});
  const LabelMatrix y = labels({0, 0, 1, 1, 2});
  CategoricalClassificationDiscretizer unweighted(Criterion::Gini);
  // A leaf limit of 2 permits a single split, so the first bin shows which category won at the
  // root. A and B tie at about 0.373 here, ahead of C at 0.24, and A is listed first.
  trainClassifier(unweighted, X, IndexColumn{0, 1, 2}, y, 3, {1, 0.0, 0, 2});
  EXPECT_EQ(unweighted.binCategories(), (Bins{{0}, {1, 2}, {}}));

  CategoricalClassificationDiscretizer weighted(Criterion::Gini);
  // The weights now total 10 and the root impurity is 0.56. C gains 0.56 - 0.4 * 0.5 = 0.36, while
  // A gains 0.56 - 0.8 * 0.375 = 0.26.
  trainClassifier(weighted, X, IndexColumn{0, 1, 2}, y, 3, {1, 0.0, 0, 2}, WeightRow{1, 1, 1, 1, 6});
  EXPECT_EQ(weighted.binCategories(), (Bins{{2}, {0, 1}, {}}));
  // Bin weights are sums of sample weights: the first bin holds one sample yet weighs 6.
  EXPECT_EQ(weighted.leafWeights(), (std::vector<double>{6.0, 4.0, 0.0}));
  EXPECT_EQ(weighted.leafStats()[0], (std::vector<OutputStats>{{0.0, 0.0, 6.0}}));
}

TEST(CategoricalClassificationDiscretizer, EveryOutputContributesItsClassWeightsAndMajority) {
  const FloatMatrix X = oneHot(2, {0, 0, 0, 1, 1});
  LabelMatrix y(2, 5);
  y.row(0) = arma::Row<std::uint32_t>{0, 0, 1, 1, 1};
  y.row(1) = arma::Row<std::uint32_t>{2, 1, 1, 0, 0};
  CategoricalClassificationDiscretizer d(Criterion::Gini);
  // The outputs have 2 and 3 classes, so train is called directly. The inner statistics vectors
  // below have a different length for each output for the same reason.
  d.train(X, IndexColumn{0, 1}, y, {2, 3}, 1, 0.0, 0, 0, WeightRow());
  EXPECT_EQ(d.leafStats(), (std::vector<std::vector<OutputStats>>{
                               {{2, 1}, {0, 2, 1}}, {{0, 2}, {2, 0, 0}}, {{0, 0}, {0, 0, 0}}}));
  EXPECT_EQ(d.leafValues(), (std::vector<std::vector<std::uint32_t>>{{0, 1}, {1, 0}, {}}));
}

// ---------------------------------------------------------------------------------------------
// Brute force: the chain of one-category bins against a direct reimplementation.

struct ReferenceChain {
  // There is always one bin more than there are split-off categories, because the last bin is what
  // remained when the chain ended.
  Bins bins;                            // learned bins' samples, in creation order
  std::vector<std::uint32_t> splitOff;  // category column of every bin but the last
};

// Scores every listed category from scratch at each step, with no limits on depth, leaves or gain,
// so it is only comparable to a training run whose limits never bind.
ReferenceChain referenceChain(const FloatMatrix& X, const std::vector<std::uint32_t>& features, const LabelMatrix& y,
                              std::uint32_t numClasses, const std::vector<float>& w) {
  auto weightOf = [&](const std::vector<std::uint32_t>& s) {
    double total = 0.0;
    for (auto i : s) total += w[i];
    return total;
  };
  auto gini = [&](const std::vector<std::uint32_t>& s) {
    // Weights can be zero, so a set with samples may still weigh nothing; it counts as pure, which
    // avoids dividing by a zero total.
    if (s.empty() || weightOf(s) <= 0.0) return 0.0;
    std::vector<OutputStats> stats{OutputStats(numClasses, 0.0)};
    for (auto i : s) stats[0][y(0, i)] += w[i];
    return giniImpurity(stats);
  };
  ReferenceChain chain;
  std::vector<std::uint32_t> samples(X.n_cols);
  for (std::uint32_t i = 0; i < X.n_cols; ++i) samples[i] = i;
  std::vector<std::uint32_t> categories = features;
  while (true) {
    const double parent = gini(samples), W = weightOf(samples);
    // Starting at minus infinity accepts a split that gains nothing, or slightly less than nothing
    // through rounding. The compared training must be equally permissive.
    double best = -std::numeric_limits<double>::infinity();
    std::vector<std::uint32_t> bestHot, bestCold;
    std::uint32_t bestCategory = 0;
    bool found = false;
    // A pure or weightless rest ends the chain even if categories could still divide it.
    if (parent > kEpsilon && W > 0.0) {
      for (auto c : categories) {
        std::vector<std::uint32_t> hot, cold;
        for (auto i : samples) (X(c, i) >= 0.5f ? hot : cold).push_back(i);
        // Both sides must hold samples. This also guarantees that the loop ends, since each
        // accepted split removes at least one sample from the rest.
        if (hot.empty() || cold.empty()) continue;
        // W is the weight of the current rest, not of the whole training set, so each step's gain
        // is relative to its own node.
        const double score = parent - (gini(cold) * weightOf(cold) + gini(hot) * weightOf(hot)) / W;
        // The strict comparison keeps the earlier category on equal scores, which is the
        // listed-first tie rule.
        if (score > best) {
          best = score, bestHot = hot, bestCold = cold, bestCategory = c, found = true;
        }
      }
    }
    if (!found) {
      chain.bins.push_back(samples);
      return chain;
    }
    // The hot samples are finished as a bin and only the cold ones continue, so a sample with
    // several categories lands in the bin of whichever is split off first.
    chain.bins.push_back(bestHot);
    chain.splitOff.push_back(bestCategory);
    samples = bestCold;
    // Removes every copy of the category, so a column listed twice is dropped at once.
    std::erase(categories, bestCategory);
  }
}

TEST(CategoricalClassificationDiscretizer, MatchesBruteForceChainOnRandomMultiHotData) {
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    std::mt19937_64 rng(seed);
    const std::uint32_t rows = 6, n = 10 + seed % 30, numClasses = 3;
    FloatMatrix X(rows, n);
    LabelMatrix y(1, n);
    std::vector<float> w(n);
    const float weightChoices[] = {0.0f, 0.5f, 1.0f, 1.0f, 2.0f};
    // The drawn values are 1.0, 0.5 and 0.25, and the first two count as a category. About half of
    // the entries are hot, so many samples have several categories and roughly one in sixteen has
    // none among the four distinct listed columns.
    for (std::uint32_t j = 0; j < n; ++j) {
      // Values 0 or 1 with a few in between, so a sample may have several categories or none.
      for (std::uint32_t r = 0; r < rows; ++r) X(r, j) = (rng() % 4 == 0) ? 1.0f : (rng() % 3 == 0 ? 0.5f : 0.25f);
      y(0, j) = rng() % numClasses;
      w[j] = weightChoices[rng() % 5];
    }
    // Rows 0 and 3 hold data but are not listed, and the order is unsorted, so using an unlisted
    // row or sorting the list would show up as a different chain.
    std::vector<std::uint32_t> features{4, 1, 5, 2};
    if (seed % 2 == 0) features.push_back(1);  // a column listed twice
    const ReferenceChain expected = referenceChain(X, features, y, numClasses, w);

    CategoricalClassificationDiscretizer d(Criterion::Gini);
    const WeightRow weights(w);
    // A minimum gain of -1.0 lets zero-gain splits through, as the reference does; with 0.0 the
    // two chains could stop at different points.
    trainClassifier(d, X, IndexColumn(features), y, numClasses, {1, -1.0, 0, 0}, weights);
    const std::string context = "seed " + std::to_string(seed);

    Bins bins = expected.bins;
    // The reference has learned bins only; the appended empty one stands for the missing-category
    // bin.
    bins.emplace_back();
    ASSERT_EQ(d.leafSamples(), bins) << context;
    // The rest bin is the last learned one. With three learned bins it is bin 2, and missing
    // samples route to bin 3.
    const auto restBin = static_cast<std::uint32_t>(expected.bins.size() - 1);
    const auto missingBin = restBin + 1;
    for (std::uint32_t b = 0; b <= restBin; ++b) {
      double weight = 0.0;
      OutputStats counts(numClasses, 0.0);
      for (auto i : bins[b]) weight += w[i], counts[y(0, i)] += w[i];
      // Exact comparison is sound because the weights are multiples of 0.5, so their sums are
      // exact in double whatever the order of addition.
      EXPECT_EQ(d.leafWeights()[b], weight) << context << " bin " << b;
      EXPECT_EQ(d.leafStats()[b], std::vector<OutputStats>{counts}) << context << " bin " << b;
    }

    // A training sample routes back to its bin, except that one without any category now goes
    // to the missing-category bin instead of the rest bin.
    arma::Row<std::uint32_t> routed;
    d.binSamples(X, routed);
    for (std::uint32_t b = 0; b <= restBin; ++b) {
      for (auto i : bins[b]) {
        bool anyHot = false;
        std::vector<float> values;
        // Values are collected in list order, repeated column included, because binForValues
        // expects one value per listed feature.
        for (auto c : features) anyHot |= X(c, i) >= 0.5f, values.push_back(X(c, i));
        const std::uint32_t expectedBin = anyHot ? b : missingBin;
        EXPECT_EQ(routed[i], expectedBin) << context << " sample " << i;
        EXPECT_EQ(d.binForValues(values), expectedBin) << context << " sample " << i;
      }
    }

    Bins categories(missingBin + 1);
    for (auto c : features) {
      const auto it = std::find(expected.splitOff.begin(), expected.splitOff.end(), c);
      // A split-off category belongs to the bin it created and any other to the rest bin. Going
      // through features keeps the list order within the rest bin, and a repeated column appears
      // twice.
      categories[it == expected.splitOff.end() ? restBin : it - expected.splitOff.begin()].push_back(c);
    }
    EXPECT_EQ(d.binCategories(), categories) << context;
  }
}

// ---------------------------------------------------------------------------------------------
// Regression

TEST(CategoricalRegressionDiscretizer, SquaredErrorBinsKeepWeightedSumsAndMeans) {
  AbcExample ex;
  const FloatMatrix y = targets({{1, 1, 5, 5, 5, 5}, {0, 2, 3, 3, 3, 3}});
  CategoricalRegressionDiscretizer d(Criterion::SquaredError);
  d.train(ex.X, ex.features, y, 1, 0.0, 0, 0, WeightRow{1, 3, 1, 1, 1, 1});
  EXPECT_EQ(d.binCategories(), (Bins{{3}, {1, 2}, {}}));
  // Each output stores the weighted sum and the weighted sum of squares. In the first bin, output
  // 1 has targets 0 and 2 with weights 1 and 3, giving 6 and 12, and its value is the mean 6 / 4 =
  // 1.5.
  EXPECT_EQ(d.leafStats(), (std::vector<std::vector<OutputStats>>{
                               {{4, 4}, {6, 12}}, {{20, 100}, {12, 36}}, {{0, 0}, {0, 0}}}));
  EXPECT_EQ(d.leafValues(), (std::vector<std::vector<float>>{{1.0f, 1.5f}, {5.0f, 3.0f}, {}}));
  EXPECT_EQ(d.leafWeights(), (std::vector<double>{4.0, 4.0, 0.0}));
}

TEST(CategoricalRegressionDiscretizer, AbsoluteErrorBinsHaveEmptyStatisticsAndMedianValues) {
  AbcExample ex;
  ex.X = oneHot(4, {3, 3, 3, 1, 1, 2, 2});
  const FloatMatrix y = targets({{1, 2, 40, 5, 5, 5, 6}, {0, 0, 0, 3, 3, 3, 3}});
  CategoricalRegressionDiscretizer d(Criterion::AbsoluteError);
  d.train(ex.X, ex.features, y, 1, 0.0, 0, 2, WeightRow());
  EXPECT_EQ(d.binCategories(), (Bins{{3}, {1, 2}, {}}));
  // A median cannot be rebuilt from sums, so each output's statistics are empty, but the bin and
  // output dimensions stay in place for code that indexes them.
  EXPECT_EQ(d.leafStats(), (std::vector<std::vector<OutputStats>>{{{}, {}}, {{}, {}}, {{}, {}}}));
  // The value 2 is the median of 1, 2 and 40; their mean would be above 14.
  EXPECT_EQ(d.leafValues(), (std::vector<std::vector<float>>{{2.0f, 0.0f}, {5.0f, 3.0f}, {}}));
  EXPECT_EQ(d.leafSampleCounts(), (std::vector<std::uint32_t>{3, 4, 0}));
}

// ---------------------------------------------------------------------------------------------
// Splitters

TEST(CategoricalSplitter, OperationsFollowTheirCriterion) {
  const FloatMatrix X(1, 4, arma::fill::zeros);
  // Sample 3 weighs nothing and is left out of list, so it can serve alone as the zero-weight
  // input. The listed samples weigh 4 in total: 1 for class 0 and 3 for class 1.
  const std::vector<float> w{1, 1, 2, 0};
  const std::vector<std::uint32_t> features{0};
  const std::vector<std::uint32_t> list{0, 1, 2};
  const LabelMatrix y = labels({0, 1, 1, 0});
  const FloatMatrix t = targets({{1, 2, 10, 7}});

  CategoricalClassificationSplitter gini(X, w, features, y, {2}, Criterion::Gini);
  EXPECT_DOUBLE_EQ(gini.impurity(list), 1.0 - (0.25 * 0.25 + 0.75 * 0.75));
  EXPECT_EQ(gini.impurity(std::vector<std::uint32_t>{3}), 0.0);  // zero weight
  EXPECT_EQ(gini.stats(list), (std::vector<OutputStats>{{1.0, 3.0}}));
  EXPECT_EQ(gini.leafValue(list), (std::vector<std::uint32_t>{1}));
  // Samples 0 and 1 give both classes weight 1, and the lower class index wins.
  EXPECT_EQ(gini.leafValue(std::vector<std::uint32_t>{0, 1}), (std::vector<std::uint32_t>{0}));  // tie
  EXPECT_EQ(gini.weightOf(list), 4.0);
  EXPECT_EQ(gini.weightOf({}), 0.0);

  CategoricalClassificationSplitter entropy(X, w, features, y, {2}, Criterion::Entropy);
  EXPECT_DOUBLE_EQ(entropy.impurity(list), -(0.25 * std::log2(0.25) + 0.75 * std::log2(0.75)));

  CategoricalRegressionSplitter<SquaredErrorSums> squared(X, w, features, t);
  // The weighted sum is 1 + 2 + 2 * 10 = 23 and the weighted sum of squares is 1 + 4 + 2 * 100 =
  // 205, so the mean checked below is 23 / 4 = 5.75.
  EXPECT_EQ(squared.stats(list), (std::vector<OutputStats>{{23.0, 205.0}}));
  EXPECT_DOUBLE_EQ(squared.impurity(list), 205.0 / 4.0 - (23.0 / 4.0) * (23.0 / 4.0));
  EXPECT_EQ(squared.leafValue(list), (std::vector<float>{5.75f}));
  // With no weight there is no mean, and the value is 0 and not the sample's own target of 7.
  EXPECT_EQ(squared.leafValue(std::vector<std::uint32_t>{3}), (std::vector<float>{0.0f}));

  CategoricalRegressionSplitter<WeightedMedianSamples> absolute(X, w, features, t);
  const std::vector<float> values{1, 2, 10}, weights{1, 1, 2};
  // The expected results come from the shared summary function, so these checks cover which
  // samples and weights the splitter passes on, not how the median is defined. The first two
  // weights add up to exactly half of the total, where definitions of a weighted median can
  // differ.
  const WeightedMaeSummary summary = summarizeWeightedMae(values, weights);
  EXPECT_EQ(absolute.stats(list), (std::vector<OutputStats>{{}}));
  EXPECT_EQ(absolute.impurity(list), summary.deviation);
  EXPECT_EQ(absolute.leafValue(list), (std::vector<float>{static_cast<float>(summary.median)}));
  EXPECT_EQ(absolute.impurity(std::vector<std::uint32_t>{3}), 0.0);
}

// The regression splitter's criterion is its statistics type, fixed at compile time.
TEST(CategoricalSplitter, OperationsRejectACriterionOfTheOtherTask) {
  const FloatMatrix X(1, 2, arma::fill::zeros);
  const std::vector<float> w{1, 1};
  const std::vector<std::uint32_t> features{0}, list{0, 1};
  const LabelMatrix y = labels({0, 1});

  // Construction accepts the wrong criterion, and the error appears only when an impurity is
  // computed. That is why training reports a bad criterion after all its input checks.
  CategoricalClassificationSplitter classifier(X, w, features, y, {2}, Criterion::SquaredError);
  expectThrowWithMessage([&] { (void)classifier.impurity(list); },
                         "CategoricalClassificationSplitter requires Gini or Entropy");
}

// ---------------------------------------------------------------------------------------------
// Errors

TEST(CategoricalClassificationDiscretizer, TrainingChecksRunInOrderWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(FloatMatrix&, IndexColumn&, LabelMatrix&, std::vector<std::uint32_t>&, WeightRow&,
                       Criterion&)>
        spoil;
    std::string message;
  };
  using F = FloatMatrix;
  using I = IndexColumn;
  using L = LabelMatrix;
  using V = std::vector<std::uint32_t>;
  using W = WeightRow;
  using C = Criterion;
  // Cases that spoil two inputs pin the order of the checks. With class count 0 and feature 4,
  // which is outside the four rows of X, the class-count message must win. Reordering the checks
  // in train would change which message a caller sees.
  const Case cases[] = {
      {"y columns", [](F&, I&, L& y, V&, W&, C&) { y.shed_col(0); }, "y columns must equal X.n_cols"},
      {"y columns before class counts", [](F&, I&, L& y, V& k, W&, C&) { y.shed_col(0), k.push_back(2); },
       "y columns must equal X.n_cols"},
      {"class-count length", [](F&, I&, L&, V& k, W&, C&) { k.push_back(2); },
       "nClassesPerOutput length must equal y.n_rows"},
      {"one class", [](F&, I&, L&, V& k, W&, C&) { k[0] = 1; }, "numClasses must be >= 2"},
      {"class count before feature", [](F&, I& f, L&, V& k, W&, C&) { k[0] = 0, f(0) = 4; },
       "numClasses must be >= 2"},
      {"feature row", [](F&, I& f, L&, V&, W&, C&) { f(2) = 4; }, "feature index out of range for X"},
      {"feature before weights", [](F&, I& f, L&, V&, W& w, C&) { f(2) = 9, w = W{1, 1}; },
       "feature index out of range for X"},
      {"weights length", [](F&, I&, L&, V&, W& w, C&) { w = W{1, 1, 1, 1, 1, 1, 1}; },
       "sample_weights length must match X.n_cols"},
      {"weights before criterion", [](F&, I&, L&, V&, W& w, C& c) { w = W{1}, c = C::AbsoluteError; },
       "sample_weights length must match X.n_cols"},
      {"criterion", [](F&, I&, L&, V&, W&, C& c) { c = C::SquaredError; },
       "CategoricalClassificationSplitter requires Gini or Entropy"},
  };
  for (const Case& c : cases) {
    // spoil edits its arguments in place, so every case starts from fresh inputs. The discretizer
    // is built only after spoiling because the criterion is a constructor argument.
    AbcExample ex;
    V classes{2};
    W weights;
    C criterion = C::Gini;
    c.spoil(ex.X, ex.features, ex.y, classes, weights, criterion);
    CategoricalClassificationDiscretizer d(criterion);
    qvx::testing::expectError<std::invalid_argument>(
        [&] { d.train(ex.X, ex.features, ex.y, classes, 1, 0.0, 0, 0, weights); }, c.message, c.name);
    EXPECT_FALSE(d.isTrained()) << c.name;
  }
}

TEST(CategoricalRegressionDiscretizer, TrainingChecksRunInOrderWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(FloatMatrix&, IndexColumn&, FloatMatrix&, WeightRow&, Criterion&)> spoil;
    std::string message;
  };
  using F = FloatMatrix;
  using I = IndexColumn;
  using W = WeightRow;
  using C = Criterion;
  // The first three cases also spoil the input that is checked next, so together they fix the full
  // order: target columns, feature rows, weight length, criterion.
  const Case cases[] = {
      {"y columns", [](F&, I& f, F& y, W&, C&) { y.shed_col(0), f(0) = 7; }, "y columns must equal X.n_cols"},
      {"feature row", [](F&, I& f, F&, W& w, C&) { f(0) = 4, w = W{1}; }, "feature index out of range for X"},
      {"weights length", [](F&, I&, F&, W& w, C& c) { w = W{1, 1}, c = C::Gini; },
       "sample_weights length must match X.n_cols"},
      {"criterion", [](F&, I&, F&, W&, C& c) { c = C::Entropy; },
       "CategoricalRegressionSplitter requires SquaredError or AbsoluteError"},
  };
  for (const Case& c : cases) {
    AbcExample ex;
    FloatMatrix y = targets({{1, 1, 5, 5, 5, 5}});
    W weights;
    C criterion = C::SquaredError;
    c.spoil(ex.X, ex.features, y, weights, criterion);
    CategoricalRegressionDiscretizer d(criterion);
    qvx::testing::expectError<std::invalid_argument>([&] { d.train(ex.X, ex.features, y, 1, 0.0, 0, 0, weights); },
                                                     c.message, c.name);
    EXPECT_FALSE(d.isTrained()) << c.name;
  }
}

TEST(CategoricalClassificationDiscretizer, OutputsBeforeTrainingFail) {
  CategoricalClassificationDiscretizer d(Criterion::Gini);
  EXPECT_FALSE(d.isTrained());
  EXPECT_EQ(d.numLeaves(), 0u);
  const std::string untrained = "Cannot use discretizer outputs without first training it";
  arma::Row<std::uint32_t> out;
  expectThrowWithMessage([&] { d.binSamples(FloatMatrix(2, 2, arma::fill::ones), out); }, untrained, "binSamples");
  // An untrained discretizer has no feature columns, so an empty value list passes the length
  // check and reaches the untrained error; any other length would report the length instead.
  expectThrowWithMessage([&] { (void)d.binForValues({}); }, untrained, "binForValues");
  expectThrowWithMessage([&] { (void)d.binCategories(); }, untrained, "binCategories");
  expectThrowWithMessage([&] { (void)d.leafValues(); }, untrained, "leafValues");
  expectThrowWithMessage([&] { (void)d.leafStats(); }, untrained, "leafStats");
  expectThrowWithMessage([&] { (void)d.leafSamples(); }, untrained, "leafSamples");
}

TEST(CategoricalClassificationDiscretizer, ValueCountIsCheckedBeforeTraining) {
  const std::string lengthMessage = "featureValues length must match trained featureIndices count";
  AbcExample ex;
  CategoricalClassificationDiscretizer d(Criterion::Gini);
  // One value against zero stored columns: the length is compared before the trained state is
  // looked at.
  expectThrowWithMessage([&] { (void)d.binForValues(std::vector<float>{1}); }, lengthMessage, "fresh");

  trainClassifier(d, ex.X, ex.features, ex.y, 2);
  expectThrowWithMessage([&] { (void)d.binForValues(std::vector<float>{1, 0}); }, lengthMessage, "trained");

  // A training that fails after taking the new columns leaves the discretizer untrained.
  EXPECT_THROW(trainClassifier(d, ex.X, ex.features, ex.y, 2, kDefaultLimits, WeightRow{1}), std::invalid_argument);
  EXPECT_FALSE(d.isTrained());
  // The failed training still stored its three columns. Two values therefore give the length
  // error, while three pass that check and reach the untrained error.
  expectThrowWithMessage([&] { (void)d.binForValues(std::vector<float>{1, 0}); }, lengthMessage, "failed retrain");
  expectThrowWithMessage([&] { (void)d.binForValues(std::vector<float>{1, 0, 0}); },
                         "Cannot use discretizer outputs without first training it", "failed retrain");
}

// Reaches the protected state to break the invariants that routing relies on.
class ExposedClassificationDiscretizer : public CategoricalClassificationDiscretizer {
 public:
  using CategoricalClassificationDiscretizer::CategoricalClassificationDiscretizer;
  using CategoricalClassificationDiscretizer::processLeaves;
  // Writing through this reference changes the stored columns without touching the routing nodes,
  // which still name the columns they were trained on.
  std::vector<std::uint32_t>& mutableFeatureIndices() { return featureIndices_; }
};

TEST(CategoricalClassificationDiscretizer, RoutingFailsOnInconsistentStateOrRowsOutsideX) {
  AbcExample ex;
  ExposedClassificationDiscretizer d(Criterion::Gini);
  trainClassifier(d, ex.X, ex.features, ex.y, 2);

  qvx::testing::expectError<std::out_of_range>(
      [&] {
        // The exception comes from Armadillo's own bounds check on element access, so this
        // expectation depends on those checks being compiled in.
        arma::Row<std::uint32_t> out;
        d.binSamples(FloatMatrix(3, 2, arma::fill::ones), out);  // row 3 is outside X
      },
      "Mat::operator(): index out of bounds", "call");

  // Overwriting an entry keeps the list at three columns, so the length check still passes and the
  // failure comes from looking up the split column itself.
  d.mutableFeatureIndices()[0] = 0;  // the chain's split column 3 is no longer listed
  expectThrowWithMessage([&] { (void)d.binForValues(std::vector<float>{0, 1, 0}); },
                         "routing split feature not in featureIndices");
}

TEST(CategoricalClassificationDiscretizer, LeavesCannotBeProcessedBeforeATreeIsGrown) {
  ExposedClassificationDiscretizer d(Criterion::Gini);
  const FloatMatrix X(1, 1, arma::fill::ones);
  const std::vector<float> w{1};
  const std::vector<std::uint32_t> features{0};
  const LabelMatrix y = labels({0});
  // The splitter's inputs are valid, which leaves the tree that was never grown as the only reason
  // to fail.
  CategoricalClassificationSplitter splitter(X, w, features, y, {2}, Criterion::Gini);
  qvx::testing::expectError<std::runtime_error>([&] { d.processLeaves(splitter); },
                                                "tree must be fit before leaves are processed", "d.processLeaves");
}

TEST(CategoricalDiscretizers, UsableThroughEveryBase) {
  AbcExample ex;
  std::unique_ptr<ClassificationDiscretizer> owner =
      std::make_unique<CategoricalClassificationDiscretizer>(Criterion::Gini);
  owner->train(ex.X, ex.features, ex.y, {2}, 1, 0.0, 0, 0, WeightRow());
  const InnerDiscretizer& inner = *owner;
  EXPECT_EQ(inner.numLeaves(), 2u);
  // Two learned bins and the missing-category bin, seen through the base interface.
  EXPECT_EQ(inner.leafSampleCounts().size(), 3u);
  const InnerDiscretizerBase& base = *owner;
  EXPECT_NE(dynamic_cast<const CategoricalClassificationDiscretizer*>(&base), nullptr);
  // Categorical discretizers have no thresholds, so this cast yields null, and code holding only a
  // base pointer can use it to tell the two kinds apart.
  EXPECT_EQ(dynamic_cast<const UnivariateThresholds*>(&base), nullptr);

  std::unique_ptr<RegressionDiscretizer> regression =
      std::make_unique<CategoricalRegressionDiscretizer>(Criterion::AbsoluteError);
  EXPECT_NE(dynamic_cast<const CategoricalRegressionDiscretizer*>(static_cast<InnerDiscretizerBase*>(regression.get())),
            nullptr);
  // A reference cast throws std::bad_cast when the type does not match, so a wrong type would fail
  // the test here without a null check.
  EXPECT_EQ(dynamic_cast<CategoricalRegressionDiscretizer&>(*regression).criterion(), Criterion::AbsoluteError);
}

}  // namespace
}  // namespace qvx
