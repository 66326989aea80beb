// Inputs that used to give wrong trees or failures: unusable weights, targets and feature
// columns are refused before the estimator changes, and valid weights of very different sizes
// neither break the absolute-error tree backend nor leave negative class counts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/random.hpp"
#include "criteria/weighted_mae_tree.hpp"
#include "support/expect_error.hpp"
#include "support/fit_inputs.hpp"
#include "support/scoped_env.hpp"
#include "support/tree_fingerprint.hpp"
#include "tree/quorvex_tree.hpp"

namespace qvx {
namespace {

using testing::categorical;
using testing::continuous;
using testing::treeFingerprint;
using testing::unitWeights;

// Two kinds of input are tried on the tree estimators: values that fit must refuse, and valid
// weights so unequal that sums of them lose the small ones to rounding. For the refusals, both
// estimators are fitted once, their fingerprints are stored, the bad calls are made, and the
// fingerprints are compared at the end. For the unequal weights, seeded generators draw weights
// log-uniformly from 1e-3 to 1e9 and feed them to the absolute-error tree directly and to whole
// fits, where counts, probabilities and predictions are checked. The same seed gives the same
// data, so a reported seed reproduces a failure.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

ClassificationQuorvexTree makeClassifier() {
  return ClassificationQuorvexTree(Criterion::Gini, {2}, 2, GrowthLimits{}, GrowthLimits{}, {}, 1, {}, 0, 0.0);
}
RegressionQuorvexTree makeRegressor(Criterion criterion = Criterion::SquaredError, std::uint32_t partitions = 2) {
  return RegressionQuorvexTree(criterion, partitions, GrowthLimits{}, GrowthLimits{}, {}, 1, {}, 0, 0.0);
}

// The odd value sits at index 2 among four samples, which is why the expected messages name sample
// 2 and not the first or last one.
WeightRow weightsWith(float value) {
  WeightRow w = unitWeights(4);
  w[2] = value;
  return w;
}

// Every refusal names the argument and the first offending entry, and leaves an already
// fitted estimator exactly as it was.
TEST(FitInputs, UnusableWeightsTargetsAndColumnsAreRefusedBeforeTheModelChanges) {
  // Matrix rows are the feature columns and matrix columns are the samples: this is 3 features by
  // 4 samples. Column 3 is therefore the first index out of range.
  const FloatMatrix X{{1, 2, 3, 4}, {0, 1, 0, 1}, {1, 0, 1, 0}};
  const LabelMatrix labels{{0, 0, 1, 1}};
  const FloatMatrix targets{{0, 0, 1, 1}};
  const std::vector<FeatureInfo> features{continuous(0), categorical({1, 2})};
  ClassificationQuorvexTree classifier = makeClassifier();
  RegressionQuorvexTree regressor = makeRegressor();
  // Both models need a successful fit first; otherwise there would be no tree whose survival the
  // later comparison could show.
  classifier.fit(X, labels, unitWeights(4), features);
  regressor.fit(X, targets, unitWeights(4), features);
  const std::string classifierBefore = treeFingerprint(classifier);
  const std::string regressorBefore = treeFingerprint(regressor);

  struct Case {
    const char* name;
    WeightRow weights;
    FloatMatrix targets;  // regression only
    std::vector<FeatureInfo> features;
    const char* message;  // after "ClassName::fit: "
  };
  // The infinity is in the second row at sample 2, so the message must add the output number,
  // which it leaves out when y has one output.
  const FloatMatrix twoOutputs{{0, 0, 1, 1}, {1, 1, kInf, 0}};
  const Case cases[] = {
      {"negative weight", weightsWith(-1.0f), targets, features,
       "sample_weight must be finite and non-negative; sample 2 has -1"},
      {"NaN weight", weightsWith(kNaN), targets, features,
       "sample_weight must be finite and non-negative; sample 2 has nan"},
      {"infinite weight", weightsWith(kInf), targets, features,
       "sample_weight must be finite and non-negative; sample 2 has inf"},
      {"second column of a continuous feature beyond X",
       unitWeights(4),
       targets,
       {{0, IndexColumn{0, 99}}},
       "features[0] lists column 99 but X has 3 columns"},
      {"last column of a categorical feature beyond X",
       unitWeights(4),
       targets,
       {continuous(0), categorical({1, 3})},
       "features[1] lists column 3 but X has 3 columns"},
  };
  // The same bad input goes to both estimators, and the expected texts differ only in the class
  // name in front. The classifier gets the valid labels and ignores the targets field.
  for (const Case& c : cases) {
    testing::expectError<std::invalid_argument>([&] { classifier.fit(X, labels, c.weights, c.features); },
                                                std::string("ClassificationQuorvexTree::fit: ") + c.message, c.name);
    testing::expectError<std::invalid_argument>([&] { regressor.fit(X, c.targets, c.weights, c.features); },
                                                std::string("RegressionQuorvexTree::fit: ") + c.message, c.name);
  }
  // These cases go to the regressor alone, because the classifier takes integer labels, which
  // cannot hold NaN or infinity.
  const Case targetCases[] = {
      {"NaN target", unitWeights(4), FloatMatrix{{0, kNaN, 1, 1}}, features, "y must be finite; sample 1 has nan"},
      {"infinite target of a second output", unitWeights(4), twoOutputs, features,
       "y must be finite; sample 2 (output 1) has inf"},
  };
  for (const Case& c : targetCases) {
    testing::expectError<std::invalid_argument>([&] { regressor.fit(X, c.targets, c.weights, c.features); },
                                                std::string("RegressionQuorvexTree::fit: ") + c.message, c.name);
  }
  EXPECT_TRUE(classifier.isFitted());
  EXPECT_TRUE(regressor.isFitted());
  // isFitted alone would also hold for a model refitted on bad data; equal fingerprints show that
  // the earlier tree is still there.
  EXPECT_EQ(treeFingerprint(classifier), classifierBefore);
  EXPECT_EQ(treeFingerprint(regressor), regressorBefore);
}

TEST(FitInputs, EmptyContinuousIndicesStillFailWithAnIndexErrorAndLeaveTheModelUnfitted) {
  const FloatMatrix X{{1, 2, 3, 4}};
  ClassificationQuorvexTree classifier = makeClassifier();
  classifier.fit(X, LabelMatrix{{0, 0, 1, 1}}, unitWeights(4), {continuous(0)});
  // Unlike the refusals above, this failure is a std::out_of_range and costs the earlier model:
  // the estimator was fitted one line before and afterwards has no nodes.
  EXPECT_THROW(classifier.fit(X, LabelMatrix{{0, 0, 1, 1}}, unitWeights(4), {{0, IndexColumn{}}}), std::out_of_range);
  EXPECT_FALSE(classifier.isFitted());
  EXPECT_EQ(classifier.numNodes(), 0u);
}

// Float weights from 1e-3 to 1e9 on few distinct values: adding and removing them leaves
// residues far above 1e-15 on a node, which used to fail as an underflow or a missing key.
TEST(WeightedMAETree, RemovingWhatWasInsertedNeverFailsWithWeightsOfVeryDifferentSizes) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    Rng rng(seed);
    WeightedMAETree tree;
    std::vector<std::pair<float, float>> live;
    for (int step = 0; step < 400; ++step) {
      if (live.empty() || uniformBelow(rng, 100) < 55) {
        const auto value = static_cast<float>(uniformBelow(rng, 4));
        // Shifting a 64-bit draw right by 11 leaves 53 bits, and scaling by 2^-53 maps them into
        // [0, 1). A draw of 0.5 gives the exponent -3 + 6 = 3, a weight of 1000.
        const auto weight = static_cast<float>(std::pow(10.0, -3.0 + 12.0 * (rng() >> 11) * 0x1p-53));
        tree.insert(value, weight);
        live.emplace_back(value, weight);
      } else {
        const std::size_t at = uniformBelow(rng, live.size());
        ASSERT_NO_THROW(tree.erase(live[at].first, live[at].second)) << "seed " << seed << " step " << step;
        // The last pair fills the gap, so removal takes constant time. The order of live does not
        // matter, since the next victim is drawn at random.
        live[at] = live.back();
        live.pop_back();
      }
    }
    // Erasing the remaining pairs empties the tree. Rounding residues are then all that could be
    // left, so the deviation must be exactly 0, not merely close to it.
    for (const auto& [value, weight] : live) ASSERT_NO_THROW(tree.erase(value, weight)) << "seed " << seed;
    EXPECT_EQ(tree.medianAndDeviation().deviation, 0.0) << "seed " << seed;
    EXPECT_NO_THROW(tree.checkInvariants()) << "seed " << seed;
  }
}

// Fits on weights spanning twelve orders of magnitude.
struct SpreadWeights {
  FloatMatrix X;
  LabelMatrix labels;
  FloatMatrix targets;
  WeightRow weights;
};

SpreadWeights spreadWeights(std::uint64_t seed, arma::uword n) {
  Rng rng(seed);
  SpreadWeights data{FloatMatrix(2, n), LabelMatrix(1, n), FloatMatrix(1, n), WeightRow(n)};
  for (arma::uword i = 0; i < n; ++i) {
    data.X(0, i) = static_cast<float>((rng() >> 11) * 0x1p-53);
    data.X(1, i) = static_cast<float>((rng() >> 11) * 0x1p-53);
    data.labels(0, i) = static_cast<std::uint32_t>(uniformBelow(rng, 2));
    // Four distinct targets, 5 to 8, give many ties, so many weights of very different sizes
    // gather on the same value.
    data.targets(0, i) = 5.0f + static_cast<float>(uniformBelow(rng, 4));
    data.weights[i] = static_cast<float>(std::pow(10.0, -3.0 + 12.0 * (rng() >> 11) * 0x1p-53));
  }
  return data;
}

TEST(FitInputs, ClassCountsAndProbabilitiesAreNeverNegativeWithWeightsOfVeryDifferentSizes) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    const SpreadWeights data = spreadWeights(seed, 30);
    ClassificationQuorvexTree tree = makeClassifier();
    tree.fit(data.X, data.labels, data.weights, {continuous(0)});
    for (const auto& node : tree.classCounts()) {
      for (const auto& output : node) {
        // Near 1e9 neighbouring doubles lie about 1.2e-7 apart, so adding 1e9 to 0.001 and taking
        // it away again returns 0.001 with an error of up to about 6e-8. Subtracting the 0.001 as
        // well can leave a tiny negative count, which this forbids.
        for (const double count : output) ASSERT_GE(count, 0.0) << "seed " << seed;
      }
    }
    ASSERT_GE(tree.predictProba(data.X).front().min(), 0.0f) << "seed " << seed;
  }
}

TEST(FitInputs, EveryAbsoluteErrorBackendFitsWeightsOfVeryDifferentSizes) {
  const ScopedEnv descent("QVXLEARN_MAE_CD", "1");
  for (const char* backend : {"merge", "sort", "bst"}) {
    // The variable is set before the tree is built and stays in force for the ten seeds of this
    // backend.
    const ScopedEnv env("QVXLEARN_MAE_BACKEND", backend);
    for (std::uint64_t seed = 1; seed <= 10; ++seed) {
      const SpreadWeights data = spreadWeights(seed, 40);
      RegressionQuorvexTree tree = makeRegressor(Criterion::AbsoluteError, 3);
      ASSERT_NO_THROW(tree.fit(data.X, data.targets, data.weights, {continuous(0), continuous(1)}))
          << backend << " seed " << seed;
      // A fit can finish without throwing and still store NaN or infinity in its leaves, so the
      // predictions are checked separately.
      EXPECT_TRUE(tree.predict(data.X).is_finite()) << backend << " seed " << seed;
    }
  }
}

}  // namespace
}  // namespace qvx
