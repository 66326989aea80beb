// Fitting regression trees: step data under both criteria, the weighted-median midpoint rule,
// statistics shapes, zero weights, argument checks, node statistics against the routed training
// samples, and settings that must not change the tree (smart init, absolute-error backend).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "criteria/weighted_mae_summary.hpp"
#include "support/expect_error.hpp"
#include "support/fit_inputs.hpp"
#include "support/quorvex_tree_test_access.hpp"
#include "support/tree_fingerprint.hpp"
#include "tree/quorvex_tree.hpp"

namespace qvx {
namespace {

using testing::categorical;
using testing::continuous;
using testing::samplesPerNode;
using testing::treeFingerprint;
using testing::unitWeights;

// Fits trees on small inputs whose statistics can be worked out by hand, and on seeded random data
// where the expected values are recomputed from the samples routed to each node. RegressorSetup
// gathers the constructor arguments and its build gives an unfitted tree, which fit then fills.
// The remaining tests compare two or more fits through treeFingerprint and leafPredictions, so
// they need equal seeds and data and differ only in the setting under test.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct RegressorSetup {
  Criterion criterion = Criterion::SquaredError;
  std::uint32_t numPartitions = 2;
  GrowthLimits outer{};
  GrowthLimits inner{};
  CoordinateDescentSettings coordinateDescent{};
  std::uint64_t seed = 0;
  FeatureSampler sampler{};
  std::uint32_t pairwiseCandidates = 0;
  double pairwisePenalty = 0.0;

  // Leaves the setup unchanged, so calling it twice gives two independent trees with identical
  // settings.
  RegressionQuorvexTree build() const {
    return RegressionQuorvexTree(criterion, numPartitions, outer, inner, coordinateDescent, seed, sampler,
                                 pairwiseCandidates, pairwisePenalty);
  }
};

TEST(RegressionLearner, StepDataSplitsIntoItsTwoLevelsUnderBothCriteria) {
  const FloatMatrix X{{1, 2, 3, 4, 5, 6, 7, 8}};
  // All weights are 1, so the root mean is 40 / 8 = 5 and the median is the midpoint of 0 and 10,
  // also 5. The mean squared deviation is 25 and the mean absolute deviation is 5.
  const FloatMatrix y{{0, 0, 0, 0, 10, 10, 10, 10}};
  struct Case {
    Criterion criterion;
    double rootImpurity;
    // Weighted sum and weighted sum of squares of the targets: 4 * 10 = 40 and 4 * 100 = 400.
    // Absolute error keeps no such sums.
    std::vector<float> rootStats;
  } cases[] = {{Criterion::SquaredError, 25.0, {40.0f, 400.0f}}, {Criterion::AbsoluteError, 5.0, {}}};
  for (const Case& c : cases) {
    RegressorSetup setup;
    setup.criterion = c.criterion;
    RegressionQuorvexTree tree = setup.build();
    tree.fit(X, y, unitWeights(8), {continuous(0)});
    const std::string name = c.criterion == Criterion::SquaredError ? "squared" : "absolute";

    ASSERT_EQ(tree.numNodes(), 3u) << name;
    const ShapeFunctionNode& root = tree.nodes()[0];
    EXPECT_DOUBLE_EQ(root.impurity, c.rootImpurity) << name;
    // Both children are pure, so the split removes the whole root impurity.
    EXPECT_DOUBLE_EQ(root.gain, c.rootImpurity) << name;
    EXPECT_EQ(tree.leafPredictions()[0], std::vector<double>{5.0}) << name;
    EXPECT_EQ(tree.leafRegressionStats()[0], c.rootStats) << name;
    EXPECT_EQ(tree.leafNumSamples(), (std::vector<std::uint32_t>{8, 4, 4})) << name;
    EXPECT_TRUE(root.splitClassCounts.empty());
    EXPECT_EQ(root.splitLeafStats.empty(), c.criterion == Criterion::AbsoluteError) << name;

    // The cut must fall between the training values 4 and 5. The probes 4.4 and 4.6 narrow that to
    // the region around the midpoint 4.5.
    const FloatMatrix probe = arma::frowvec{1.0f, 4.4f, 4.6f, 8.0f};
    const arma::mat predicted = tree.predict(probe);
    EXPECT_TRUE(arma::approx_equal(predicted, arma::mat{{0.0, 0.0, 10.0, 10.0}}, "absdiff", 0.0)) << name;
    // Children hold a single target value each, so their impurity is exactly 0, yet their
    // statistics keep the same length as the root's.
    for (std::uint32_t child : tree.childIndices()[0]) {
      EXPECT_EQ(tree.nodes()[child].impurity, 0.0) << name;
      EXPECT_EQ(tree.leafRegressionStats()[child].size(), c.rootStats.size()) << name;
    }
    EXPECT_TRUE(arma::approx_equal(tree.featureImportance(), arma::vec{1.0}, "absdiff", 0.0));
  }
}

TEST(RegressionLearner, AbsoluteErrorLeafPredictsTheWeightedMedianWithTheMidpointRule) {
  // A constant feature offers no split, so the root stays a leaf and its median is the prediction
  // for any input.
  const FloatMatrix constant{{3.0f, 3.0f}};
  struct Case {
    std::string name;
    WeightRow w;
    // The targets are 1 and 3. With weights {1, 1} the lower value holds exactly half of the
    // total, giving (1 + 3) / 2 = 2. With {1, 3} it holds 1 of 4, less than half, so the median
    // moves up to 3.
    double median;
  } cases[] = {
      {"half the weight on each side: midpoint", WeightRow{1.0f, 1.0f}, 2.0},
      {"heavier upper value", WeightRow{1.0f, 3.0f}, 3.0},
      {"heavier lower value", WeightRow{3.0f, 1.0f}, 1.0},
  };
  for (const Case& c : cases) {
    RegressorSetup setup;
    setup.criterion = Criterion::AbsoluteError;
    RegressionQuorvexTree tree = setup.build();
    tree.fit(constant, FloatMatrix{{1.0f, 3.0f}}, c.w, {continuous(0)});
    ASSERT_EQ(tree.numNodes(), 1u) << c.name;
    EXPECT_DOUBLE_EQ(tree.leafPredictions()[0][0], c.median) << c.name;
    EXPECT_DOUBLE_EQ(tree.predict(FloatMatrix(1, 1, arma::fill::zeros))(0, 0), c.median) << c.name;
  }

  // A node whose targets are all equal has no deviation and stays a leaf.
  RegressorSetup setup;
  setup.criterion = Criterion::AbsoluteError;
  RegressionQuorvexTree flat = setup.build();
  // The feature does vary here, so a split is possible and only the zero deviation prevents it.
  flat.fit(FloatMatrix{{1, 2, 3, 4}}, FloatMatrix{{7, 7, 7, 7}}, unitWeights(4), {continuous(0)});
  EXPECT_EQ(flat.numNodes(), 1u);
  EXPECT_EQ(flat.nodes()[0].impurity, 0.0);
  EXPECT_EQ(flat.leafPredictions()[0], std::vector<double>{7.0});
}

TEST(RegressionLearner, StatisticsHoldTwoFloatsPerOutputForSquaredErrorAndNoneForAbsoluteError) {
  const FloatMatrix X{{1, 2, 3, 4, 5, 6}};
  const FloatMatrix y{{0, 0, 0, 5, 5, 5}, {1, 2, 3, 1, 2, 3}};
  for (Criterion criterion : {Criterion::SquaredError, Criterion::AbsoluteError}) {
    RegressorSetup setup;
    setup.criterion = criterion;
    RegressionQuorvexTree tree = setup.build();
    tree.fit(X, y, unitWeights(6), {continuous(0)});
    EXPECT_EQ(tree.numOutputs(), 2u);
    // Ensures that the loop below also covers children and not just the root.
    ASSERT_GT(tree.numNodes(), 1u);
    ASSERT_EQ(tree.leafRegressionStats().size(), tree.numNodes());
    ASSERT_EQ(tree.leafPredictions().size(), tree.numNodes());
    for (std::uint32_t id = 0; id < tree.numNodes(); ++id) {
      // Two floats for each of the two outputs make 4.
      EXPECT_EQ(tree.leafRegressionStats()[id].size(), criterion == Criterion::SquaredError ? 4u : 0u) << id;
      EXPECT_EQ(tree.leafPredictions()[id].size(), 2u) << id;
    }
    if (criterion == Criterion::SquaredError) {
      // Sum, then sum of squares, output by output: 5 + 5 + 5 = 15 and 3 * 25 = 75 for the first,
      // 2 * (1 + 2 + 3) = 12 and 2 * (1 + 4 + 9) = 28 for the second.
      EXPECT_EQ(tree.leafRegressionStats()[0], (std::vector<float>{15.0f, 75.0f, 12.0f, 28.0f}));
    }
    EXPECT_EQ(tree.predict(X).n_rows, 2u);
  }
}

TEST(RegressionLearner, ZeroWeightsPredictZeroAndKeepTheRootALeaf) {
  RegressorSetup setup;
  RegressionQuorvexTree tree = setup.build();
  // The targets differ and the feature could separate them, but with a total weight of 0 a
  // weighted mean would be 0/0. The expected prediction is a plain 0.
  tree.fit(FloatMatrix{{1, 2, 3, 4}}, FloatMatrix{{1, 2, 8, 9}}, WeightRow(4, arma::fill::zeros), {continuous(0)});
  EXPECT_EQ(tree.numNodes(), 1u);
  EXPECT_EQ(tree.nodes()[0].impurity, 0.0);
  EXPECT_EQ(tree.leafPredictions()[0], std::vector<double>{0.0});
  // Counts samples, not weight, so it is still 4.
  EXPECT_EQ(tree.leafNumSamples()[0], 4u);
  EXPECT_TRUE(arma::all(arma::vectorise(tree.predict(FloatMatrix{{0.5f, 9.0f}})) == 0.0));
}

TEST(RegressionLearner, FitChecksArgumentsInOrderBeforeTouchingTheModel) {
  const FloatMatrix X{{1, 2, 3, 4}};
  const FloatMatrix y{{0, 0, 1, 1}};
  const std::vector<FeatureInfo> features{continuous(0)};
  RegressionQuorvexTree tree = RegressorSetup{}.build();
  // A successful fit comes first, so that the rejected calls below have a model they could spoil.
  tree.fit(X, y, unitWeights(4), features);
  const std::string before = treeFingerprint(tree);
  const auto predictionsBefore = tree.leafPredictions();

  struct Case {
    std::string name;
    // Some calls break two rules at once to fix the order of the checks: the column-count case
    // also passes two weights, and the no-outputs case also has no features.
    std::function<void(RegressionQuorvexTree&)> fit;
    std::string message;
  } cases[] = {
      {"column counts differ",
       [&](auto& t) { t.fit(X, FloatMatrix(1, 3, arma::fill::zeros), unitWeights(2), features); },
       "RegressionQuorvexTree::fit: X.n_cols must match y.n_cols"},
      {"no outputs before no features",
       [&](auto& t) { t.fit(FloatMatrix(0, 4), FloatMatrix(0, 4), unitWeights(4), features); },
       "RegressionQuorvexTree::fit: y must have at least one output (row)"},
      {"no features", [&](auto& t) { t.fit(FloatMatrix(0, 4), y, unitWeights(3), features); },
       "RegressionQuorvexTree::fit: X must have at least one feature (row)"},
      {"weights of the wrong length", [&](auto& t) { t.fit(X, y, unitWeights(5), features); },
       "RegressionQuorvexTree::fit: sample_weights length must match number of samples"},
  };
  // The same tree goes through every case, and its fingerprint and predictions must still equal
  // those taken before the first one.
  for (const Case& c : cases) {
    qvx::testing::expectError<std::invalid_argument>([&] { c.fit(tree); }, c.message, c.name);
    EXPECT_TRUE(tree.isFitted()) << c.name;
    EXPECT_EQ(treeFingerprint(tree), before) << c.name;
    EXPECT_EQ(tree.leafPredictions(), predictionsBefore) << c.name;
  }

  // A NaN target is refused: it would make every mean or median it reaches NaN.
  EXPECT_THROW(tree.fit(X, FloatMatrix{{0, kNaN, 1, 1}}, unitWeights(4), features), std::invalid_argument);
}

struct RandomRegression {
  FloatMatrix X;
  FloatMatrix y;
  WeightRow w;
  // Rows 0 and 1 are separate continuous features, while rows 2 to 4 form one categorical feature;
  // this must match the five rows that randomRegression fills.
  std::vector<FeatureInfo> features{continuous(0), continuous(1), categorical({2, 3, 4})};
};

// Two outputs, missing values, uneven weights, a one-hot categorical feature (every sample in
// exactly one category: a training sample without one would train in the rest bin but be
// routed through the missing-category bin) and repeated targets.
// No zero weights: a squared-error inner leaf of zero weight makes its discretizer fail.
RandomRegression randomRegression(std::uint32_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  // X starts at zero because the loop sets only one of the three category rows per sample. Every
  // entry of y and w is written in the loop.
  RandomRegression data{FloatMatrix(5, n, arma::fill::zeros), FloatMatrix(2, n), WeightRow(n)};
  for (std::uint32_t j = 0; j < n; ++j) {
    // About one value in ten is missing. The second draw happens only for present values, so the
    // order of draws, and with it the data for a given seed, depends on this expression.
    data.X(0, j) = unit(gen) < 0.1f ? kNaN : unit(gen) * 10.0f;
    data.X(1, j) = std::floor(unit(gen) * 5.0f);
    const std::uint32_t category = gen() % 3;
    data.X(2 + category, j) = 1.0f;
    // A missing value counts as 5.0 in the target, so those samples behave like x0 > 4 and the
    // missing bin carries a real signal.
    const float x0 = std::isnan(data.X(0, j)) ? 5.0f : data.X(0, j);
    // Rounding creates the repeated targets: with x0 = 7 and category 2 the sum lies between 7 and
    // 8 and becomes one of those two.
    data.y(0, j) = std::round((x0 > 4.0f ? 3.0f : 0.0f) + 2.0f * category + unit(gen));
    data.y(1, j) = data.X(1, j) * 1.5f + unit(gen);
    // About 15 percent of the samples get the small weight 0.01, which stands in for zero; the
    // rest lie between 0.5 and 1.5.
    data.w[j] = unit(gen) < 0.15f ? 0.01f : 0.5f + unit(gen);
  }
  return data;
}

// Recomputes the stored figures of every node, internal ones included, from the training samples
// that routing sends through it. This ties fitting to prediction: a sample trained in one child
// but routed to another breaks the counts.
TEST(RegressionLearner, NodeStatisticsMatchTheWeightedSamplesRoutedThroughThem) {
  const RandomRegression data = randomRegression(150, 3);
  for (Criterion criterion : {Criterion::SquaredError, Criterion::AbsoluteError}) {
    const std::string name = criterion == Criterion::SquaredError ? "squared" : "absolute";
    RegressorSetup setup;
    setup.criterion = criterion;
    setup.numPartitions = 3;
    setup.pairwiseCandidates = 2;
    setup.seed = 4;
    RegressionQuorvexTree tree = setup.build();
    tree.fit(data.X, data.y, data.w, data.features);
    // Asks for more than a single three-way split, so that deeper nodes are checked too.
    ASSERT_GT(tree.numNodes(), 3u) << name;
    ASSERT_EQ(tree.leafNumSamples().size(), tree.numNodes());

    const auto perNode = samplesPerNode(tree, data.X);
    for (std::uint32_t id = 0; id < tree.numNodes(); ++id) {
      const std::vector<std::uint32_t>& samples = perNode[id];
      EXPECT_EQ(tree.leafNumSamples()[id], samples.size()) << name << " node " << id;
      std::uint32_t childSum = 0;
      for (std::uint32_t child : tree.childIndices()[id]) childSum += tree.leafNumSamples()[child];
      if (!tree.nodes()[id].isLeaf) {
        // The children must share out the parent's samples with none lost or counted twice.
        EXPECT_EQ(childSum, samples.size()) << name << " node " << id;
      }

      // Adds up over both outputs before it is compared with the node's single impurity.
      double impurity = 0.0;
      for (std::uint32_t k = 0; k < 2; ++k) {
        double s1 = 0.0, s2 = 0.0, weight = 0.0;
        std::vector<float> values, weights;
        for (std::uint32_t j : samples) {
          const double w = data.w[j], v = data.y(k, j);
          s1 += w * v;
          s2 += w * v * v;
          weight += w;
          values.push_back(data.y(k, j));
          weights.push_back(data.w[j]);
        }
        const double prediction = tree.leafPredictions()[id][k];
        if (criterion == Criterion::SquaredError) {
          const auto& stats = tree.leafRegressionStats()[id];
          // The stored statistics are floats while these sums are doubles, so the tolerance grows
          // with the magnitude. Predictions are doubles and get a much tighter bound.
          EXPECT_NEAR(stats[2 * k], s1, 1e-3 * (1.0 + std::abs(s1))) << name << " node " << id;
          EXPECT_NEAR(stats[2 * k + 1], s2, 1e-3 * (1.0 + std::abs(s2))) << name << " node " << id;
          EXPECT_NEAR(prediction, weight > 0.0 ? s1 / weight : 0.0, 1e-9) << name << " node " << id;
          const double mean = weight > 0.0 ? s1 / weight : 0.0;
          // Weighted variance, expanded so that it needs only the three sums. With s1 = 40, s2 =
          // 400 and weight 8, the mean is 5 and the result is (400 - 400 + 200) / 8 = 25.
          if (weight > 0.0) impurity += (s2 - 2.0 * mean * s1 + mean * mean * weight) / weight;
        } else {
          EXPECT_TRUE(tree.leafRegressionStats()[id].empty());
          // Takes the median and the deviation from the summary, for exactly the samples routed
          // here.
          const WeightedMaeSummary summary = summarizeWeightedMae(values, weights);
          EXPECT_DOUBLE_EQ(prediction, summary.median) << name << " node " << id;
          impurity += summary.deviation;
        }
      }
      EXPECT_NEAR(tree.nodes()[id].impurity, impurity, 1e-9) << name << " node " << id;
    }
  }
}

TEST(RegressionLearner, SmartInitSettingHasNoEffect) {
  const RandomRegression data = randomRegression(120, 8);
  for (Criterion criterion : {Criterion::SquaredError, Criterion::AbsoluteError}) {
    std::string fingerprints[2];
    for (bool smart : {false, true}) {
      RegressorSetup setup;
      setup.criterion = criterion;
      setup.numPartitions = 4;
      setup.seed = 9;
      setup.coordinateDescent.smartInit = smart;
      RegressionQuorvexTree tree = setup.build();
      tree.fit(data.X, data.y, data.w, data.features);
      // The flag serves as the index: slot 0 holds the run without smart init and slot 1 the run
      // with it.
      fingerprints[smart] = treeFingerprint(tree);
    }
    EXPECT_EQ(fingerprints[0], fingerprints[1]);
  }
}

TEST(RegressionLearner, AbsoluteErrorBackendsGrowIdenticalTrees) {
  const RandomRegression data = randomRegression(120, 13);
  std::vector<std::string> fingerprints;
  std::vector<std::vector<std::vector<double>>> predictions;
  // The backend is the outer loop and `refine` the inner one, so even runs are unrefined and odd
  // runs refined. The comparison at the end depends on this order.
  for (const MaeBackend backend : {MaeBackend::MergedLists, MaeBackend::Sort, MaeBackend::Bst}) {
    for (const bool refine : {false, true}) {
      RegressorSetup setup;
      setup.criterion = Criterion::AbsoluteError;
      setup.numPartitions = 3;
      setup.seed = 2;
      RegressionQuorvexTree tree = setup.build();
      EstimatorOptions options;
      options.absoluteError = {refine, backend};
      tree.setOptions(options);
      tree.fit(data.X, data.y, data.w, data.features);
      // Values are left out of the fingerprint because the predictions are compared on their own.
      // The suffix marks refined runs, which are not required to match the unrefined ones.
      fingerprints.push_back(treeFingerprint(tree, /*withValues=*/false) + (refine ? "cd" : ""));
      predictions.push_back(tree.leafPredictions());
    }
  }
  // Runs 0 and 1 are the merged-lists results and serve as references; i % 2 picks the one with
  // the same `refine` setting, so run 4 is compared with run 0.
  for (std::size_t i = 2; i < fingerprints.size(); ++i) {
    EXPECT_EQ(fingerprints[i], fingerprints[i % 2]) << "run " << i;
    EXPECT_EQ(predictions[i], predictions[i % 2]) << "run " << i;
  }
}

TEST(RegressionLearner, SameRandomStateGrowsTheSameTreeWithBagging) {
  const RandomRegression data = randomRegression(120, 21);
  RegressorSetup setup;
  setup.numPartitions = 3;
  setup.seed = 31;
  // Drawing a subset of features makes the tree depend on the generator, so equal trees show that
  // the seed alone determines those draws.
  setup.sampler = makeFeatureBaggingSqrt();
  RegressionQuorvexTree first = setup.build();
  RegressionQuorvexTree second = setup.build();
  first.fit(data.X, data.y, data.w, data.features);
  second.fit(data.X, data.y, data.w, data.features);
  // Two single-leaf trees would match trivially, so at least one split is required.
  EXPECT_GT(first.numNodes(), 1u);
  EXPECT_EQ(treeFingerprint(first), treeFingerprint(second));
  EXPECT_EQ(first.leafPredictions(), second.leafPredictions());
}

}  // namespace
}  // namespace qvx
