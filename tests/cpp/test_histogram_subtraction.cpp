// Histogram mode's sibling subtraction: a child's histogram derived as its parent's less its
// siblings' against the one summed from its samples, and whole fits with and without it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/estimator_options.hpp"
#include "discretizers/bin_histogram.hpp"
#include "support/fit_inputs.hpp"
#include "support/tree_fingerprint.hpp"
#include "tree/quorvex_tree.hpp"

namespace qvx {
namespace {

using testing::continuous;
using testing::routedBins;
using testing::treeFingerprint;

// The histogram of the listed samples, summed per code in list order (codes[s] < 255).
BinHistogram<ClassWeights> summedHistogram(const std::vector<std::uint32_t>& samples,
                                           const std::vector<std::uint8_t>& codes, const LabelMatrix& y,
                                           const std::vector<double>& weights, const ClassWeights& zero) {
  std::vector<ClassWeights> bins(255, zero);
  std::vector<std::uint32_t> counts(255, 0);
  for (const std::uint32_t s : samples) {
    bins[codes[s]].add(y, s, weights[s]);
    ++counts[codes[s]];
  }
  BinHistogram<ClassWeights> histogram;
  histogram.zero = zero;
  histogram.stride = zero.data().size();
  for (std::size_t c = 0; c < 255; ++c) {
    if (counts[c] > 0) histogram.append(static_cast<std::uint8_t>(c), counts[c], bins[c]);
  }
  return histogram;
}

// Three children of a parent on seeded data, weights spanning four orders of magnitude and few
// classes per bin (so many child bins lack a class their parent holds): the subtracted child has
// the summed child's bins and counts exactly, statistics to rounding, and exact zeros where a class
// is absent; its siblings and the parent stay untouched.
TEST(HistogramSubtraction, LargestChildMatchesItsSummedHistogram) {
  std::mt19937_64 engine(17);
  constexpr std::uint32_t n = 3000;
  LabelMatrix y(2, n);
  std::vector<std::uint8_t> codes(n);
  std::vector<double> weights(n);
  std::vector<std::uint32_t> parent, children[3];
  for (std::uint32_t s = 0; s < n; ++s) {
    codes[s] = static_cast<std::uint8_t>(engine() % 40);
    y(0, s) = (codes[s] % 3 == 0) ? 0u : static_cast<std::uint32_t>(engine() % 3);
    y(1, s) = static_cast<std::uint32_t>(engine() % 2);
    weights[s] = std::pow(10.0, static_cast<double>(engine() % 4000) / 1000.0 - 2.0) * 0.37;
    parent.push_back(s);
    // Child 2 takes most samples; child 0 never holds code 7, so the largest child alone may.
    std::uint32_t child = engine() % 5 < 3 ? 2 : static_cast<std::uint32_t>(engine() % 2);
    if (codes[s] == 7 && child == 0) child = 2;
    children[child].push_back(s);
  }
  const std::uint32_t classes[] = {3, 2};
  const ClassWeights zero(classes);
  const auto whole = summedHistogram(parent, codes, y, weights, zero);
  const auto first = summedHistogram(children[0], codes, y, weights, zero);
  const auto second = summedHistogram(children[1], codes, y, weights, zero);
  const auto expected = summedHistogram(children[2], codes, y, weights, zero);

  const BinHistogram<ClassWeights> got = subtractSiblings(whole, {&first, &second});
  ASSERT_EQ(got.codes, expected.codes);
  EXPECT_EQ(got.counts, expected.counts);
  ASSERT_EQ(got.values.size(), expected.values.size());
  for (std::size_t i = 0; i < got.values.size(); ++i) {
    if (expected.values[i] == 0.0) {
      EXPECT_EQ(got.values[i], 0.0) << i;
    } else {
      EXPECT_NEAR(got.values[i], expected.values[i], 1e-12 * expected.values[i]) << i;
    }
  }
  for (std::size_t b = 0; b < got.numBins(); ++b) {
    EXPECT_NEAR(got.weights[b], expected.weights[b], 1e-12 * expected.weights[b]);
  }

  // A bin every sample of which went to the siblings is dropped, not kept empty.
  const auto rest = summedHistogram(children[2], codes, y, weights, zero);
  const BinHistogram<ClassWeights> none = subtractSiblings(whole, {&first, &second, &rest});
  EXPECT_TRUE(none.empty());
  // Children holding a bin their parent lacks, or more of its samples, are an internal fault.
  EXPECT_THROW(subtractSiblings(first, {&whole}), std::exception);
}

// A seeded problem whose sums are exact (unit weights, integer targets) or not (fractional
// weights): three classes for classification, targets in -20..20 for regression.
struct Problem {
  FloatMatrix X;
  LabelMatrix labels;
  FloatMatrix targets;
  WeightRow weights;
  std::vector<FeatureInfo> features;
};

Problem makeProblem(bool unitWeights) {
  constexpr arma::uword n = 3000;
  constexpr std::uint32_t kColumns = 5;
  std::mt19937_64 engine(5);
  std::normal_distribution<float> normal;
  Problem p{FloatMatrix(kColumns, n), LabelMatrix(1, n), FloatMatrix(1, n), WeightRow(n), {}};
  for (arma::uword i = 0; i < n; ++i) {
    for (std::uint32_t c = 0; c < kColumns; ++c) p.X(c, i) = normal(engine);
    if (i % 97 == 0) p.X(1, i) = std::nanf("");
    const float signal = p.X(0, i) - 0.7f * p.X(2, i) * p.X(3, i) + 0.4f * normal(engine);
    p.labels(0, i) = signal > 0.5f ? 2u : (signal > -0.4f ? 1u : 0u);
    p.targets(0, i) = std::round(std::fmax(-20.0f, std::fmin(20.0f, 6.0f * signal)));
    p.weights(i) = unitWeights ? 1.0f : 0.25f + static_cast<float>(engine() % 1000) / 731.0f;
  }
  for (std::uint32_t c = 0; c < kColumns; ++c) p.features.push_back(continuous(c));
  return p;
}

struct Fit {
  std::string structure;  // nodes, maps and the routing of X
  std::vector<double> predictions;
};

Fit fitWith(const Problem& p, Criterion criterion, std::uint32_t threads, std::uint64_t limitBytes,
            std::uint32_t leafBudget) {
  EstimatorOptions options;
  options.maxBins = 48;
  options.numThreads = threads;
  options.histogramSubtractionLimitBytes = limitBytes;
  GrowthLimits outer{};
  outer.maxDepth = 6;
  outer.maxLeafNodes = leafBudget;
  GrowthLimits inner{};
  inner.maxLeafNodes = 8;
  Fit fit;
  if (criterion == Criterion::SquaredError) {
    RegressionQuorvexTree tree(criterion, 3, outer, inner, {}, 5, {}, 0, 0.0);
    tree.setOptions(options);
    tree.fit(p.X, p.targets, p.weights, p.features);
    fit.structure = treeFingerprint(tree, /*withValues=*/false) + routedBins(tree, p.X);
    const arma::mat predicted = tree.predict(p.X);
    fit.predictions.assign(predicted.begin(), predicted.end());
  } else {
    ClassificationQuorvexTree tree(criterion, {3}, 3, outer, inner, {}, 5, {}, 0, 0.0);
    tree.setOptions(options);
    tree.fit(p.X, p.labels, p.weights, p.features);
    fit.structure = treeFingerprint(tree, /*withValues=*/false) + routedBins(tree, p.X);
    for (const arma::Mat<float>& probabilities : tree.predictProba(p.X)) {
      fit.predictions.insert(fit.predictions.end(), probabilities.begin(), probabilities.end());
    }
  }
  return fit;
}

// Exact sums: subtraction (any byte limit, a tight one included, where some nodes sum their own)
// gives the very fit of no subtraction, for 1 and 2 threads, depth-first and best-first.
TEST(HistogramSubtraction, FitEqualsSummingWhenSumsAreExact) {
  const Problem p = makeProblem(/*unitWeights=*/true);
  const std::uint64_t byDefault = EstimatorOptions{}.histogramSubtractionLimitBytes;
  const std::pair<std::uint32_t, std::uint64_t> runs[] = {
      {1, byDefault}, {2, byDefault}, {1, 6000}, {1, std::uint64_t{1} << 40}};
  const std::pair<Criterion, std::uint32_t> cases[] = {
      {Criterion::Gini, 0}, {Criterion::Entropy, 20}, {Criterion::SquaredError, 0}, {Criterion::SquaredError, 20}};
  for (const auto& [criterion, leafBudget] : cases) {
    SCOPED_TRACE("criterion " + std::to_string(static_cast<int>(criterion)) + ", leaf budget " +
                 std::to_string(leafBudget));
    const Fit reference = fitWith(p, criterion, 1, 0, leafBudget);
    for (const auto& [threads, limit] : runs) {
      const Fit fit = fitWith(p, criterion, threads, limit, leafBudget);
      EXPECT_EQ(fit.structure, reference.structure) << "limit " << limit << ", threads " << threads;
      EXPECT_EQ(fit.predictions, reference.predictions) << "limit " << limit << ", threads " << threads;
    }
  }
}

// Fractional weights: the subtracted sums differ from summed ones by rounding only, so the tree
// routes alike and predicts alike to 1e-12; and it is the same fit for every thread count.
TEST(HistogramSubtraction, FractionalWeightsChangeOnlyRounding) {
  const Problem p = makeProblem(/*unitWeights=*/false);
  for (const Criterion criterion : {Criterion::Gini, Criterion::SquaredError}) {
    SCOPED_TRACE("criterion " + std::to_string(static_cast<int>(criterion)));
    const Fit summed = fitWith(p, criterion, 1, 0, 0);
    const Fit subtracted = fitWith(p, criterion, 1, EstimatorOptions{}.histogramSubtractionLimitBytes, 0);
    EXPECT_EQ(subtracted.structure, summed.structure);
    ASSERT_EQ(subtracted.predictions.size(), summed.predictions.size());
    for (std::size_t i = 0; i < summed.predictions.size(); ++i) {
      EXPECT_NEAR(subtracted.predictions[i], summed.predictions[i], 1e-12 * (1.0 + std::fabs(summed.predictions[i])));
    }
    const Fit twoThreads = fitWith(p, criterion, 2, EstimatorOptions{}.histogramSubtractionLimitBytes, 0);
    EXPECT_EQ(twoThreads.structure, subtracted.structure);
    EXPECT_EQ(twoThreads.predictions, subtracted.predictions);
  }
}

}  // namespace
}  // namespace qvx
