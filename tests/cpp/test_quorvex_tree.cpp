// The estimators' construction checks, routing and the three predictions, feature importance
// and every query error, on trees built by hand with fixed cut points.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <typeinfo>

#include "support/expect_error.hpp"
#include "support/fixed_discretizer.hpp"
#include "support/quorvex_tree_test_access.hpp"
#include "tree/quorvex_tree.hpp"

namespace qvx {
namespace {

using Access = QuorvexTreeTestAccess;
using testing::fixedDiscretizer;

// Queries trees that are put together by hand instead of being fitted, so every expected value can
// be traced on paper. HandTree fixes the topology, handSamples supplies the columns to route, and
// handClassifier and handRegressor attach per-node counts or predictions on top of it. Access
// writes this state straight into an estimator built by makeClassifier or makeRegressor, and the
// public queries then read it back. The error tests start from the same working tree and damage
// one part at a time, so a failure points to that part.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A rejected configuration throws from inside this call, which lets the construction cases use it
// directly as the action under test. The defaults describe a valid estimator with one output of
// three classes, so a case only spells out arguments up to the one it wants to break.
ClassificationQuorvexTree makeClassifier(Criterion criterion = Criterion::Gini,
                                         std::vector<std::uint32_t> numClasses = {3}, std::uint32_t numPartitions = 2,
                                         FeatureSampler sampler = {}, double pairwisePenalty = 0.0) {
  return ClassificationQuorvexTree(criterion, std::move(numClasses), numPartitions, GrowthLimits{}, GrowthLimits{},
                                   CoordinateDescentSettings{}, 0, std::move(sampler), 0, pairwisePenalty);
}

RegressionQuorvexTree makeRegressor(Criterion criterion = Criterion::SquaredError, std::uint32_t numPartitions = 2,
                                    FeatureSampler sampler = {}, double pairwisePenalty = 0.0) {
  // The two bare zeros are the seed and the number of pairwise candidates; the first GrowthLimits
  // is for the outer tree and the second for the inner one.
  return RegressionQuorvexTree(criterion, numPartitions, GrowthLimits{}, GrowthLimits{}, CoordinateDescentSettings{},
                               0, std::move(sampler), 0, pairwisePenalty);
}

// Sets nothing but the position in the tree and relies on a default-constructed node already being
// a leaf; split is the one that clears the flag.
ShapeFunctionNode leaf(std::uint32_t id, std::uint32_t depth) {
  ShapeFunctionNode node;
  node.id = id;
  node.depth = depth;
  return node;
}

// Turns a leaf into a two-way split on one column. The bin map needs one entry more than the
// threshold has sides: entry 0 is for values below the cut, entry 1 for values above it, and entry
// 2 for a missing value. With {0, 1, 0} a NaN therefore follows partition 0.
ShapeFunctionNode split(std::uint32_t id, std::uint32_t depth, std::uint32_t column, float threshold,
                        std::vector<std::uint32_t> binToPartition) {
  ShapeFunctionNode node = leaf(id, depth);
  node.isLeaf = false;
  // Has to agree with the length of the node's child list, because partition numbers index that
  // list.
  node.numPartitions = 2;
  node.feature = column;
  node.features = {column};
  // Routing reads its column from here, while pair detection looks at `features`; the tests change
  // one without the other, so the two must be set separately.
  node.routingFeatures = IndexColumn{column};
  node.binToPartition = std::move(binToPartition);
  node.innerDiscretizer = fixedDiscretizer({threshold});
  return node;
}

// Root (column 0, cut 0.5): bin 0 -> node 1, bin 1 -> node 2, missing -> node 1.
// Node 2 (column 2, cut 10): bin 0 -> node 3, bin 1 -> node 4, missing -> node 4.
struct HandTree {
  // The position in this vector must equal the node's id, since child lists refer to nodes by
  // index.
  std::vector<ShapeFunctionNode> nodes{split(0, 0, 0, 0.5f, {0, 1, 0}), leaf(1, 1), split(2, 1, 2, 10.0f, {0, 1, 1}),
                                       leaf(3, 2), leaf(4, 2)};
  // children[i][p] is the node reached from node i through partition p, so partition 1 of node 2
  // gives children[2][1] = 4. Leaves keep an empty list, because this vector must stay as long as
  // `nodes`.
  std::vector<std::vector<std::uint32_t>> children{{1, 2}, {}, {3, 4}, {}, {}};
};

// Samples reaching leaves 1, 3, 4, 1 (missing at the root), 4 (missing at node 2).
FloatMatrix handSamples() {
  // Samples are matrix columns and features are rows. The middle row is never read by the hand
  // tree, whose splits use rows 0 and 2. Sample 2 shows a full path: 0.9 is above 0.5 and leads to
  // node 2, then 20 is above 10 and leads to leaf 4.
  return FloatMatrix{{0.2f, 0.9f, 0.9f, kNaN, 0.9f}, {7.0f, 7.0f, 7.0f, 7.0f, 7.0f}, {0.0f, 5.0f, 20.0f, 0.0f, kNaN}};
}

// Output 0 has 3 classes, output 1 has 2. Leaf 3 ties classes 1 and 2 on output 0 and stores
// a single count for output 1; leaf 4 has no weight at all.
ClassificationQuorvexTree handClassifier() {
  // The class counts per output given here must match the sizes passed to setClassCounts below.
  ClassificationQuorvexTree tree = makeClassifier(Criterion::Gini, {3, 2});
  HandTree hand;
  Access::installTree(tree, hand.nodes, hand.children);
  // Indexed by node, then output, then class. Internal nodes 0 and 2 carry counts as well, and
  // node 2 favours class 0 on output 0, so stopping there instead of at leaf 3 would change the
  // predicted class of sample 1 from 1 to 0.
  Access::setClassCounts(tree, {3, 2},
                         {{{5, 5, 5}, {5, 5}},
                          {{1, 3, 2}, {0, 4}},
                          {{4, 2, 3}, {2, 1}},
                          {{0, 4, 4}, {3}},
                          {{0, 0, 0}, {0, 0}}});
  return tree;
}

RegressionQuorvexTree handRegressor() {
  RegressionQuorvexTree tree = makeRegressor();
  HandTree hand;
  Access::installTree(tree, hand.nodes, hand.children);
  // One list per node, for two outputs. The 9.0 pair sits on internal node 2 and must never appear
  // in a prediction, and leaf 3 holds a single value to exercise the padding of output 1.
  Access::setLeafPredictions(tree, 2, {{0.0, 0.0}, {1.5, -1.0}, {9.0, 9.0}, {3.0}, {4.0, 4.5}});
  return tree;
}

// Stands in for the exception type in the case tables, where a template argument cannot be stored.
// std::invalid_argument derives from std::logic_error, so the two need separate entries to be told
// apart.
enum class ErrorKind { InvalidArgument, Logic, Runtime };

// Maps the runtime kind to the matching template instantiation, so one loop can run cases that
// expect different exception types.
void expectError(const std::function<void()>& action, ErrorKind kind, const std::string& message,
                 const std::string& caseName) {
  switch (kind) {
    case ErrorKind::InvalidArgument:
      return qvx::testing::expectExactError<std::invalid_argument>(action, message, caseName);
    case ErrorKind::Logic:
      return qvx::testing::expectExactError<std::logic_error>(action, message, caseName);
    case ErrorKind::Runtime:
      return qvx::testing::expectExactError<std::runtime_error>(action, message, caseName);
  }
}

// Several cases carry more than one fault and so pin the order of the checks: criterion, empty
// numClasses, classes per output, numPartitions, then the penalty. The one-partition cases, for
// instance, also pass a NaN penalty and must still report numPartitions.
TEST(QuorvexTreeConstruction, RejectsInvalidConfigurationsInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    // Holds the construction as a closure, so nothing throws while the table itself is being
    // built.
    std::function<void()> build;
    std::string message;
  } cases[] = {
      {"classifier with SquaredError", [] { makeClassifier(Criterion::SquaredError); },
       "ClassificationQuorvexTree: criterion must be Entropy or Gini"},
      {"bad criterion wins over empty numClasses", [] { makeClassifier(Criterion::AbsoluteError, {}, 1); },
       "ClassificationQuorvexTree: criterion must be Entropy or Gini"},
      {"empty numClasses before numPartitions", [] { makeClassifier(Criterion::Gini, {}, 1); },
       "ClassificationQuorvexTree: numClasses must be non-empty"},
      {"an output with one class", [] { makeClassifier(Criterion::Entropy, {3, 1}, 1); },
       "ClassificationQuorvexTree: each output must have >= 2 classes"},
      {"classifier with one partition", [=] { makeClassifier(Criterion::Gini, {2}, 1, {}, nan); },
       "ClassificationQuorvexTree: numPartitions must be >= 2"},
      {"classifier with NaN penalty", [=] { makeClassifier(Criterion::Gini, {2}, 2, {}, nan); },
       "pairwise_penalty must be finite and non-negative"},
      {"classifier with infinite penalty", [=] { makeClassifier(Criterion::Gini, {2}, 2, {}, inf); },
       "pairwise_penalty must be finite and non-negative"},
      {"classifier with negative penalty", [] { makeClassifier(Criterion::Gini, {2}, 2, {}, -0.5); },
       "pairwise_penalty must be finite and non-negative"},
      {"regressor with Gini", [] { makeRegressor(Criterion::Gini, 1); },
       "RegressionQuorvexTree: criterion must be SquaredError or AbsoluteError"},
      {"regressor with criterion 3", [] { makeRegressor(static_cast<Criterion>(3)); },
       "RegressionQuorvexTree: criterion must be SquaredError or AbsoluteError"},
      {"regressor with one partition", [=] { makeRegressor(Criterion::AbsoluteError, 1, {}, nan); },
       "RegressionQuorvexTree: numPartitions must be >= 2"},
      {"regressor with NaN penalty", [=] { makeRegressor(Criterion::SquaredError, 2, {}, nan); },
       "pairwise_penalty must be finite and non-negative"},
      {"regressor with -inf penalty", [=] { makeRegressor(Criterion::SquaredError, 2, {}, -inf); },
       "pairwise_penalty must be finite and non-negative"},
  };
  for (const Case& c : cases) expectError(c.build, ErrorKind::InvalidArgument, c.message, c.name);

  // The accepted side of the limits: two classes, two partitions and a penalty of exactly zero are
  // the smallest legal values.
  EXPECT_NO_THROW(makeClassifier(Criterion::Entropy, {2, 5}, 2, {}, 0.0));
  EXPECT_NO_THROW(makeRegressor(Criterion::AbsoluteError, 2, {}, 0.0));
}

// An empty sampler argument has to be replaced during construction by one that returns the
// candidate list unchanged.
TEST(QuorvexTreeConstruction, NewEstimatorIsEmptyAndStoresAllFeaturesForAnEmptySampler) {
  ClassificationQuorvexTree classifier = makeClassifier();
  RegressionQuorvexTree regressor = makeRegressor();
  EXPECT_FALSE(classifier.isFitted());
  EXPECT_EQ(classifier.numNodes(), 0u);
  EXPECT_EQ(classifier.numOutputs(), 1u);
  EXPECT_EQ(regressor.numOutputs(), 1u);
  EXPECT_EQ(regressor.criterion(), Criterion::SquaredError);

  const std::vector<std::uint32_t> indices{0, 1, 2, 3};
  for (const FeatureSampler* sampler : {&Access::sampler(classifier), &Access::sampler(regressor)}) {
    // Must stop the test on failure, because the next lines call the sampler.
    ASSERT_TRUE(static_cast<bool>(*sampler));
    // Two generators with the same seed: if the next output of both still agrees after the call,
    // the sampler has consumed no random numbers. A draw here would shift everything later that
    // shares the generator.
    Rng rng(3), untouched(3);
    EXPECT_EQ((*sampler)(indices, rng), indices);
    EXPECT_EQ(rng(), untouched());
  }

  const GrowthLimits outer{3, 0.25, 4, 7, 0.0};
  // Built directly, since makeClassifier always passes default growth limits.
  ClassificationQuorvexTree limited(Criterion::Gini, {2}, 2, outer, GrowthLimits{}, CoordinateDescentSettings{}, 0,
                                    {}, 0, 0.0);
  const GrowthConfig& config = Access::growthConfig(limited);
  EXPECT_EQ(config.minLeafSize, 3u);
  EXPECT_EQ(config.minGainSplit, 0.25);
  EXPECT_EQ(config.maxDepth, 4u);
  EXPECT_EQ(config.maxLeafNodes, 7u);
  // This is 2^-52, the machine epsilon of double, and it is expected even though the last limit
  // passed above is 0.0.
  EXPECT_EQ(config.epsilon, 2.220446049250313e-16);
}

TEST(QuorvexTreePrediction, RoutesSamplesIncludingMissingValuesToTheirLeaves) {
  const ClassificationQuorvexTree tree = handClassifier();
  const LabelMatrix predicted = tree.predict(handSamples());
  // One row per output and one column per sample.
  ASSERT_EQ(predicted.n_rows, 2u);
  ASSERT_EQ(predicted.n_cols, 5u);
  // Output 0: leaf 1 -> class 1, leaf 3 ties 1/2 -> 1, leaf 4 (no weight) -> 0.
  const std::vector<std::uint32_t> expected0{1, 1, 0, 1, 0};
  // Output 1: leaf 1 -> 1, leaf 3 {3} -> 0, leaf 4 -> 0.
  const std::vector<std::uint32_t> expected1{1, 0, 0, 1, 0};
  // The five columns end in leaves 1, 3, 4, 1 and 4. Ties and weightless leaves both resolve to
  // the lowest class index, which is why leaf 3 gives class 1 and leaf 4 gives class 0.
  for (std::uint32_t j = 0; j < 5; ++j) {
    EXPECT_EQ(predicted(0, j), expected0[j]) << "sample " << j;
    EXPECT_EQ(predicted(1, j), expected1[j]) << "sample " << j;
  }
  EXPECT_EQ(tree.numLeaves(), 3u);
  EXPECT_EQ(tree.numNodes(), 5u);
  // Each split of the hand tree names a single feature.
  EXPECT_FALSE(tree.hasPairNodes());
}

TEST(QuorvexTreePrediction, ProbabilitiesAreClassSharesOrUniformForAWeightlessLeaf) {
  const ClassificationQuorvexTree tree = handClassifier();
  const std::vector<arma::Mat<float>> proba = tree.predictProba(handSamples());
  // One matrix per output, because the outputs differ in class count: 3 x 5 for the first and 2 x
  // 5 for the second.
  ASSERT_EQ(proba.size(), 2u);
  ASSERT_EQ(proba[0].n_rows, 3u);
  ASSERT_EQ(proba[1].n_rows, 2u);
  ASSERT_EQ(proba[0].n_cols, 5u);
  struct Expected {
    std::uint32_t sample;
    // Expected column of each output's matrix. Leaf 1 has counts {1, 3, 2} with total 6, hence
    // 1/6, 3/6 and 2/6; leaf 4 has total 0, where dividing would give NaN, so each class gets an
    // equal share.
    std::vector<float> output0, output1;
  } cases[] = {
      {0, {1.0f / 6, 3.0f / 6, 2.0f / 6}, {0.0f, 1.0f}},
      {1, {0.0f, 0.5f, 0.5f}, {1.0f, 0.0f}},  // the missing second count of output 1 counts as 0
      {2, {1.0f / 3, 1.0f / 3, 1.0f / 3}, {0.5f, 0.5f}},
      {3, {1.0f / 6, 3.0f / 6, 2.0f / 6}, {0.0f, 1.0f}},
      {4, {1.0f / 3, 1.0f / 3, 1.0f / 3}, {0.5f, 0.5f}},
  };
  for (const Expected& c : cases) {
    for (std::uint32_t r = 0; r < 3; ++r) EXPECT_FLOAT_EQ(proba[0](r, c.sample), c.output0[r]) << "sample " << c.sample;
    for (std::uint32_t r = 0; r < 2; ++r) EXPECT_FLOAT_EQ(proba[1](r, c.sample), c.output1[r]) << "sample " << c.sample;
  }
}

TEST(QuorvexTreePrediction, RegressionReadsLeafPredictionsPaddingShortOnesWithZero) {
  const RegressionQuorvexTree tree = handRegressor();
  const arma::mat predicted = tree.predict(handSamples());
  // Columns follow the leaves 1, 3, 4, 1, 4. Sample 1 lands in leaf 3, which stores only {3.0}, so
  // its second output reads 0.0.
  const arma::mat expected{{1.5, 3.0, 4.0, 1.5, 4.0}, {-1.0, 0.0, 4.5, -1.0, 4.5}};
  ASSERT_EQ(predicted.n_rows, 2u);
  ASSERT_EQ(predicted.n_cols, 5u);
  EXPECT_TRUE(arma::approx_equal(predicted, expected, "absdiff", 0.0)) << predicted;
}

TEST(QuorvexTreePrediction, SingleLeafTreeAndEmptyInputs) {
  ClassificationQuorvexTree classifier = makeClassifier(Criterion::Entropy, {3});
  // The root is itself a leaf, so no routing column or discretizer is needed. The child vector
  // still has to hold one empty list to match the single node.
  Access::installTree(classifier, {leaf(0, 0)}, {{}});
  Access::setClassCounts(classifier, {3}, {{{1.0, 3.0, 0.0}}});
  const FloatMatrix X(2, 4, arma::fill::zeros);
  // Class 1 has weight 3 of 4, and all four samples share that one leaf.
  EXPECT_TRUE(arma::all(arma::vectorise(classifier.predict(X)) == 1u));
  const auto proba = classifier.predictProba(X);
  EXPECT_FLOAT_EQ(proba[0](0, 3), 0.25f);
  EXPECT_FLOAT_EQ(proba[0](1, 3), 0.75f);
  EXPECT_FLOAT_EQ(proba[0](2, 3), 0.0f);

  // No samples must still give the right shape: the row count follows the outputs or classes, not
  // the input.
  const FloatMatrix none(2, 0);
  EXPECT_EQ(classifier.predict(none).n_elem, 0u);
  EXPECT_EQ(classifier.predict(none).n_rows, 1u);
  EXPECT_EQ(classifier.predictProba(none)[0].n_cols, 0u);
  // The same check on a tree whose root does split, so routing has to cope with an empty set of
  // columns.
  const RegressionQuorvexTree regressor = handRegressor();
  EXPECT_EQ(regressor.predict(none).n_cols, 0u);
}

TEST(QuorvexTreePrediction, QueryErrorsOnBrokenOrUnfittedTrees) {
  const FloatMatrix X = handSamples();
  using Mutation = std::function<void(ClassificationQuorvexTree&, RegressionQuorvexTree&)>;
  // Installs the hand tree, changed by `change`, in both estimators with root `root`.
  auto handTreeWith = [](std::function<void(HandTree&)> change, std::uint32_t root = 0) -> Mutation {
    // Captures by value, because the returned closure runs long after the arguments of
    // handTreeWith are gone.
    return [change, root](ClassificationQuorvexTree& c, RegressionQuorvexTree& r) {
      HandTree h;
      change(h);
      // Replaces only the topology. The class counts and leaf predictions set by handClassifier
      // and handRegressor stay in place, so the changed part is the one fault a query can meet.
      Access::installTree(c, h.nodes, h.children, root);
      Access::installTree(r, h.nodes, h.children, root);
    };
  };
  // Most damage is done to node 2, which samples 1, 2 and 4 pass through. A bin map of {0, 1}, for
  // example, still serves samples 1 and 2 and fails only for sample 4, whose NaN falls in bin 2.
  struct Case {
    std::string name;
    Mutation mutate;
    // Faults of the model as a whole are logic errors, faults met at a node while routing are
    // runtime errors, and a column that X does not have is an invalid argument.
    ErrorKind kind;
    std::string classMessage;  // "<op>" is replaced by the operation
    // Wider than its name: when false, predictProba is skipped as well as the regressor, and only
    // the classifier's predict is checked.
    bool regressionToo;
  } cases[] = {
      {"not fitted",
       [](auto& c, auto& r) {
         Access::setFitted(c, false);
         Access::setFitted(r, false);
       },
       ErrorKind::Logic, "<op>: model is not fitted", true},
      {"no nodes",
       [](auto& c, auto& r) {
         // Leaves the model fitted but without nodes, so the message must come from the empty-tree
         // check and not from the fitted check.
         Access::installTree(c, {}, {});
         Access::installTree(r, {}, {});
       },
       ErrorKind::Logic, "<op>: empty tree", true},
      {"root out of range",
       handTreeWith([](HandTree&) {}, 5),
       ErrorKind::Logic, "<op>: invalid root index", true},
      {"child lists shorter than nodes",
       handTreeWith([](HandTree& h) { h.children.pop_back(); }),
       ErrorKind::Logic, "<op>: childIndices/nodes size mismatch", true},
      {"partition without a child",
       handTreeWith([](HandTree& h) { h.children[2] = {3}; }),
       ErrorKind::Runtime, "<op>: child partition out of range", true},
      {"child id beyond the nodes",
       handTreeWith([](HandTree& h) { h.children[2] = {3, 99}; }),
       ErrorKind::Runtime, "<op>: child node index out of range", true},
      {"internal node without routing columns",
       handTreeWith([](HandTree& h) { h.nodes[2].routingFeatures.reset(); }),
       ErrorKind::Runtime, "routingFeatures is empty", true},
      {"routing column beyond X",
       handTreeWith([](HandTree& h) { h.nodes[2].routingFeatures = IndexColumn{3}; }),
       ErrorKind::InvalidArgument, "gatherRoutingFeatureValues: routing feature index out of range for X", true},
      {"no discretizer",
       handTreeWith([](HandTree& h) { h.nodes[2].innerDiscretizer.reset(); }),
       ErrorKind::Runtime, "innerDiscretizer is not set", true},
      {"empty bin map",
       handTreeWith([](HandTree& h) { h.nodes[2].binToPartition.clear(); }),
       ErrorKind::Runtime, "binToPartition is empty", true},
      {"bin map without the missing bin",
       handTreeWith([](HandTree& h) { h.nodes[2].binToPartition = {0, 1}; }),
       ErrorKind::Runtime, "bin out of range", true},
      {"leaf with empty class counts",
       [](auto& c, auto&) {
         // Leaf 3 has an empty count list for output 1, and sample 1 reaches it. An empty list is
         // an error, unlike the short list {3} or the all-zero counts of leaf 4.
         Access::setClassCounts(c, {3, 2}, {{{1, 1, 1}, {1, 1}}, {{1, 3, 2}, {0, 4}}, {{1, 1, 1}, {1, 1}},
                                            {{0, 4, 4}, {}}, {{0, 0, 0}, {0, 0}}});
       },
       ErrorKind::Runtime, "classification counts cannot be empty", false},
  };

  for (const Case& c : cases) {
    // Built afresh for each case, so that no damage carries over to the next one.
    ClassificationQuorvexTree classifier = handClassifier();
    RegressionQuorvexTree regressor = handRegressor();
    c.mutate(classifier, regressor);
    auto withOp = [&](const std::string& op) {
      std::string message = c.classMessage;
      const auto at = message.find("<op>");
      // Messages raised by code the operations share have no placeholder and are compared as they
      // stand.
      if (at != std::string::npos) message.replace(at, 4, op);
      return message;
    };
    expectError([&] { classifier.predict(X); }, c.kind, withOp("ClassificationQuorvexTree::predict"),
                c.name + " (predict)");
    if (c.regressionToo) {
      expectError([&] { classifier.predictProba(X); }, c.kind, withOp("ClassificationQuorvexTree::predictProba"),
                  c.name + " (predictProba)");
      expectError([&] { regressor.predict(X); }, c.kind, withOp("RegressionQuorvexTree::predict"),
                  c.name + " (regression)");
    }
  }

  RegressionQuorvexTree regressor = handRegressor();
  // Two lists for five nodes. This stays outside the table because the classifier has no such
  // vector to shorten.
  Access::setLeafPredictions(regressor, 2, {{0.0}, {1.0}});
  expectError([&] { regressor.predict(X); }, ErrorKind::Logic,
              "RegressionQuorvexTree::predict: leafPredictions/nodes size mismatch", "short leafPredictions");

  std::vector<float> values;
  const ShapeFunctionNode root = HandTree{}.nodes[0];
  // X has five columns, so 5 is the first index out of range.
  expectError([&] { gatherRoutingFeatureValues(root, X, 5, values); }, ErrorKind::InvalidArgument,
              "gatherRoutingFeatureValues: sample column out of range for X", "sample column beyond X");
  // Node 2 reads row 2, and sample 1 holds 5.0 there. The comparison also requires the output
  // vector to hold exactly that one value.
  gatherRoutingFeatureValues(HandTree{}.nodes[2], X, 1, values);
  EXPECT_EQ(values, std::vector<float>{5.0f});
}

TEST(QuorvexTreePrediction, TheFirstFailingColumnDecidesTheErrorOfABrokenTree) {
  // Column 0 reaches node 1 and column 1 reaches node 2, each broken in its own way: whatever
  // order the routing visits nodes in, the error is the one column 0 meets.
  const FloatMatrix X = handSamples();
  HandTree h;
  // Makes node 1 a split too, so that sample 0 no longer ends in a leaf there.
  h.nodes[1] = split(1, 1, 0, 0.5f, {0, 1, 0});
  // X has rows 0 to 2, so 3 is just past the end.
  h.nodes[1].routingFeatures = IndexColumn{3};
  // Gives the new split two valid children, which keeps the routing column as its only fault.
  h.children[1] = {3, 4};
  h.nodes[2].binToPartition.clear();
  ClassificationQuorvexTree classifier = handClassifier();
  Access::installTree(classifier, h.nodes, h.children);
  expectError([&] { classifier.predict(X); }, ErrorKind::InvalidArgument,
              "gatherRoutingFeatureValues: routing feature index out of range for X", "two broken nodes");

  // Without column 0, the other fault is the first one met.
  const FloatMatrix rest = X.cols(1, 4);
  // The first remaining sample goes to node 2. The old sample 3, with its NaN, still reaches node
  // 1 but comes later, so its error must not win.
  expectError([&] { classifier.predict(rest); }, ErrorKind::Runtime, "binToPartition is empty",
              "two broken nodes, first column dropped");

  // A column reaching a leaf without counts fails before a later column meets a routing fault.
  HandTree g;
  g.nodes[2].binToPartition.clear();
  ClassificationQuorvexTree leafFirst = handClassifier();
  Access::installTree(leafFirst, g.nodes, g.children);
  // Node 1 has no counts for output 1, and sample 0 stops there. Sample 1 would meet the empty bin
  // map of node 2, so finishing all routing before reading any leaf would report the wrong error.
  Access::setClassCounts(leafFirst, {3, 2},
                         {{{1, 1, 1}, {1, 1}}, {{1, 3, 2}, {}}, {{1, 1, 1}, {1, 1}}, {{0, 4, 4}, {3}}, {{0, 0, 0}, {0, 0}}});
  expectError([&] { leafFirst.predict(X); }, ErrorKind::Runtime, "classification counts cannot be empty",
              "empty leaf counts before a routing fault");
}

TEST(QuorvexTreeImportance, NormalisesCreditedGainsWithHalfForEachPairFeature) {
  ClassificationQuorvexTree tree = handClassifier();
  Access::setFitted(tree, false);
  expectError([&] { tree.featureImportance(); }, ErrorKind::Logic,
              "QuorvexTree::featureImportance: model is not fitted", "unfitted");

  // Finalising without any credited gain gives a total of 0; the result must be zeros rather than
  // the NaN of 0/0.
  Access::resetImportances(tree, 3);
  Access::finalizeImportances(tree);
  Access::setFitted(tree, true);
  EXPECT_TRUE(arma::approx_equal(tree.featureImportance(), arma::vec(3, arma::fill::zeros), "absdiff", 0.0));

  ShapeFunctionNode single;
  single.feature = 0;
  single.features = {0};
  single.gain = 3.0;
  ShapeFunctionNode pair;
  pair.feature = 1;
  pair.features = {1, 2};
  pair.gain = 2.0;
  Access::resetImportances(tree, 3);
  Access::creditImportance(tree, single);
  Access::creditImportance(tree, pair);
  Access::finalizeImportances(tree);
  // The single split credits 3 to feature 0 and the pair credits 1 to each of features 1 and 2.
  // Dividing by the total of 5 gives 0.6, 0.2 and 0.2.
  EXPECT_TRUE(arma::approx_equal(tree.featureImportance(), arma::vec{0.6, 0.2, 0.2}, "absdiff", 1e-15))
      << tree.featureImportance();
}

TEST(QuorvexTreeImportance, PairNodesAreInternalNodesWithTwoFeatures) {
  HandTree hand;
  hand.nodes[2].features = {0, 1};
  hand.nodes[3].features = {0, 1};  // a leaf never counts
  ClassificationQuorvexTree tree = makeClassifier();
  Access::installTree(tree, hand.nodes, hand.children);
  EXPECT_TRUE(tree.hasPairNodes());
  // Leaf 3 still lists two features at this point, so the false below depends on leaves being
  // ignored.
  hand.nodes[2].features = {0};
  Access::installTree(tree, hand.nodes, hand.children);
  EXPECT_FALSE(tree.hasPairNodes());
}

}  // namespace
}  // namespace qvx
