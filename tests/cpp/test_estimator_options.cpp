// The estimator options beyond the constructor arguments: the weighted leaf priority, zero weights
// as absent samples, the environment switches QuorvexTrees turns into absolute-error settings, and
// the inner minimum leaf size under the node-relative limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/estimator_options.hpp"
#include "support/fit_inputs.hpp"
#include "support/scoped_env.hpp"
#include "support/tree_fingerprint.hpp"
#include "tree/quorvex_tree.hpp"

namespace qvx {
namespace {

TEST(AbsoluteErrorSettingsFromEnvironment, RefinementOnlyForTheExactEnablingValues) {
  struct Case {
    const char* value;  // nullptr = unset
    bool refine;
  };
  const Case cases[] = {{nullptr, false}, {"", false},    {"True", false}, {"0", false}, {"yes ", false},
                        {"1", true},      {"true", true}, {"TRUE", true},  {"yes", true}};
  ScopedEnv backend("QVXLEARN_MAE_BACKEND", nullptr);
  for (const Case& c : cases) {
    ScopedEnv env("QVXLEARN_MAE_CD", c.value);
    const AbsoluteErrorSettings settings = absoluteErrorSettingsFromEnvironment();
    const std::string where = c.value ? std::string("\"") + c.value + "\"" : "unset";
    EXPECT_EQ(settings.refine, c.refine) << where;
    EXPECT_EQ(settings.backend, MaeBackend::MergedLists) << where;
  }
}

TEST(AbsoluteErrorSettingsFromEnvironment, BackendByExactCaseSensitiveName) {
  struct Case {
    const char* value;  // nullptr = unset
    MaeBackend backend;
  };
  const Case cases[] = {{nullptr, MaeBackend::MergedLists}, {"", MaeBackend::MergedLists},
                        {"sort", MaeBackend::Sort},         {"Sort", MaeBackend::Sort},
                        {"SORT", MaeBackend::MergedLists},  {"bst", MaeBackend::Bst},
                        {"Bst", MaeBackend::Bst},           {"BST", MaeBackend::MergedLists},
                        {"sort ", MaeBackend::MergedLists}, {"tree", MaeBackend::MergedLists}};
  ScopedEnv refine("QVXLEARN_MAE_CD", "1");
  for (const Case& c : cases) {
    ScopedEnv env("QVXLEARN_MAE_BACKEND", c.value);
    const AbsoluteErrorSettings settings = absoluteErrorSettingsFromEnvironment();
    const std::string where = c.value ? std::string("\"") + c.value + "\"" : "unset";
    EXPECT_EQ(settings.backend, c.backend) << where;
    EXPECT_TRUE(settings.refine) << where;
  }
}

// Pairs are evaluated when numPartitions is above 2.
RegressionQuorvexTree regressor(Criterion criterion, std::uint32_t numPartitions, GrowthLimits outer,
                                const EstimatorOptions& options) {
  RegressionQuorvexTree tree(criterion, numPartitions, outer, GrowthLimits{}, CoordinateDescentSettings{}, 0,
                             FeatureSampler{}, numPartitions > 2 ? 1 : 0, 0.0);
  tree.setOptions(options);
  return tree;
}

// Two groups told apart by column 0: A, two samples with targets 0 and 10 (its best split gains 25),
// and B, a hundred samples with targets 99 and 101 (its best split gains 1). With room for one split
// after the root, the decrease alone splits A; weighed by the share of the weight it splits B.
TEST(InnerMinLeafSizeForNode, CapsInSmallNodesThenRaisesToTheBinFraction) {
  struct Case {
    std::uint32_t fixed;
    double minBinFraction;
    double smallNodeFraction;
    std::uint64_t nodeSamples;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {5, 0.0, 0.0, 1000, 5},   // both off: the fixed minimum
      {5, 0.1, 0.0, 1000, 100},  // raised to a tenth of the node
      {5, 0.1, 0.0, 30, 5},      // ceil(3) is below the fixed minimum
      {5, 0.1, 0.0, 41, 5},      // ceil(4.1) = 5
      {5, 0.1, 0.0, 51, 6},      // ceil(5.1) = 6
      {5, 0.0, 0.25, 8, 2},      // capped in a small node
      {5, 0.0, 0.25, 1000, 5},   // no cap above the fixed minimum
      {5, 0.0, 0.01, 20, 1},     // at least one sample
      {20, 0.1, 0.2, 50, 10},    // capped: ceil(10), above the bin fraction's ceil(5)
      {20, 0.1, 0.2, 500, 50},   // the fixed minimum, raised to ceil(50)
      {1, 0.0, 1.0, 7, 1},       // a cap above the fixed minimum changes nothing
  };
  for (const Case& c : cases) {
    const NodeRelativeLimits limits{c.minBinFraction, c.smallNodeFraction, 0.0};
    EXPECT_EQ(innerMinLeafSizeForNode(c.fixed, limits, c.nodeSamples), c.expected)
        << c.fixed << " " << c.minBinFraction << " " << c.smallNodeFraction << " " << c.nodeSamples;
  }
}

TEST(LeafPriority, WeightedGainExpandsTheHeavierNodeFirstUnderABudget) {
  const std::uint32_t n = 102;
  FloatMatrix X(2, n);
  FloatMatrix y(1, n);
  for (std::uint32_t j = 0; j < n; ++j) {
    const bool groupA = j < 2;
    X(0, j) = groupA ? 0.0f : 1.0f;
    X(1, j) = static_cast<float>(j % 2);
    y(0, j) = groupA ? 10.0f * static_cast<float>(j) : (j % 2 ? 101.0f : 99.0f);
  }
  struct Case {
    LeafPriority priority;
    std::uint32_t splitChildSamples;
  } cases[] = {{LeafPriority::Gain, 2}, {LeafPriority::WeightedGain, 100}};
  for (const Case& c : cases) {
    GrowthLimits outer;
    outer.maxLeafNodes = 3;
    EstimatorOptions options;
    options.leafPriority = c.priority;
    RegressionQuorvexTree tree = regressor(Criterion::SquaredError, 2, outer, options);
    tree.fit(X, y, testing::unitWeights(n), {testing::continuous(0), testing::continuous(1)});
    const std::string name = c.priority == LeafPriority::Gain ? "gain" : "weighted gain";

    ASSERT_EQ(tree.numNodes(), 5u) << name;
    EXPECT_EQ(tree.nodes()[0].features, std::vector<std::uint32_t>{0}) << name;
    std::uint32_t splitChild = 0;
    for (const std::uint32_t child : tree.childIndices()[0]) {
      if (!tree.nodes()[child].isLeaf) splitChild = child;
    }
    ASSERT_NE(splitChild, 0u) << name;
    EXPECT_EQ(tree.leafNumSamples()[splitChild], c.splitChildSamples) << name;
  }
}

// Every third sample gets weight 0 in the full data and is left out of the reduced data; the
// zero-weight samples carry targets and values of their own.
TEST(ZeroWeightAbsent, FittingWithZeroWeightsEqualsFittingWithoutThoseSamples) {
  const std::uint32_t n = 150;
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  FloatMatrix X(4, n, arma::fill::zeros);
  FloatMatrix y(1, n);
  WeightRow w(n);
  std::vector<std::uint32_t> kept;
  for (std::uint32_t j = 0; j < n; ++j) {
    const bool absent = j % 3 == 0;
    X(0, j) = absent ? 20.0f * unit(gen) : 10.0f * unit(gen);
    X(1 + gen() % 3, j) = 1.0f;
    y(0, j) = absent ? 100.0f * unit(gen) : (X(0, j) > 4.0f ? 3.0f : 0.0f) + 2.0f * X(1, j) + unit(gen);
    w[j] = absent ? 0.0f : 0.5f + unit(gen);
    if (!absent) kept.push_back(j);
  }
  const arma::uvec columns = arma::conv_to<arma::uvec>::from(kept);
  const FloatMatrix keptX = X.cols(columns);
  const FloatMatrix keptY = y.cols(columns);
  const WeightRow keptW = w.cols(columns);
  const std::vector<FeatureInfo> features{testing::continuous(0), testing::categorical({1, 2, 3})};
  EstimatorOptions absent;
  absent.zeroWeightAbsent = true;
  for (Criterion criterion : {Criterion::SquaredError, Criterion::AbsoluteError}) {
    const std::string name = criterion == Criterion::SquaredError ? "squared" : "absolute";
    RegressionQuorvexTree withZeros = regressor(criterion, 3, GrowthLimits{}, absent);
    withZeros.fit(X, y, w, features);
    RegressionQuorvexTree withoutSamples = regressor(criterion, 3, GrowthLimits{}, EstimatorOptions{});
    withoutSamples.fit(keptX, keptY, keptW, features);
    RegressionQuorvexTree present = regressor(criterion, 3, GrowthLimits{}, EstimatorOptions{});
    present.fit(X, y, w, features);

    ASSERT_GT(withZeros.numNodes(), 3u) << name;
    EXPECT_EQ(testing::treeFingerprint(withZeros), testing::treeFingerprint(withoutSamples)) << name;
    EXPECT_EQ(withZeros.leafNumSamples(), withoutSamples.leafNumSamples()) << name;
    EXPECT_TRUE(arma::approx_equal(withZeros.predict(X), withoutSamples.predict(X), "absdiff", 0.0)) << name;
    // Present, they count: every node's sample count includes them.
    EXPECT_EQ(present.leafNumSamples()[0], n) << name;
  }
}

}  // namespace
}  // namespace qvx
