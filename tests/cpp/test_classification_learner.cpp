// Fitting classification trees: hand-worked splits on continuous, categorical and paired
// features, argument checks, stopping rules, node statistics against the routed training
// samples, and reproducibility for a given random state.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>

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

// Stands for a missing value; a comparison with it is false, so tests route it or build labels
// from it without a special branch.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Holds the constructor arguments with defaults for a small two-class, two-way tree without pair
// search, so each test overrides just the settings it depends on.
struct ClassifierSetup {
  Criterion criterion = Criterion::Gini;
  std::vector<std::uint32_t> numClasses{2};
  std::uint32_t numPartitions = 2;
  GrowthLimits outer{};
  GrowthLimits inner{};
  CoordinateDescentSettings coordinateDescent{};
  std::uint64_t seed = 0;
  FeatureSampler sampler{};
  std::uint32_t pairwiseCandidates = 0;
  double pairwisePenalty = 0.0;

  // Arguments go in the constructor's positional order, so a new setting must be added at the
  // matching place. Being const, it can be called repeatedly on one setup to get separate, equally
  // configured, unfitted trees.
  ClassificationQuorvexTree build() const {
    return ClassificationQuorvexTree(criterion, numClasses, numPartitions, outer, inner, coordinateDescent, seed,
                                     sampler, pairwiseCandidates, pairwisePenalty);
  }
};

// Matrices hold features in rows and samples in columns, so this is one sample of a tree with a
// single feature row.
FloatMatrix oneValue(float value) { return FloatMatrix(1, 1, arma::fill::value(value)); }

// The leaf that a single value vector reaches, through the public node array.
std::uint32_t leafFor(const ClassificationQuorvexTree& tree, const FloatMatrix& column) {
  // The path runs from the root down, so its last entry is the leaf; the 0 picks the only column.
  return testing::routePath(tree, column, 0).back();
}

TEST(ClassificationLearner, FourSortedSamplesSplitIntoTwoPureLeaves) {
  const FloatMatrix X{{1.0f, 2.0f, 3.0f, 4.0f}};
  const LabelMatrix y{{0u, 0u, 1u, 1u}};
  for (Criterion criterion : {Criterion::Gini, Criterion::Entropy}) {
    ClassifierSetup setup;
    setup.criterion = criterion;
    ClassificationQuorvexTree tree = setup.build();
    tree.fit(X, y, unitWeights(4), {continuous(0)});
    const std::string name = criterion == Criterion::Gini ? "gini" : "entropy";

    ASSERT_TRUE(tree.isFitted()) << name;
    ASSERT_EQ(tree.numNodes(), 3u) << name;
    EXPECT_EQ(tree.numLeaves(), 2u) << name;
    const ShapeFunctionNode& root = tree.nodes()[0];
    EXPECT_FALSE(root.isLeaf);
    // Two samples per class give Gini 1 - 0.5² - 0.5² = 0.5, and an entropy of 1 because it is
    // measured in bits.
    EXPECT_DOUBLE_EQ(root.impurity, criterion == Criterion::Gini ? 0.5 : 1.0) << name;
    // Both children are pure, so the gain is the whole impurity of the root.
    EXPECT_DOUBLE_EQ(root.gain, root.impurity) << name;
    EXPECT_EQ(root.features, std::vector<std::uint32_t>{0});
    EXPECT_EQ(root.numPartitions, 2u);
    EXPECT_EQ(root.binToPartition.size(), 3u) << "two learned bins and the missing-value bin";
    EXPECT_TRUE(arma::all(root.routingFeatures == IndexColumn{0}));
    EXPECT_EQ(root.splitClassCounts.size(), 3u);
    // The last entry belongs to the missing-value bin. It stays in the list with zero weight
    // because no training value was missing.
    EXPECT_EQ(root.splitBinWeights, (std::vector<double>{2.0, 2.0, 0.0}));
    EXPECT_EQ(root.splitBinSampleCounts, (std::vector<std::uint32_t>{2, 2, 0}));
    EXPECT_TRUE(root.splitLeafStats.empty());
    EXPECT_EQ(root.sampleIndices.n_elem, 0u) << "per-sample lists are released after fit";
    EXPECT_TRUE(root.sampleBins.empty());
    EXPECT_EQ(tree.classCounts()[0], (std::vector<std::vector<double>>{{2.0, 2.0}}));

    for (std::uint32_t child : tree.childIndices()[0]) {
      EXPECT_TRUE(tree.nodes()[child].isLeaf);
      EXPECT_EQ(tree.nodes()[child].depth, 1u);
      EXPECT_EQ(tree.nodes()[child].impurity, 0.0);
      // A leaf still reports two partitions, so isLeaf, not this count, tells whether a node has
      // children.
      EXPECT_EQ(tree.nodes()[child].numPartitions, 2u);
    }
    // The leaf is found by routing a value instead of by child index, so the test does not depend
    // on which partition got the lower values.
    EXPECT_EQ(tree.classCounts()[leafFor(tree, oneValue(1.5f))], (std::vector<std::vector<double>>{{2.0, 0.0}}));
    EXPECT_EQ(tree.classCounts()[leafFor(tree, oneValue(3.5f))], (std::vector<std::vector<double>>{{0.0, 2.0}}));

    // 2.5 lies halfway between the two middle samples and must still go to class 0, while 2.6 goes
    // to class 1. The last two values lie outside the training range and must land in the outer
    // leaves.
    const FloatMatrix probe{{1.0f, 2.5f, 2.6f, 100.0f, -5.0f}};
    const LabelMatrix predicted = tree.predict(probe);
    EXPECT_TRUE(arma::all(arma::vectorise(predicted) == arma::Col<std::uint32_t>{0, 0, 1, 1, 0})) << predicted;

    // A missing value follows the partition of the last bin.
    const std::uint32_t nanLeaf = tree.childIndices()[0][root.binToPartition.back()];
    EXPECT_EQ(leafFor(tree, oneValue(kNaN)), nanLeaf);

    EXPECT_TRUE(arma::approx_equal(tree.featureImportance(), arma::vec{1.0}, "absdiff", 0.0));
    const auto proba = tree.predictProba(X);
    // Rows are classes and columns are samples, so each column sums to 1.
    EXPECT_TRUE(arma::approx_equal(proba[0], arma::Mat<float>{{1, 1, 0, 0}, {0, 0, 1, 1}}, "absdiff", 0.0f));
  }
}

TEST(ClassificationLearner, CategoricalFeatureSplitsOffTheCategoryOfTheMinorityClass) {
  // Row 0 is a constant continuous feature (its discretizer learns one leaf and is dropped);
  // rows 1..3 are the one-hot columns of categories A, B, C.
  const FloatMatrix X{{5, 5, 5, 5, 5, 5}, {1, 1, 0, 0, 0, 0}, {0, 0, 1, 1, 0, 0}, {0, 0, 0, 0, 1, 1}};
  const LabelMatrix y{{0u, 0u, 1u, 1u, 1u, 1u}};
  ClassificationQuorvexTree tree = ClassifierSetup{}.build();
  tree.fit(X, y, unitWeights(6), {continuous(0), categorical({1, 2, 3})});

  ASSERT_EQ(tree.numNodes(), 3u);
  const ShapeFunctionNode& root = tree.nodes()[0];
  // This is a position in the feature list, not a matrix row: the categorical feature is entry 1
  // but occupies rows 1 to 3, which routingFeatures lists below.
  EXPECT_EQ(root.feature, 1u);
  EXPECT_EQ(root.features, std::vector<std::uint32_t>{1});
  EXPECT_TRUE(arma::all(root.routingFeatures == IndexColumn{1, 2, 3}));
  // The root holds 2 and 4 samples per class, so its Gini is 1 - 1/9 - 4/9 = 4/9, and splitting
  // off category A leaves two pure children.
  EXPECT_NEAR(root.gain, 4.0 / 9.0, 1e-15);
  EXPECT_EQ(root.binToPartition.size(), 3u) << "bins [A], [B, C] and the missing-category bin";
  EXPECT_TRUE(arma::approx_equal(tree.featureImportance(), arma::vec{0.0, 1.0}, "absdiff", 0.0));

  // The columns are A, B, C and no category at all. Row 0 differs from the training value 5, which
  // must not matter because the root does not route on it.
  const FloatMatrix probe{{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  const LabelMatrix predicted = tree.predict(probe);
  EXPECT_EQ(predicted(0, 0), 0u);
  EXPECT_EQ(predicted(0, 1), 1u);
  EXPECT_EQ(predicted(0, 2), 1u);
  // A column with all one-hot rows at zero counts as a missing category and follows the partition
  // of the last bin, as a missing continuous value does.
  const std::uint32_t noCategoryLeaf = tree.childIndices()[0][root.binToPartition.back()];
  EXPECT_EQ(testing::routePath(tree, probe, 3).back(), noCategoryLeaf);
}

// Labels are f0 XOR f1, two samples per combination; row 2 is a weaker single feature.
struct XorData {
  // The columns come in equal pairs with (f0, f1) = (0,0), (1,1), (0,1), (1,0). Row 2 agrees with
  // the label in 6 of the 8 columns, which makes it useful alone but not perfect.
  FloatMatrix X{{0, 0, 1, 1, 0, 0, 1, 1}, {0, 0, 1, 1, 1, 1, 0, 0}, {0, 0, 0, 1, 1, 1, 1, 0}};
  LabelMatrix y{{0u, 0u, 0u, 0u, 1u, 1u, 1u, 1u}};
};

// Zero candidates turn the pair search off. The penalty is a handicap for pairs when they compete
// with the best single feature.
ClassifierSetup xorSetup(std::uint32_t pairwiseCandidates, double penalty) {
  ClassifierSetup setup;
  // A zero inner minimum gain lets the pair tree make the first, gainless cut of an XOR.
  setup.inner.minGainSplit = 0.0;
  setup.pairwiseCandidates = pairwiseCandidates;
  setup.pairwisePenalty = penalty;
  return setup;
}

TEST(ClassificationLearner, PairNodeLearnsAnInteractionThatNoSingleFeatureCan) {
  const XorData data;
  // Leaves out row 2, the one feature that helps alone. On either remaining row, both values hold
  // two samples of each class, so a single cut gains nothing.
  const FloatMatrix X = data.X.rows(0, 1);
  const std::vector<FeatureInfo> features{continuous(0), continuous(1)};

  ClassificationQuorvexTree single = xorSetup(0, 0.0).build();
  single.fit(X, data.y, unitWeights(8), features);
  EXPECT_EQ(single.numNodes(), 1u) << "without pairs every candidate is dropped";
  EXPECT_TRUE(arma::approx_equal(single.featureImportance(), arma::vec{0.0, 0.0}, "absdiff", 0.0));

  // A large penalty does not matter when no single feature can split the node.
  for (double penalty : {0.0, 5.0}) {
    ClassificationQuorvexTree paired = xorSetup(1, penalty).build();
    paired.fit(X, data.y, unitWeights(8), features);
    ASSERT_GT(paired.numNodes(), 1u) << "penalty " << penalty;
    const ShapeFunctionNode& root = paired.nodes()[0];
    EXPECT_EQ(root.features, (std::vector<std::uint32_t>{0, 1}));
    // For a pair node the single-feature field holds the first feature of the pair, so code that
    // needs both must read features.
    EXPECT_EQ(root.feature, 0u);
    EXPECT_TRUE(arma::all(root.routingFeatures == IndexColumn{0, 1}));
    EXPECT_TRUE(paired.hasPairNodes());
    // The root has four samples per class, impurity 0.5, and pure children. The value is the same
    // at penalty 5, so the penalty affects the choice of the split but not the recorded gain.
    EXPECT_DOUBLE_EQ(root.gain, 0.5);
    // A pair node's gain is shared equally between its two features.
    EXPECT_TRUE(arma::approx_equal(paired.featureImportance(), arma::vec{0.5, 0.5}, "absdiff", 0.0));
    EXPECT_TRUE(arma::all(arma::vectorise(paired.predict(X)) == arma::vectorise(data.y))) << "penalty " << penalty;
  }
}

TEST(ClassificationLearner, PairMustBeatTheBestSingleFeatureIncludingItsPenalty) {
  // Feature 2 alone reaches a child impurity of 0.375; the XOR pair reaches 0.
  const XorData data;
  // Feature 2 sends three samples of one class and one of the other to each side: 1 - 9/16 - 1/16
  // = 0.375. A pair therefore wins at penalty 0.374 and loses at 0.5. With one candidate, the
  // search must still pick features 0 and 1 although neither helps alone.
  const std::vector<FeatureInfo> features{continuous(0), continuous(1), continuous(2)};
  struct Case {
    std::uint32_t pairwiseCandidates;
    double penalty;
    std::vector<std::uint32_t> rootFeatures;
  } cases[] = {{1, 0.0, {0, 1}}, {3, 0.0, {0, 1}}, {3, 0.374, {0, 1}}, {3, 0.5, {2}}, {1, 0.5, {2}}};
  for (const Case& c : cases) {
    ClassificationQuorvexTree tree = xorSetup(c.pairwiseCandidates, c.penalty).build();
    tree.fit(data.X, data.y, unitWeights(8), features);
    ASSERT_GT(tree.numNodes(), 1u);
    EXPECT_EQ(tree.nodes()[0].features, c.rootFeatures)
        << "pairs " << c.pairwiseCandidates << ", penalty " << c.penalty;
  }
}

TEST(ClassificationLearner, FitChecksArgumentsInOrderBeforeTouchingTheModel) {
  const FloatMatrix X{{1, 2, 3, 4}};
  const LabelMatrix y{{0u, 0u, 1u, 1u}};
  const std::vector<FeatureInfo> features{continuous(0)};
  ClassificationQuorvexTree tree = ClassifierSetup{}.build();
  tree.fit(X, y, unitWeights(4), features);
  // Taken from a successful fit, so the comparison after each rejected call shows that the earlier
  // model survives unchanged.
  const std::string before = treeFingerprint(tree);

  // Several cases break two rules at once, and the expected message names the one checked first.
  // In the first case both the label columns and the weight length are wrong, and the column error
  // must win.
  struct Case {
    std::string name;
    std::function<void(ClassificationQuorvexTree&)> fit;
    std::string message;
  } cases[] = {
      {"column counts differ",
       [&](auto& t) { t.fit(X, LabelMatrix(1, 3, arma::fill::zeros), unitWeights(2), features); },
       "ClassificationQuorvexTree::fit: X.n_cols must match y.n_cols"},
      {"no outputs before no features",
       [&](auto& t) { t.fit(FloatMatrix(0, 4), LabelMatrix(0, 4), unitWeights(4), features); },
       "ClassificationQuorvexTree::fit: y must have at least one output (row)"},
      {"no features", [&](auto& t) { t.fit(FloatMatrix(0, 4), y, unitWeights(4), features); },
       "ClassificationQuorvexTree::fit: X must have at least one feature (row)"},
      {"label equal to the class count before weight length",
       [&](auto& t) { t.fit(X, LabelMatrix{{0u, 2u, 1u, 1u}}, unitWeights(3), features); },
       "ClassificationQuorvexTree::fit: label >= numClasses"},
      {"weights of the wrong length", [&](auto& t) { t.fit(X, y, unitWeights(5), features); },
       "ClassificationQuorvexTree::fit: sample_weights length must match number of samples"},
  };
  for (const Case& c : cases) {
    qvx::testing::expectError<std::invalid_argument>([&] { c.fit(tree); }, c.message, c.name);
    EXPECT_TRUE(tree.isFitted()) << c.name;
    EXPECT_EQ(treeFingerprint(tree), before) << c.name;
  }

  ClassifierSetup twoOutputs;
  // Two class counts against three label rows: the length is neither 1 nor the number of outputs.
  twoOutputs.numClasses = {3, 3};
  ClassificationQuorvexTree mismatched = twoOutputs.build();
  qvx::testing::expectError<std::invalid_argument>(
      [&] { mismatched.fit(X, LabelMatrix(3, 4, arma::fill::zeros), unitWeights(4), features); },
      "ClassificationQuorvexTree::fit: numClasses length must be 1 or match y.n_rows", "mismatched.fit");
  ClassifierSetup perOutput;
  // Labels are checked against their own output's class count: the 3 in the second row is valid
  // for four classes but would be rejected for two.
  perOutput.numClasses = {2, 4};
  ClassificationQuorvexTree ok = perOutput.build();
  ok.fit(X, LabelMatrix{{0u, 1u, 1u, 0u}, {3u, 3u, 0u, 2u}}, unitWeights(4), features);
  EXPECT_EQ(ok.classesPerOutput(), (std::vector<std::uint32_t>{2, 4}));
}

TEST(ClassificationLearner, NodeClassCountsMatchTheWeightedSamplesRoutedThroughThem) {
  // Two outputs sharing one class count, random weights with zeros, missing values, a one-hot
  // categorical feature and three children per split.
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const std::uint32_t n = 120;
  FloatMatrix X(5, n, arma::fill::zeros);
  LabelMatrix y(2, n);
  WeightRow w(n);
  for (std::uint32_t j = 0; j < n; ++j) {
    // Missing values are drawn at random for about a tenth of the samples.
    X(0, j) = unit(gen) < 0.1f ? kNaN : unit(gen) * 10.0f;
    X(1, j) = std::floor(unit(gen) * 4.0f);
    const std::uint32_t category = gen() % 3;
    X(2 + category, j) = 1.0f;
    // A missing X(0, j) fails the comparison and adds 0. The sum is at most 2, so it fits three
    // classes.
    y(0, j) = (X(0, j) > 5.0f ? 1u : 0u) + (category == 2 ? 1u : 0u);
    y(1, j) = static_cast<std::uint32_t>(X(1, j)) % 3;
    w[j] = unit(gen) < 0.15f ? 0.0f : 0.5f + unit(gen);
  }
  ClassifierSetup setup;
  // One entry is applied to both outputs; classesPerOutput must report it expanded to {3, 3}.
  setup.numClasses = {3};
  setup.numPartitions = 3;
  setup.pairwiseCandidates = 2;
  setup.seed = 11;
  ClassificationQuorvexTree tree = setup.build();
  tree.fit(X, y, w, {continuous(0), continuous(1), categorical({2, 3, 4})});

  ASSERT_GT(tree.numNodes(), 3u);
  EXPECT_EQ(tree.classesPerOutput(), (std::vector<std::uint32_t>{3, 3}));
  ASSERT_EQ(tree.classCounts().size(), tree.numNodes());
  // Routes the training data through the finished tree, which gives a count independent of the
  // bookkeeping during the fit. Inner nodes are compared too, so a sample must be listed at each
  // node it passes.
  const auto perNode = samplesPerNode(tree, X);
  for (std::uint32_t id = 0; id < tree.numNodes(); ++id) {
    std::vector<std::vector<double>> expected(2, std::vector<double>(3, 0.0));
    for (std::uint32_t j : perNode[id]) {
      for (std::uint32_t k = 0; k < 2; ++k) expected[k][y(k, j)] += w[j];
    }
    for (std::uint32_t k = 0; k < 2; ++k) {
      for (std::uint32_t c = 0; c < 3; ++c) {
        EXPECT_NEAR(tree.classCounts()[id][k][c], expected[k][c], 1e-9) << "node " << id << " output " << k;
      }
    }
    const ShapeFunctionNode& node = tree.nodes()[id];
    EXPECT_EQ(node.id, id);
    // Impurity is recomputed from the routed counts, so it must describe the same weighted samples
    // as the stored class counts.
    EXPECT_NEAR(node.impurity, tree.impurityForClassCounts(expected), 1e-9) << "node " << id;
    if (!node.isLeaf) {
      EXPECT_EQ(tree.childIndices()[id].size(), node.numPartitions);
      // Three is an upper limit: a split may use two partitions, and the child list must match the
      // number really used.
      EXPECT_GE(node.numPartitions, 2u);
      EXPECT_LE(node.numPartitions, 3u);
    } else {
      EXPECT_TRUE(tree.childIndices()[id].empty());
      EXPECT_EQ(node.gain, 0.0);
    }
  }
  EXPECT_NEAR(arma::accu(tree.featureImportance()), 1.0, 1e-12);
}

TEST(ClassificationLearner, StoppingRulesLeaveNodesAsLeaves) {
  const FloatMatrix X{{1, 2, 3, 4, 5, 6, 7, 8}};
  const LabelMatrix alternating{{0u, 1u, 0u, 1u, 0u, 1u, 0u, 1u}};
  const LabelMatrix pure(1, 8, arma::fill::zeros);
  // The limits are given by position: minimum leaf size first, minimum gain second, depth third
  // and leaf budget fourth, with 0 meaning no limit for the last two. A minimum leaf of 5 needs 10
  // samples to split, and there are 8.
  struct Case {
    std::string name;
    LabelMatrix y;
    WeightRow w;
    GrowthLimits outer;
    std::uint32_t maxNodes;
    std::uint32_t maxLeaves;
  } cases[] = {
      {"pure root", pure, unitWeights(8), {}, 1, 1},
      {"fewer than twice the minimum leaf size", alternating, unitWeights(8), {5, 1e-7, 0, 0, 0.0}, 1, 1},
      {"zero total weight", alternating, WeightRow(8, arma::fill::zeros), {}, 1, 1},
      {"a one-leaf budget", alternating, unitWeights(8), {1, 1e-7, 0, 1, 0.0}, 1, 1},
      {"depth limit 1", alternating, unitWeights(8), {1, 1e-7, 1, 0, 0.0}, 3, 2},
      {"a two-leaf budget", alternating, unitWeights(8), {1, 1e-7, 0, 2, 0.0}, 3, 2},
  };
  for (const Case& c : cases) {
    ClassifierSetup setup;
    setup.outer = c.outer;
    ClassificationQuorvexTree tree = setup.build();
    tree.fit(X, c.y, c.w, {continuous(0)});
    // These are upper bounds, so a root that finds no worthwhile cut also passes; the cases check
    // that growth stops, not that it happens.
    EXPECT_LE(tree.numNodes(), c.maxNodes) << c.name;
    EXPECT_LE(tree.numLeaves(), c.maxLeaves) << c.name;
    for (const ShapeFunctionNode& node : tree.nodes()) EXPECT_LE(node.depth, 1u) << c.name;
  }

  ClassificationQuorvexTree weightless = ClassifierSetup{}.build();
  weightless.fit(X, alternating, WeightRow(8, arma::fill::zeros), {continuous(0)});
  // With no weight there are no class shares to compute: impurity is 0, probabilities are uniform
  // at 0.5, and the tie goes to the lowest class.
  EXPECT_EQ(weightless.nodes()[0].impurity, 0.0);
  EXPECT_EQ(weightless.predictProba(X)[0](1, 0), 0.5f);
  EXPECT_EQ(weightless.predict(X)(0, 0), 0u);
}

TEST(ClassificationLearner, SameRandomStateGrowsTheSameTree) {
  std::mt19937 gen(23);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const std::uint32_t n = 150, numFeatures = 9;
  FloatMatrix X(numFeatures, n);
  LabelMatrix y(1, n);
  for (std::uint32_t j = 0; j < n; ++j) {
    for (std::uint32_t f = 0; f < numFeatures; ++f) X(f, j) = unit(gen);
    // The sum of two conditions gives labels 0 to 2. It depends on three of the nine features, so
    // the rest are noise that a changed random choice could pick up.
    y(0, j) = (X(0, j) + X(3, j) > 1.0f ? 1u : 0u) + (X(5, j) > 0.7f ? 1u : 0u);
  }
  std::vector<FeatureInfo> features;
  for (std::uint32_t f = 0; f < numFeatures; ++f) features.push_back(continuous(f));

  // Runs with and without a feature sampler, since the sampler adds random choices that must also
  // follow from the seed.
  for (bool bagging : {false, true}) {
    ClassifierSetup setup;
    setup.numClasses = {3};
    setup.numPartitions = 3;
    setup.seed = 77;
    if (bagging) setup.sampler = makeFeatureBaggingSqrt();
    ClassificationQuorvexTree first = setup.build();
    ClassificationQuorvexTree second = setup.build();
    first.fit(X, y, unitWeights(n), features);
    second.fit(X, y, unitWeights(n), features);
    const std::string fingerprint = treeFingerprint(first);
    // Guards against a trivial pass: a tree of a single node would match its twin whatever the
    // seed did.
    EXPECT_GT(first.numNodes(), 3u);
    EXPECT_EQ(treeFingerprint(second), fingerprint) << "bagging " << bagging;
    // Refitting the same object must give the same tree, so the random state has to start again
    // from the seed at each fit instead of continuing where the last one stopped.
    first.fit(X, y, unitWeights(n), features);
    EXPECT_EQ(treeFingerprint(first), fingerprint) << "refit, bagging " << bagging;
    EXPECT_EQ(first.classCounts(), second.classCounts());
  }
}

}  // namespace
}  // namespace qvx
