// The classification nodes' answers: raw class shares, the m-estimate towards the root's class
// distribution worked out by hand, and the estimator's node-by-node predictions reading them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixed_discretizer.hpp"
#include "support/quorvex_tree_test_access.hpp"
#include "tree/class_node_answers.hpp"
#include "tree/quorvex_tree.hpp"

namespace qvx {
namespace {

using Counts = std::vector<std::vector<std::vector<double>>>;

NodeAnswers answersFor(const Counts& counts, std::uint32_t numClasses, const ClassPrior& prior) {
  const std::vector<std::uint32_t> classes{numClasses};
  return computeNodeAnswers({counts, counts.size(), 1, classes, prior});
}

void expectFloats(const std::vector<float>& actual, const std::vector<float>& expected, const std::string& name) {
  ASSERT_EQ(actual.size(), expected.size()) << name;
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_FLOAT_EQ(actual[i], expected[i]) << name << ", entry " << i;
}

// A root of class weights {12, 4} over 8 samples: mean weight 2, prior {0.75, 0.25}. With m = 2
// every node adds pseudo-counts {3, 1}: (n p + m prior) / (n + m) with n = weight / 2.
TEST(ClassNodeAnswers, SmoothedAnswersAreTheMEstimateInUnitsOfTheMeanWeight) {
  const ClassPrior prior = makeClassPrior(2.0, {{12.0, 4.0}}, 8);
  ASSERT_EQ(prior.pseudoCounts.size(), 1u);
  EXPECT_EQ(prior.pseudoCounts[0], (std::vector<double>{3.0, 1.0}));
  EXPECT_EQ(prior.pseudoWeights[0], 4.0);
  struct Case {
    const char* name;
    std::vector<double> counts;
    float proba0;
    std::uint32_t best;
  } cases[] = {
      // n = 2, p = {0.75, 0.25}: (1.5 + 1.5) / 4.
      {"mostly class 0", {3.0, 1.0}, 0.75f, 0},
      // n = 2.5, p = {0.4, 0.6}: the prior turns the class from 1 to 0, (1 + 1.5) / 4.5.
      {"class 1 by a little", {2.0, 3.0}, 5.0f / 9.0f, 0},
      {"pure class 1", {0.0, 40.0}, 3.0f / 44.0f, 1},
      {"no weight: the prior", {0.0, 0.0}, 0.75f, 0},
      // (1 + 3) / 8 against (3 + 1) / 8: the lowest class.
      {"a tie after smoothing", {1.0, 3.0}, 0.5f, 0},
  };
  for (const Case& c : cases) {
    const NodeAnswers answers = answersFor({{c.counts}}, 2, prior);
    expectFloats(answers.proba[0], {c.proba0, 1.0f - c.proba0}, c.name);
    EXPECT_EQ(answers.classes[0], c.best) << c.name;
  }
}

TEST(ClassNodeAnswers, RawFrequenciesWithoutSmoothingOrWithoutRootSamples) {
  const ClassPrior priors[] = {makeClassPrior(0.0, {{12.0, 4.0}}, 8), makeClassPrior(2.0, {{12.0, 4.0}}, 0), {}};
  for (const ClassPrior& prior : priors) {
    EXPECT_TRUE(prior.raw());
    const NodeAnswers answers = answersFor({{{2.0, 3.0}}, {{0.0, 0.0}}, {}}, 2, prior);
    expectFloats(answers.proba[0], {0.4f, 0.6f, 0.5f, 0.5f, 0.5f, 0.5f}, "raw");
    EXPECT_EQ(answers.classes, (std::vector<std::uint32_t>{1, 0, NodeAnswers::kNoCounts}));
  }
}

TEST(ClassNodeAnswers, EveryOutputShrinksTowardsItsOwnPrior) {
  // Output 0: root {2, 2}, output 1: root {1, 3} over 4 samples; m = 4 adds the root's counts.
  const ClassPrior prior = makeClassPrior(4.0, {{2.0, 2.0}, {1.0, 3.0}}, 4);
  const std::vector<std::uint32_t> classes{2, 3};
  // Output 1 has a third class no sample has; a node without counts answers uniform.
  const Counts counts{{{1.0, 0.0}, {1.0, 0.0}}, {{}, {}}};
  const NodeAnswers answers = computeNodeAnswers({counts, 2, 2, classes, prior});
  expectFloats(answers.proba[0], {3.0f / 5, 2.0f / 5, 0.5f, 0.5f}, "output 0");
  expectFloats(answers.proba[1], {2.0f / 5, 3.0f / 5, 0.0f, 1.0f / 3, 1.0f / 3, 1.0f / 3}, "output 1");
  EXPECT_EQ(answers.classes, (std::vector<std::uint32_t>{0, 1, NodeAnswers::kNoCounts, NodeAnswers::kNoCounts}));
}

// A hand-built tree routes node by node (nothing compiled): its predictions read the same smoothed
// answers, with the prior from the root's class counts and the root's bin sample counts.
TEST(ClassNodeAnswers, NodeByNodePredictionsUseTheOptionsSmoothing) {
  ClassificationQuorvexTree tree(Criterion::Gini, {2}, 2, GrowthLimits{}, GrowthLimits{}, CoordinateDescentSettings{},
                                 0, FeatureSampler{}, 0, 0.0);
  EstimatorOptions options;
  options.leafSmoothing = 2.0;
  tree.setOptions(options);
  ShapeFunctionNode root;
  root.isLeaf = false;
  root.numPartitions = 2;
  root.features = {0};
  root.routingFeatures = IndexColumn{0};
  root.binToPartition = {0, 1, 0};
  root.innerDiscretizer = testing::fixedDiscretizer({0.5f});
  root.splitBinSampleCounts = {6, 4, 0};
  ShapeFunctionNode left, right;
  left.id = 1;
  right.id = 2;
  QuorvexTreeTestAccess::installTree(tree, {root, left, right}, {{1, 2}, {}, {}});
  QuorvexTreeTestAccess::setClassCounts(tree, {2}, {{{14.0, 6.0}}, {{12.0, 0.0}}, {{2.0, 6.0}}});
  ASSERT_FALSE(tree.hasCompiledRouter());
  const FloatMatrix X{{0.2f, 0.9f}};
  const std::vector<arma::Mat<float>> proba = tree.predictProba(X);
  // Left: n = 6, p = {1, 0}: (12 + 2.8) / 16. Right: n = 4, p = {0.25, 0.75}: (2 + 2.8) / 12.
  EXPECT_FLOAT_EQ(proba[0](0, 0), 14.8f / 16.0f);
  EXPECT_FLOAT_EQ(proba[0](0, 1), 4.8f / 12.0f);
  const LabelMatrix labels = tree.predict(X);
  EXPECT_EQ(labels(0, 0), 0u);
  EXPECT_EQ(labels(0, 1), 1u);
  const NodeAnswers answers = tree.nodeAnswers();
  EXPECT_FLOAT_EQ(answers.proba[0][2 * 2], 4.8f / 12.0f);
}

}  // namespace
}  // namespace qvx
