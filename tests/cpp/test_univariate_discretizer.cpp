// Univariate discretizer: the worked four-value tree and its routing, the NaN bin, leaf
// budgets and depth limits, every error message, and bin invariants on random data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "criteria/weighted_mae_summary.hpp"
#include "discretizers/univariate_discretizer.hpp"
#include "support/expect_error.hpp"

namespace qvx {
namespace {

// Trains discretizers on one feature row under four split criteria and checks their thresholds,
// bins, predictions and routing. Thresholds are ascending inclusive upper bounds ending in +inf; a
// finite value belongs to the first bound that is not below it. Non-finite values go to an extra
// bin at index numLeaves(), so per-bin samples, counts, weights and statistics have one more entry
// than the thresholds, while the predictions do not. Training has to come before routing and
// before reading per-bin samples, weights or statistics, which otherwise throw. Small cases pin
// down hand-worked numbers, and the later ones recompute the results from random data.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Expected both before training and after a training that found no finite value.
const std::string kUntrained = "Cannot use discretizer outputs without first training it";

using GiniDiscretizer = UnivariateClassificationDiscretizer<GiniSplitter>;
using EntropyDiscretizer = UnivariateClassificationDiscretizer<EntropySplitter>;
using SquaredDiscretizer = UnivariateRegressionDiscretizer<SquaredErrorSplitter>;
using AbsoluteDiscretizer = UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>;

// Each value becomes a column, that is one sample of a single feature or a single output.
FloatMatrix rowMatrix(const std::vector<float>& values) { return FloatMatrix(arma::Row<float>(values)); }

LabelMatrix labelRow(const std::vector<std::uint32_t>& labels) {
  return LabelMatrix(arma::Row<std::uint32_t>(labels));
}

using testing::expectError;

TEST(UnivariateDiscretizer, FourValuesGrowTwoBinsPlusTheNaNBin) {
  // Values 3, 1, 4, 2 in columns 0..3 with labels 1, 0, 1, 0.
  const FloatMatrix X = rowMatrix({3, 1, 4, 2});
  GiniDiscretizer d;
  EXPECT_EQ(d.numLeaves(), 0u);
  EXPECT_FALSE(d.isTrained());
  EXPECT_TRUE(d.thresholds().empty());
  // After the class counts come the minimum leaf size, minimum gain, maximum depth and maximum
  // leaf count, where 0 for either of the last two means no limit. The empty weight row makes each
  // sample count as 1, which the leaf weights below confirm.
  d.train(X, IndexColumn{0}, labelRow({1, 0, 1, 0}), {2}, 1, 0.0, 0, 0, WeightRow());

  ASSERT_TRUE(d.isTrained());
  EXPECT_EQ(d.numLeaves(), 2u);
  // In value order the labels are 0, 0, 1, 1, so the cut falls between 2 and 3 at their midpoint
  // 2.5. Both sides are then pure and are not split further.
  EXPECT_EQ(d.thresholds(), (std::vector<double>{2.5, kInf}));
  // Bins list column numbers in order of value, not the values: 1 and 2 sit in columns 1 and 3,
  // and 3 and 4 in columns 0 and 2. The last, empty list is the NaN bin.
  EXPECT_EQ(d.leafSamples(), (std::vector<std::vector<std::uint32_t>>{{1, 3}, {0, 2}, {}}));
  EXPECT_EQ(d.leafSampleCounts(), (std::vector<std::uint32_t>{2, 2, 0}));
  EXPECT_EQ(d.leafWeights(), (std::vector<double>{2, 2, 0}));
  // The nesting is bin, then output, then class: the first bin has weight 2 in class 0, the second
  // has weight 2 in class 1.
  EXPECT_EQ(d.leafStats(), (BinStats{{{2, 0}}, {{0, 2}}, {{0, 0}}}));
  EXPECT_EQ(d.leafValues(), (std::vector<std::vector<std::uint32_t>>{{0}, {1}}));

  struct Route {
    float value;
    std::uint32_t bin;
  };
  // A value equal to the bound 2.5 stays in the lower bin. Both infinities go to the NaN bin, even
  // though -inf lies below each bound, while the huge but finite 1e30 and -1e30 go to the outer
  // learned bins.
  const std::vector<Route> routes = {{2.5f, 0},  {2.6f, 1},  {1e30f, 1}, {kInfF, 2},  {kNaN, 2},
                                     {-kInfF, 2}, {-1e30f, 0}, {1.0f, 0},   {4.0f, 1}};
  for (const Route& r : routes) {
    const std::vector<float> one = {r.value};
    EXPECT_EQ(d.binForValues(one), r.bin) << "value " << r.value;
  }
  // Only the first value counts.
  const std::vector<float> several = {2.6f, 0.0f, kNaN};
  EXPECT_EQ(d.binForValues(several), 1u);

  // binSamples reads the trained row of a matrix with the same row layout.
  FloatMatrix wide(3, 4, arma::fill::zeros);
  wide.row(0) = arma::Row<float>({2.5f, 2.6f, kNaN, -kInfF});
  arma::Row<std::uint32_t> out;
  d.binSamples(wide, out);
  EXPECT_EQ(std::vector<std::uint32_t>(out.begin(), out.end()), (std::vector<std::uint32_t>{0, 1, 2, 2}));
}

TEST(UnivariateDiscretizer, AllVariantsCutTheFourValuesAlike) {
  const FloatMatrix X = rowMatrix({3, 1, 4, 2});
  const FloatMatrix y = rowMatrix({1, 0, 1, 0});
  EntropyDiscretizer entropy;
  entropy.train(X, IndexColumn{0}, labelRow({1, 0, 1, 0}), {2}, 1, 0.0, 0, 0, WeightRow());
  SquaredDiscretizer squared;
  squared.train(X, IndexColumn{0}, y, 1, 0.0, 0, 0, WeightRow());
  AbsoluteDiscretizer absolute;
  absolute.train(X, IndexColumn{0}, y, 1, 0.0, 0, 0, WeightRow());
  // The discretizers are different types, so the loop reaches their thresholds through the common
  // base.
  for (const UnivariateThresholds* t : std::vector<const UnivariateThresholds*>{&entropy, &squared, &absolute}) {
    EXPECT_EQ(t->thresholds(), (std::vector<double>{2.5, kInf}));
  }
  EXPECT_EQ(squared.leafValues(), (std::vector<std::vector<float>>{{0.0f}, {1.0f}}));
  // The pair is the weighted sum of targets and of their squares: two targets of 1 give 2 and 2.
  // The zeros at the end belong to the empty NaN bin.
  EXPECT_EQ(squared.leafStats(), (BinStats{{{0, 0}}, {{2, 2}}, {{0, 0}}}));
  EXPECT_EQ(absolute.leafValues(), (std::vector<std::vector<float>>{{0.0f}, {1.0f}}));
  // Absolute error keeps no per-bin statistics in its learned bins.
  EXPECT_EQ(absolute.leafStats(), (BinStats{{{}}, {{}}, {{0, 0}}}));
}

TEST(UnivariateDiscretizer, TheNaNBinCollectsNonFiniteSamplesWithTheirWeights) {
  const FloatMatrix X = rowMatrix({1, kNaN, 2, 3, -kInfF});
  const WeightRow weights = {1, 3, 1, 1, 0.5f};
  GiniDiscretizer gini;
  gini.train(X, IndexColumn{0}, labelRow({0, 1, 0, 1, 0}), {2}, 1, 0.0, 0, 0, weights);
  const std::uint32_t nanBin = gini.numLeaves();
  ASSERT_EQ(gini.leafSamples().size(), nanBin + 1u);
  // Columns 1 and 4 hold NaN and -inf. Their weights 3 and 0.5 add up to 3.5, split by label into
  // 0.5 for class 0 and 3 for class 1.
  EXPECT_EQ(gini.leafSamples()[nanBin], (std::vector<std::uint32_t>{1, 4}));
  EXPECT_EQ(gini.leafSampleCounts()[nanBin], 2u);
  EXPECT_EQ(gini.leafWeights()[nanBin], 3.5);
  EXPECT_EQ(gini.leafStats()[nanBin], (std::vector<OutputStats>{{0.5, 3}}));

  SquaredDiscretizer squared;
  squared.train(rowMatrix({1, kNaN, 2}), IndexColumn{0}, rowMatrix({5, 2, 7}), 1, 0.0, 0, 0, WeightRow{1, 3, 1});
  EXPECT_EQ(squared.leafSampleCounts().back(), 1u);
  EXPECT_EQ(squared.leafWeights().back(), 3.0);
  // The NaN sample has target 2 and weight 3, so the sums are 3 * 2 = 6 and 3 * 4 = 12.
  EXPECT_EQ(squared.leafStats().back(), (std::vector<OutputStats>{{6, 12}}));
}

TEST(UnivariateDiscretizer, AllNaNColumnGrowsNothingAndStaysUntrained) {
  GiniDiscretizer d;
  // The call returns normally although no value is finite. Callers have to ask isTrained() before
  // reading bins, because even the NaN bin's samples cannot be read here.
  d.train(rowMatrix({kNaN, kInfF, kNaN}), IndexColumn{0}, labelRow({0, 1, 0}), {2}, 1, 0.0, 0, 0, WeightRow());
  EXPECT_EQ(d.numLeaves(), 0u);
  EXPECT_FALSE(d.isTrained());
  EXPECT_TRUE(d.thresholds().empty());
  expectError<std::runtime_error>([&] { d.leafSamples(); }, kUntrained, "leafSamples");
}

TEST(UnivariateDiscretizer, LeafBudgetDepthAndGainLimits) {
  // Root cut at 4.5 in both data sets; the child with the larger gain is on the left in the
  // first and on the right in the second.
  const FloatMatrix X = rowMatrix({1, 2, 3, 4, 5, 6, 7, 8});
  // Below the root cut, splitting 0, 0, 20, 20 removes a squared error of 400 and splitting 100,
  // 100, 104, 104 removes just 16. In the other data set the left side offers 16 and the right
  // side 400.
  const FloatMatrix leftHeavy = rowMatrix({0, 0, 20, 20, 100, 100, 104, 104});
  const FloatMatrix rightHeavy = rowMatrix({0, 0, 4, 4, 100, 100, 120, 120});
  struct Case {
    std::string name;
    // Points to one of the two target matrices above, which must outlive the cases.
    const FloatMatrix* y;
    double minGain;
    std::uint32_t maxDepth, maxLeafNodes;
    std::vector<double> thresholds;
  };
  // With a budget of 3 leaves one split remains after the root, and it must go to the child of
  // larger gain, not to the leftmost: this adds 2.5 in one data set and 6.5 in the other. Without
  // limits growth ends at four leaves, because the targets in each are then constant.
  const std::vector<Case> cases = {
      {"unlimited", &leftHeavy, 0.0, 0, 0, {2.5, 4.5, 6.5, kInf}},
      {"budget 1: the root is never split", &leftHeavy, 0.0, 0, 1, {kInf}},
      {"budget 2: the root's best split", &leftHeavy, 0.0, 0, 2, {4.5, kInf}},
      {"budget 3: the left child gains more", &leftHeavy, 0.0, 0, 3, {2.5, 4.5, kInf}},
      {"budget 3: the right child gains more", &rightHeavy, 0.0, 0, 3, {4.5, 6.5, kInf}},
      {"depth 1", &leftHeavy, 0.0, 1, 0, {4.5, kInf}},
      {"depth 2", &leftHeavy, 0.0, 2, 0, {2.5, 4.5, 6.5, kInf}},
      {"minimum gain above any gain", &leftHeavy, 1e9, 0, 0, {kInf}},
  };
  for (const Case& c : cases) {
    SquaredDiscretizer d;
    d.train(X, IndexColumn{0}, *c.y, 1, c.minGain, c.maxDepth, c.maxLeafNodes, WeightRow());
    EXPECT_EQ(d.thresholds(), c.thresholds) << c.name;
    EXPECT_EQ(d.numLeaves(), c.thresholds.size()) << c.name;
    // The additional entry is the NaN bin, present even though these samples are all finite.
    EXPECT_EQ(d.leafSamples().size(), c.thresholds.size() + 1) << c.name;
  }
}

TEST(UnivariateDiscretizer, EqualValuesAreNeverSeparated) {
  // Labels alternate inside runs of equal values; only the run boundary can be cut.
  const FloatMatrix X = rowMatrix({2, 1, 2, 1, 2, 1});
  GiniDiscretizer d;
  d.train(X, IndexColumn{0}, labelRow({0, 1, 1, 0, 0, 1}), {2}, 1, 0.0, 0, 0, WeightRow());
  ASSERT_EQ(d.numLeaves(), 2u);
  for (std::size_t bin = 0; bin < d.numLeaves(); ++bin) {
    std::set<float> values;
    for (std::uint32_t column : d.leafSamples()[bin]) values.insert(X(0, column));
    EXPECT_EQ(values.size(), 1u) << "bin " << bin;
  }
  // A constant column has no place to cut, yet training succeeds with a single bin that takes all
  // finite values.
  GiniDiscretizer constant;
  constant.train(rowMatrix({1, 1, 1, 1}), IndexColumn{0}, labelRow({0, 1, 0, 1}), {2}, 1, 0.0, 0, 0, WeightRow());
  EXPECT_EQ(constant.numLeaves(), 1u);
  EXPECT_EQ(constant.thresholds(), std::vector<double>{kInf});
}

TEST(UnivariateDiscretizer, TrainingErrors) {
  // The NaN is in the last column so that a weight row of two entries lacks exactly the weight of
  // a non-finite sample.
  const FloatMatrix X = rowMatrix({1, 2, kNaN});
  const LabelMatrix y = labelRow({0, 1, 0});
  const FloatMatrix yr = rowMatrix({0, 1, 0});
  expectError<std::invalid_argument>(
      [&] { GiniDiscretizer().train(X, IndexColumn{0}, labelRow({0, 1}), {2}, 1, 0.0, 0, 0, WeightRow()); },
      "y columns must equal X.n_cols", "classification y columns");
  expectError<std::invalid_argument>(
      [&] { SquaredDiscretizer().train(X, IndexColumn{0}, rowMatrix({0, 1}), 1, 0.0, 0, 0, WeightRow()); },
      "y columns must equal X.n_cols", "regression y columns");
  // The first feature index is read from an empty column, so the error is raised by Armadillo's
  // own bounds check. The expected type and text therefore depend on that check being compiled in.
  expectError<std::out_of_range>(
      [&] { GiniDiscretizer().train(X, IndexColumn(), y, {2}, 1, 0.0, 0, 0, WeightRow()); },
      "Mat::operator(): index out of bounds", "empty features");
  // The matrix has a single row, so index 1 is the first invalid one.
  expectError<std::invalid_argument>(
      [&] { AbsoluteDiscretizer().train(X, IndexColumn{1}, yr, 1, 0.0, 0, 0, WeightRow()); },
      "features(0) must be < X.n_rows", "feature past the rows");
  expectError<std::invalid_argument>(
      [&] { EntropyDiscretizer().train(X, IndexColumn{0}, y, {2, 2}, 1, 0.0, 0, 0, WeightRow()); },
      "nClassesPerOutput length must equal y.n_rows", "class counts");
  // Here the NaN is in the middle and the missing third weight belongs to the finite value 2,
  // which leads to a different error than the case below.
  expectError<std::invalid_argument>(
      [&] { GiniDiscretizer().train(rowMatrix({1, kNaN, 2}), IndexColumn{0}, y, {2}, 1, 0.0, 0, 0, WeightRow{1, 1}); },
      "sample_weights index out of range for training sample order", "weights too short for a finite sample");
  // A missing weight of a non-finite sample is found by the matrix library's index check.
  EXPECT_THROW(GiniDiscretizer().train(X, IndexColumn{0}, y, {2}, 1, 0.0, 0, 0, WeightRow{1, 1}), std::out_of_range);

}

TEST(UnivariateDiscretizer, ZeroWeightLeavesTrainUnderSquaredError) {
  // Zero sample weights are valid input: a weightless leaf must not fail the training.
  SquaredDiscretizer allZero;
  // With no weight anywhere no cut can gain anything, so both samples stay in one learned leaf.
  allZero.train(rowMatrix({1, 2}), IndexColumn{0}, rowMatrix({0, 1}), 1, 0.0, 0, 0, WeightRow{0, 0});
  EXPECT_TRUE(allZero.isTrained());
  EXPECT_EQ(allZero.numLeaves(), 1u);

  // With two samples per leaf and no gain threshold, the only cut leaves the weightless head alone.
  SquaredDiscretizer head;
  // The only cut allowed is two against two. The first half weighs nothing, so the second half has
  // the same squared error as the whole and the gain is 0; the negative minimum gain lets such a
  // cut through.
  head.train(rowMatrix({1, 2, 3, 4}), IndexColumn{0}, rowMatrix({9, 9, 0, 10}), 2, -1.0, 0, 0, WeightRow{0, 0, 1, 1});
  ASSERT_TRUE(head.isTrained());
  ASSERT_EQ(head.numLeaves(), 2u);
  EXPECT_EQ(head.leafWeights()[0], 0.0) << "the first learned leaf holds only the zero-weight samples";
}

// Exposes the protected training step to check its guard.
class ExposedSquaredDiscretizer : public SquaredDiscretizer {
 public:
  // Builds a working splitter but goes straight to leaf processing, skipping the tree fit that
  // training performs first.
  void processWithoutTree(const FloatMatrix& y, const arma::Row<float>& values, const arma::Row<float>& weights) {
    SquaredErrorSplitter splitter(values, weights, y);
    processLeaves(splitter, IndexColumn{0});
  }
};

TEST(UnivariateDiscretizer, RoutingAndLeafProcessingErrors) {
  GiniDiscretizer untrained;
  const std::vector<float> one = {1.0f};
  arma::Row<std::uint32_t> out;
  expectError<std::runtime_error>([&] { untrained.binForValues(one); }, kUntrained, "binForValues untrained");
  expectError<std::runtime_error>([&] { untrained.binSamples(rowMatrix({1}), out); }, kUntrained,
                                  "binSamples untrained");
  expectError<std::runtime_error>([&] { untrained.leafWeights(); }, kUntrained, "leafWeights untrained");
  expectError<std::runtime_error>([&] { untrained.leafStats(); }, kUntrained, "leafStats untrained");

  GiniDiscretizer trained;
  // The trained values are in row 1 and row 0 is constant, so reading the wrong row would show.
  FloatMatrix X(2, 3, arma::fill::zeros);
  X.row(1) = arma::Row<float>({1, 2, 3});
  // Of the listed features the first one, row 1, is the one trained on.
  trained.train(X, IndexColumn{1, 0}, labelRow({0, 1, 1}), {2}, 1, 0.0, 0, 0, WeightRow());
  EXPECT_EQ(trained.featureIndex(), 1u);
  expectError<std::runtime_error>([&] { trained.binForValues(std::span<const float>()); }, "featureValues is empty",
                                  "binForValues empty");
  // A matrix to be binned must contain the trained row; this one has row 0 only.
  expectError<std::invalid_argument>([&] { trained.binSamples(rowMatrix({1, 2}), out); },
                                     "Trained feature must be an index < X.n_rows", "binSamples one row");

  ExposedSquaredDiscretizer exposed;
  const FloatMatrix y = rowMatrix({1});
  // One sample is enough, as the guard must throw before any leaf is looked at.
  const arma::Row<float> values = {1}, weights = {1};
  expectError<std::runtime_error>([&] { exposed.processWithoutTree(y, values, weights); },
                                  "tree must be fit before leaves are processed", "processLeaves first");
}

// Invariants every trained discretizer must satisfy, checked against the training data.
template <typename Discretizer>
void checkBins(const Discretizer& d, const FloatMatrix& X, const WeightRow& w,
               std::uint32_t minLeafSize, const std::string& name) {
  // Counts the NaN bin, which has the last index.
  const std::uint32_t numBins = d.numLeaves() + 1;
  // At least two learned bins are required so that the checks below see a real cut. A failing
  // ASSERT leaves this function only; the calling test carries on.
  ASSERT_GE(d.numLeaves(), 2u) << name;
  ASSERT_EQ(d.leafSamples().size(), numBins) << name;
  ASSERT_EQ(d.leafSampleCounts().size(), numBins) << name;
  ASSERT_EQ(d.leafWeights().size(), numBins) << name;
  ASSERT_EQ(d.leafStats().size(), numBins) << name;
  ASSERT_EQ(d.thresholds().size(), d.numLeaves()) << name;
  EXPECT_TRUE(std::is_sorted(d.thresholds().begin(), d.thresholds().end())) << name;
  EXPECT_EQ(d.thresholds().back(), kInf) << name;

  // Counts how often each column turns up in the bins. At the end each count must be 1, so no
  // sample is lost or listed twice, including non-finite and zero-weight ones.
  std::vector<int> seen(X.n_cols, 0);
  arma::Row<std::uint32_t> bins;
  d.binSamples(X, bins);
  for (std::uint32_t bin = 0; bin < numBins; ++bin) {
    const std::vector<std::uint32_t>& samples = d.leafSamples()[bin];
    EXPECT_EQ(samples.size(), d.leafSampleCounts()[bin]) << name << " bin " << bin;
    // The minimum leaf size binds the learned bins, whereas the NaN bin takes whatever falls into
    // it.
    if (bin + 1 < numBins) {
      EXPECT_GE(samples.size(), minLeafSize) << name << " bin " << bin;
    }
    double weight = 0.0;
    for (std::size_t k = 0; k < samples.size(); ++k) {
      const std::uint32_t column = samples[k];
      ++seen[column];
      weight += w[column];
      // Routing the training data again must lead to the bin that recorded the sample, which ties
      // the thresholds to the stored sample lists.
      EXPECT_EQ(bins[column], bin) << name << " column " << column << " routes to its own bin";
      // Learned bins are ordered by value and may contain ties, hence the non-strict comparison.
      // The NaN bin has no usable value order and is listed by strictly increasing column.
      if (k > 0 && bin + 1 < numBins) {
        EXPECT_LE(X(0, samples[k - 1]), X(0, column)) << name << " value order";
      } else if (k > 0) {
        EXPECT_LT(samples[k - 1], column) << name << " NaN bin order";
      }
    }
    EXPECT_NEAR(d.leafWeights()[bin], weight, 1e-6) << name << " bin " << bin;
  }
  for (std::size_t column = 0; column < seen.size(); ++column) EXPECT_EQ(seen[column], 1) << name << " " << column;
}

TEST(UnivariateDiscretizer, RandomColumnsGiveConsistentBinsUnderEveryCriterion) {
  std::mt19937 gen(5);
  const std::size_t n = 400;
  FloatMatrix X(1, n);
  LabelMatrix labels(2, n);
  FloatMatrix targets(2, n);
  WeightRow w(n);
  std::uniform_int_distribution<int> valueDraw(0, 80);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<float> weightDraw(0.0f, 2.0f);
  for (std::size_t i = 0; i < n; ++i) {
    // Columns divisible by 23 are NaN, and of the others those divisible by 31 are -inf: 18 and 12
    // of the 400. The remaining 370 draw from 81 multiples of 0.5 between 0 and 40, so ties are
    // plentiful.
    X(0, i) = i % 23 == 0 ? kNaN : (i % 31 == 0 ? -kInfF : 0.5f * static_cast<float>(valueDraw(gen)));
    // Labels and targets use 0 in place of a non-finite value, which keeps the targets finite for
    // the NaN bin's sums.
    const float x = std::isfinite(X(0, i)) ? X(0, i) : 0.0f;
    // Adding two conditions yields a label of 0, 1 or 2, which is why output 0 is declared with 3
    // classes below.
    labels(0, i) = (x > 20 ? 1u : 0u) + (noise(gen) > 1.0f ? 1u : 0u);
    // Noise is drawn only when x is at most 30, so the position in the random sequence depends on
    // the earlier values.
    labels(1, i) = x > 30 || noise(gen) > 1.5f ? 1u : 0u;
    targets(0, i) = std::round(x / 5.0f + noise(gen));
    targets(1, i) = x > 10 ? 3.0f : noise(gen);
    // Zero weights are mixed in; those samples still count towards the minimum leaf size and must
    // still appear in a bin.
    w[i] = i % 9 == 0 ? 0.0f : weightDraw(gen);
  }
  const std::vector<std::uint32_t> classes = {3, 2};
  // The estimators' default minimum gain: no cut of gain 0 isolates the zero-weight samples, so
  // every learned bin has a weighted mean to check.
  const double minGain = 1e-7;
  for (std::uint32_t minLeafSize : {1u, 5u}) {
    for (std::uint32_t maxLeafNodes : {0u, 6u}) {
      const std::string limits = " minLeafSize " + std::to_string(minLeafSize) + " maxLeafNodes " +
                                 std::to_string(maxLeafNodes);
      GiniDiscretizer gini;
      gini.train(X, IndexColumn{0}, labels, classes, minLeafSize, minGain, 0, maxLeafNodes, w);
      checkBins(gini, X, w, minLeafSize, "gini" + limits);
      EntropyDiscretizer entropy;
      entropy.train(X, IndexColumn{0}, labels, classes, minLeafSize, minGain, 0, maxLeafNodes, w);
      checkBins(entropy, X, w, minLeafSize, "entropy" + limits);
      SquaredDiscretizer squared;
      squared.train(X, IndexColumn{0}, targets, minLeafSize, minGain, 0, maxLeafNodes, w);
      checkBins(squared, X, w, minLeafSize, "squared" + limits);
      AbsoluteDiscretizer absolute;
      absolute.train(X, IndexColumn{0}, targets, minLeafSize, minGain, 0, maxLeafNodes, w);
      checkBins(absolute, X, w, minLeafSize, "absolute" + limits);
      // A budget of 0 means unlimited, so there is nothing to compare in that case.
      if (maxLeafNodes != 0) {
        EXPECT_LE(gini.numLeaves(), maxLeafNodes);
        EXPECT_LE(absolute.numLeaves(), maxLeafNodes);
      }

      // Per-bin statistics and predictions recomputed from the bins' samples.
      for (std::uint32_t bin = 0; bin < gini.numLeaves(); ++bin) {
        std::vector<OutputStats> counts = {OutputStats(3, 0.0), OutputStats(2, 0.0)};
        for (std::uint32_t column : gini.leafSamples()[bin]) {
          for (int o = 0; o < 2; ++o) counts[o][labels(o, column)] += w[column];
        }
        for (int o = 0; o < 2; ++o) {
          for (std::size_t c = 0; c < counts[o].size(); ++c) {
            EXPECT_NEAR(gini.leafStats()[bin][o][c], counts[o][c], 1e-6) << "gini bin " << bin << limits;
          }
          // max_element returns the first maximum, so equal class weights resolve to the lowest
          // class, and the learned prediction has to break ties the same way.
          const auto majority = std::max_element(counts[o].begin(), counts[o].end()) - counts[o].begin();
          EXPECT_EQ(gini.leafValues()[bin][o], static_cast<std::uint32_t>(majority)) << "gini bin " << bin << limits;
        }
      }
      for (std::uint32_t bin = 0; bin < absolute.numLeaves(); ++bin) {
        for (arma::uword o = 0; o < 2; ++o) {
          std::vector<float> ys, ws;
          for (std::uint32_t column : absolute.leafSamples()[bin]) {
            ys.push_back(targets(o, column));
            ws.push_back(w[column]);
          }
          // Zero-weight samples are passed along as well, so the reference median sees the same
          // samples as the bin.
          EXPECT_FLOAT_EQ(absolute.leafValues()[bin][o], static_cast<float>(summarizeWeightedMae(ys, ws).median))
              << "absolute bin " << bin << limits;
        }
      }
      for (std::uint32_t bin = 0; bin < squared.numLeaves(); ++bin) {
        for (arma::uword o = 0; o < 2; ++o) {
          double sum = 0.0, squares = 0.0;
          for (std::uint32_t column : squared.leafSamples()[bin]) {
            // Converting the weight first makes the product double precision, which keeps rounding
            // in the reference well below the tolerances.
            sum += double(w[column]) * targets(o, column);
            squares += double(w[column]) * targets(o, column) * targets(o, column);
          }
          EXPECT_NEAR(squared.leafStats()[bin][o][0], sum, 1e-4) << "squared bin " << bin << limits;
          EXPECT_NEAR(squared.leafStats()[bin][o][1], squares, 1e-3) << "squared bin " << bin << limits;
          // The prediction is the weighted mean, that is the first sum divided by the bin's
          // weight.
          EXPECT_NEAR(squared.leafValues()[bin][o], sum / squared.leafWeights()[bin], 1e-4)
              << "squared bin " << bin << limits;
        }
      }
    }
  }
}

TEST(UnivariateDiscretizer, BinForValuesMatchesALinearScanOfTheThresholds) {
  // Rounded values make ties and many bins; the queries hit every bound exactly, just below and
  // just above it, plus random and non-finite values.
  std::mt19937_64 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const std::size_t n : {std::size_t{2}, std::size_t{7}, std::size_t{300}, std::size_t{5000}}) {
    std::vector<float> values(n);
    std::vector<std::uint32_t> labels(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Rounding to multiples of 0.05 makes many samples share a value, so the larger sets still
      // have repeated values to keep together.
      values[i] = std::round(normal(rng) * 20.0f) / 20.0f;
      labels[i] = static_cast<std::uint32_t>(rng() % 3);
    }
    GiniDiscretizer d;
    d.train(rowMatrix(values), IndexColumn{0}, labelRow(labels), {3}, 1, 0.0, 0, 0, WeightRow());
    ASSERT_TRUE(d.isTrained()) << "n=" << n;
    const std::vector<double>& bounds = d.thresholds();
    std::vector<float> queries{kNaN, kInfF, -kInfF, -1e30f, 1e30f};
    for (const double bound : bounds) {
      // The last bound is +inf, and infinity is already among the queries.
      if (!std::isfinite(bound)) continue;
      // A midpoint held in double may not be representable in float, so the query can land
      // slightly beside the bound. The reference compares in double, so its answer holds either
      // way.
      const auto b = static_cast<float>(bound);
      queries.insert(queries.end(), {b, std::nextafter(b, -kInfF), std::nextafter(b, kInfF)});
    }
    for (int i = 0; i < 200; ++i) queries.push_back(normal(rng));
    for (const float q : queries) {
      std::uint32_t expected = static_cast<std::uint32_t>(bounds.size());  // the missing-value bin
      if (std::isfinite(q)) {
        // Skips the bounds strictly below the query, so a value equal to a bound stays in that
        // bound's bin. With bounds 2.5 and +inf, 2.5 gives 0 and 2.6 gives 1; the final +inf stops
        // the scan for any finite query.
        expected = 0;
        while (expected < bounds.size() && bounds[expected] < static_cast<double>(q)) ++expected;
      }
      const float one[] = {q};
      EXPECT_EQ(d.binForValues(one), expected) << "n=" << n << " value=" << q;
    }
  }
}

}  // namespace
}  // namespace qvx
