// The compiled prediction of a fitted tree: the flat router reaches the leaf that node-by-node
// routing through the discretizers reaches, on seeded fits of every discretizer kind with
// non-finite values, missing categories and values sitting exactly on the bounds; the leaf
// answer tables give the predictions the leaf statistics give; and a fitted or restored model
// keeps no training-only data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "discretizers/routing_description.hpp"
#include "support/fit_inputs.hpp"
#include "support/quorvex_tree_test_access.hpp"
#include "tree/flat_bounds.hpp"
#include "tree/model_state.hpp"
#include "tree/quorvex_tree.hpp"

namespace qvx {
namespace {

using testing::categorical;
using testing::continuous;

// Fits trees on seeded data and compares what the compiled router answers with a slower reference:
// routePath for leaves, the stored leaf statistics for predictions, and std::lower_bound for
// FlatBounds. Probes are derived from the fitted tree's own bounds, so they have to be built after
// the fit. The case table is shared by the routing test and the one that saves and restores a
// model, and each case picks the classifier or the regressor by its criterion. Comparisons of
// answers are exact, without tolerance.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Rows 0-2 continuous, rows 3-6 one colour in one-hot (sometimes none), rows 7-9 one shape.
struct Data {
  FloatMatrix X;
  LabelMatrix labels;
  FloatMatrix targets;
  std::vector<FeatureInfo> features;
};

// The order of the generator calls is part of the data: an added or moved draw changes the samples
// that follow for the same seed.
Data makeData(std::uint32_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> unit;  // generator use in the test only
  Data data;
  data.X.zeros(10, n);
  data.labels.set_size(2, n);
  data.targets.set_size(1, n);
  for (std::uint32_t j = 0; j < n; ++j) {
    for (std::uint32_t r = 0; r < 3; ++r) data.X(r, j) = normal(rng);
    // Scaling and truncating gives 0 to 3; the modulo catches a float draw that rounds up to 1.0
    // and would otherwise index a row too far.
    const auto colour = static_cast<std::uint32_t>(unit(rng) * 4.0f) % 4;
    const auto shape = static_cast<std::uint32_t>(unit(rng) * 3.0f) % 3;
    // About 8 percent of the samples keep zeros in all four colour rows, the missing category. A
    // shape is set for each sample.
    if (unit(rng) > 0.08f) data.X(3 + colour, j) = 1.0f;
    data.X(7 + shape, j) = 1.0f;
    // One draw decides which sample gets a non-finite value: 0.03 puts NaN in row 0, 0.045 puts
    // plus infinity in row 1, and 0.055 puts minus infinity there.
    const float draw = unit(rng);
    if (draw < 0.04f)
      data.X(0, j) = kNaN;
    else if (draw < 0.06f)
      data.X(1, j) = draw < 0.05f ? kInf : -kInf;
    // A NaN here would spread into the signal and so into the regression targets. Row 1 can be
    // infinite but takes no part in the signal.
    const float x0 = std::isfinite(data.X(0, j)) ? data.X(0, j) : 0.0f;
    // The colour flips the sign of the effect of row 0, so neither explains the signal alone,
    // which gives pair splits something to find.
    const float signal = (colour % 2 == 1 ? x0 : -x0) + 0.5f * data.X(2, j) + 0.3f * normal(rng);
    // Gives three classes: 0.5 becomes 2, 0.0 becomes 1, and -0.5 becomes 0.
    data.labels(0, j) = signal > 0.4f ? 2u : (signal > -0.4f ? 1u : 0u);
    data.labels(1, j) = shape == 2 ? 1u : 0u;
    data.targets(0, j) = signal;
  }
  data.features = {continuous(0), continuous(1), continuous(2), categorical(IndexColumn{3, 4, 5, 6}),
                   categorical(IndexColumn{7, 8, 9})};
  return data;
}

// The training samples, then samples whose value sits on every bound of every threshold node
// (and just beyond it), with the other columns taken from the first training sample.
FloatMatrix probesFor(const QuorvexTree& tree, const FloatMatrix& X) {
  // Holds the extra samples one after another, n_rows values each, because their number is not
  // known until the whole tree has been visited.
  std::vector<float> extra;
  std::uint32_t count = 0;
  for (const ShapeFunctionNode& node : tree.nodes()) {
    if (node.isLeaf) continue;
    const RoutingDescription routing = describeRouting(*node.innerDiscretizer);
    std::vector<std::pair<std::uint32_t, double>> bounds;
    // Thresholds of a single-feature node all apply to its first routing feature, while the inner
    // nodes of a pair tree each name their own column.
    if (routing.shape == RoutingDescription::Shape::Thresholds) {
      for (const double bound : routing.thresholds) bounds.emplace_back(node.routingFeatures(0), bound);
    }
    for (const PairTreeNode& inner : routing.pairTree) {
      if (!inner.isLeaf) bounds.emplace_back(inner.column, inner.threshold);
    }
    for (const auto& [row, bound] : bounds) {
      // Narrowing the double bound to float can round it to either side. Adding the next float
      // above and below makes sure that keys on both sides of the bound are probed.
      const auto on = static_cast<float>(bound);
      for (const float value : {on, std::nextafter(on, kInf), std::nextafter(on, -kInf)}) {
        for (arma::uword r = 0; r < X.n_rows; ++r) extra.push_back(r == row ? value : X(r, 0));
        ++count;
      }
    }
  }
  FloatMatrix probes(X.n_rows, X.n_cols + count);
  probes.cols(0, X.n_cols - 1) = X;
  // Copies the buffer behind the training columns. With 10 rows, row 3 of extra sample 2 comes
  // from extra[23].
  for (std::uint32_t c = 0; c < count; ++c) {
    for (arma::uword r = 0; r < X.n_rows; ++r) probes(r, X.n_cols + c) = extra[c * X.n_rows + r];
  }
  return probes;
}

void expectSameLeaves(const QuorvexTree& tree, const FloatMatrix& probes, const std::string& name) {
  // Makes sure the compiled router exists, so that the comparison below really exercises it.
  ASSERT_TRUE(tree.hasCompiledRouter()) << name;
  const std::vector<std::uint32_t> leaves = tree.apply(probes);
  for (std::uint32_t j = 0; j < probes.n_cols; ++j) {
    // The path runs from node to node and its last entry is the leaf.
    ASSERT_EQ(leaves[j], testing::routePath(tree, probes, j).back()) << name << ", sample " << j;
  }
}

// Predictions against the leaf statistics: lowest argmax class, class shares or uniform.
void expectClassAnswers(const ClassificationQuorvexTree& tree, const FloatMatrix& probes, const std::string& name) {
  const std::vector<std::uint32_t> leaves = tree.apply(probes);
  const LabelMatrix predicted = tree.predict(probes);
  const std::vector<arma::Mat<float>> proba = tree.predictProba(probes);
  for (std::uint32_t j = 0; j < probes.n_cols; ++j) {
    const auto& counts = tree.classCounts().at(leaves[j]);
    for (std::uint32_t k = 0; k < tree.numOutputs(); ++k) {
      const std::vector<double>& c = counts.at(k);
      std::size_t best = 0;
      double sum = 0.0;
      for (std::size_t i = 0; i < c.size(); ++i) {
        // The strict comparison keeps the lowest class on a tie: counts {5, 5, 1} give class 0.
        if (c[i] > c[best]) best = i;
        sum += c[i];
      }
      ASSERT_EQ(predicted(k, j), best) << name << ", sample " << j;
      for (std::size_t i = 0; i < c.size(); ++i) {
        // Counts {3, 1} give 0.75 and 0.25, and an output with no weight in the leaf gives each of
        // three classes 1/3. The division is done in double and narrowed last, since the values
        // below must match exactly.
        const float expected = sum > 0.0 ? static_cast<float>(c[i] / sum) : static_cast<float>(1.0 / c.size());
        ASSERT_EQ(proba[k](i, j), expected) << name << ", sample " << j << ", class " << i;
      }
    }
  }
}

struct Case {
  const char* name;
  Criterion criterion;
  std::vector<std::uint32_t> features;  // logical features offered to the fit
  // With 0 the inner trees have no leaf limit, as in the first case.
  std::uint32_t innerMaxLeafNodes;
  // The classification cases expect pair nodes when this is above 0 and none when it is 0.
  std::uint32_t pairwiseCandidates;
  std::uint32_t numPartitions;
};

const Case kCases[] = {
    {"gini, continuous, unlimited inner trees", Criterion::Gini, {0, 1, 2}, 0, 0, 2},
    {"entropy, every kind, three partitions", Criterion::Entropy, {0, 1, 2, 3, 4}, 6, 0, 3},
    {"gini, pairs", Criterion::Gini, {0, 1, 3, 4}, 6, 2, 2},
    {"squared error, every kind", Criterion::SquaredError, {0, 1, 2, 3, 4}, 0, 0, 3},
    {"absolute error, pairs", Criterion::AbsoluteError, {0, 2, 3}, 5, 2, 2},
};

// Turns the case's feature numbers into descriptions of matrix rows: 0 to 2 are the continuous
// rows, 3 is the colour and 4 the shape.
std::vector<FeatureInfo> offered(const Data& data, const Case& c) {
  std::vector<FeatureInfo> features;
  for (const std::uint32_t f : c.features) features.push_back(data.features[f]);
  return features;
}

bool classifies(Criterion criterion) { return criterion == Criterion::Gini || criterion == Criterion::Entropy; }

TEST(FlatRouter, ReachesTheLeafOfNodeByNodeRoutingAndAnswersFromItsStatistics) {
  const Data data = makeData(400, 11);
  // Another seed gives samples that the tree was not fitted on, with their own non-finite values
  // and missing colours.
  const Data fresh = makeData(300, 12);
  for (const Case& c : kCases) {
    const GrowthLimits outer{2, 1e-7, 5, 0, 0.0};
    const GrowthLimits inner{1, 1e-7, 0, c.innerMaxLeafNodes, 0.0};
    const std::vector<FeatureInfo> features = offered(data, c);
    const WeightRow weights = testing::unitWeights(data.X.n_cols);
    if (classifies(c.criterion)) {
      ClassificationQuorvexTree tree(c.criterion, {3, 2}, c.numPartitions, outer, inner, {}, 5, {},
                                     c.pairwiseCandidates, 0.0);
      tree.fit(data.X, data.labels, weights, features);
      EXPECT_EQ(tree.hasPairNodes(), c.pairwiseCandidates > 0) << c.name;
      for (const FloatMatrix& X : {probesFor(tree, data.X), fresh.X}) {
        expectSameLeaves(tree, X, c.name);
        expectClassAnswers(tree, X, c.name);
      }
    } else {
      RegressionQuorvexTree tree(c.criterion, c.numPartitions, outer, inner, {}, 5, {}, c.pairwiseCandidates, 0.0);
      tree.fit(data.X, data.targets, weights, features);
      // Guards against a tree too small for the routing comparison to mean much.
      EXPECT_GT(tree.numNodes(), 3u) << c.name;
      for (const FloatMatrix& X : {probesFor(tree, data.X), fresh.X}) {
        expectSameLeaves(tree, X, c.name);
        const std::vector<std::uint32_t> leaves = tree.apply(X);
        const arma::mat predicted = tree.predict(X);
        for (std::uint32_t j = 0; j < X.n_cols; ++j) {
          // Equality is exact, so the prediction has to be the stored leaf value itself, not one
          // computed again with other rounding.
          ASSERT_EQ(predicted(0, j), tree.leafPredictions().at(leaves[j]).at(0)) << c.name << ", sample " << j;
        }
      }
    }
  }
}

// The search layout against a plain count of the double bounds below a float key, for lists that
// fill one group, one level or several exactly and one past, with doubles between two floats,
// runs of equal bounds and infinite bounds, probed on, beside and between the bounds.
TEST(FlatBounds, CountsTheDoubleBoundsBelowEveryFloatKey) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  // All lists go into this one object, so a search that runs over into a neighbouring list would
  // give a wrong count.
  FlatBounds search;
  std::vector<std::vector<double>> lists;
  std::vector<FlatBounds::List> added;
  for (const std::size_t length : {0u, 1u, 15u, 16u, 17u, 255u, 256u, 257u, 4095u, 4096u, 4097u, 70000u}) {
    std::vector<double> bounds(length);
    for (double& bound : bounds) {
      const double draw = normal(rng);
      // A third are floats, so keys land on them; the others lie between two floats.
      bound = rng() % 3 == 0 ? static_cast<double>(static_cast<float>(draw)) : draw;
    }
    // Done before sorting. Entry 0 is overwritten afterwards, so the run of equal bounds ends up
    // ten long, from entries 1 to 10, with an infinity at each end of the sorted list.
    if (length > 20) {
      for (std::size_t i = 0; i < 10; ++i) bounds[i] = bounds[10];  // a run of equal bounds
      bounds.back() = std::numeric_limits<double>::infinity();
      bounds.front() = -std::numeric_limits<double>::infinity();
    }
    std::sort(bounds.begin(), bounds.end());
    added.push_back(search.add(bounds.data(), bounds.size()));
    // Moving a vector keeps its buffer, so the address passed to add still points to the same
    // bounds.
    lists.push_back(std::move(bounds));
  }
  // Comes after the last add and before the first count.
  search.seal();
  for (std::size_t l = 0; l < lists.size(); ++l) {
    const std::vector<double>& bounds = lists[l];
    std::vector<float> keys = {0.0f, -0.0f, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
    for (const double bound : bounds) {
      const auto on = static_cast<float>(bound);
      // An infinite bound gives no key of its own. The largest finite floats already in the list
      // probe next to it: the lowest one lies above a bound of minus infinity and has to count it.
      if (!std::isfinite(on)) continue;
      keys.insert(keys.end(), {on, std::nextafter(on, kInf), std::nextafter(on, -kInf)});
    }
    for (int k = 0; k < 200; ++k) keys.push_back(static_cast<float>(normal(rng) * 2.0));
    for (const float key : keys) {
      // lower_bound gives the number of bounds strictly below the key: for {1, 2, 2, 3} and key 2
      // it is 1. Widening the float key to double is exact, so no rounding enters the reference.
      const auto expected = static_cast<std::uint32_t>(
          std::lower_bound(bounds.begin(), bounds.end(), static_cast<double>(key)) - bounds.begin());
      ASSERT_EQ(search.countBelow(added[l], key), expected) << bounds.size() << " bounds, key " << key;
    }
  }
}

TEST(FlatRouter, FewerRowsThanTheRoutingColumnsFallBackToTheNodeByNodeError) {
  const Data data = makeData(200, 3);
  ClassificationQuorvexTree tree(Criterion::Gini, {3, 2}, 2, GrowthLimits{}, GrowthLimits{}, {}, 5, {}, 0, 0.0);
  // Offering just the feature in row 2 means that a split has to route on that row, which the
  // narrowed matrix below lacks.
  tree.fit(data.X, data.labels, testing::unitWeights(data.X.n_cols), {data.features[2]});
  // Shows that the error comes from a tree that does have a compiled router, not from one that
  // never got it.
  ASSERT_TRUE(tree.hasCompiledRouter());
  const FloatMatrix narrow = data.X.rows(0, 1);
  EXPECT_THROW(tree.predict(narrow), std::invalid_argument);
}

TEST(LeanModel, FitAndRestoreKeepNoTrainingOnlyData) {
  const Data data = makeData(400, 21);
  for (const Case& c : kCases) {
    const GrowthLimits outer{1, 1e-7, 6, 0, 0.0};
    const GrowthLimits inner{1, 1e-7, 0, c.innerMaxLeafNodes, 0.0};
    const std::vector<FeatureInfo> features = offered(data, c);
    const WeightRow weights = testing::unitWeights(data.X.n_cols);
    // Generic over the estimator type. The restored tree starts unfitted with the same settings,
    // takes its whole model from the description, and must then reach the same leaves with a
    // router of its own.
    auto check = [&](auto& tree, auto& restored) {
      EXPECT_EQ(tree.retainedTrainingEntries(), 0u) << c.name;
      ModelState::restore(restored, PlainReader(ModelState::describe(tree), "model"));
      EXPECT_EQ(restored.retainedTrainingEntries(), 0u) << c.name << ", restored";
      EXPECT_TRUE(restored.hasCompiledRouter()) << c.name;
      EXPECT_EQ(restored.apply(data.X), tree.apply(data.X)) << c.name;
    };
    if (classifies(c.criterion)) {
      // Both trees come from one place, so the model is restored into an estimator with matching
      // settings.
      auto make = [&] {
        return ClassificationQuorvexTree(c.criterion, {3, 2}, c.numPartitions, outer, inner, {}, 5, {},
                                         c.pairwiseCandidates, 0.0);
      };
      ClassificationQuorvexTree tree = make(), restored = make();
      tree.fit(data.X, data.labels, weights, features);
      check(tree, restored);
    } else {
      auto make = [&] {
        return RegressionQuorvexTree(c.criterion, c.numPartitions, outer, inner, {}, 5, {}, c.pairwiseCandidates, 0.0);
      };
      RegressionQuorvexTree tree = make(), restored = make();
      tree.fit(data.X, data.targets, weights, features);
      check(tree, restored);
    }
  }
}

TEST(LeanModel, ReleasingADiscretizerKeepsItsRoutingAndDescription) {
  const Data data = makeData(300, 5);
  ClassificationQuorvexTree tree(Criterion::Gini, {3, 2}, 2, GrowthLimits{}, GrowthLimits{}, {}, 5, {}, 0, 0.0);
  tree.fit(data.X, data.labels, testing::unitWeights(data.X.n_cols), data.features);
  for (const ShapeFunctionNode& node : tree.nodes()) {
    if (node.isLeaf) continue;
    // A released discretizer still routes every bin and describes itself.
    EXPECT_EQ(node.innerDiscretizer->retainedTrainingEntries(), 0u);
    // The node maps each bin to a partition, so the released discretizer must still report as many
    // bins as that map has entries.
    EXPECT_EQ(node.innerDiscretizer->numBins(), node.binToPartition.size());
    EXPECT_NE(describeRouting(*node.innerDiscretizer).shape, RoutingDescription::Shape::Other);
  }
}

}  // namespace
}  // namespace qvx
