// Univariate splitters: the cut scan of all four criteria against a brute-force scan on seeded
// random data, the cut rules (gap, leaf size, ties, thresholds), impurities and error messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "criteria/impurity.hpp"
#include "criteria/weighted_mae_summary.hpp"
#include "discretizers/absolute_error_splitter.hpp"
#include "discretizers/univariate_splitter.hpp"
#include "support/expect_error.hpp"

namespace qvx {
namespace {

// Starting score for every cut search in these tests, so the first admissible cut with a finite
// score always replaces it.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Fixes the exception type to std::runtime_error, so the call sites supply just the failing call
// and its message.
template <typename Fn>
void expectRuntimeError(Fn fn, const std::string& message) {
  qvx::testing::expectError<std::runtime_error>(fn, message, "expected runtime error");
}

// Sorted data the splitters reference; it must outlive them.
struct Data {
  // One entry per sample, with values ascending. The brute-force scans compare neighbours only, so
  // unsorted values would make the cut rules meaningless.
  arma::Row<float> values, weights;
  // One row per output and one column per sample, the same layout as targets.
  LabelMatrix labels;  // classification targets
  FloatMatrix targets; // regression targets
  // Number of classes of each output. Labels in row o must stay below classes[o], because they
  // index that output's class weights directly.
  std::vector<std::uint32_t> classes;
};

// Builds a one-output set with weight 1 per sample. Values must already be sorted and as many as
// the labels, and neither may be empty, since the class count is read from the largest label.
Data unitData(std::vector<float> values, std::vector<std::uint32_t> labels) {
  Data d;
  d.values = arma::Row<float>(values);
  d.weights = arma::Row<float>(values.size(), arma::fill::ones);
  d.labels = LabelMatrix(1, labels.size());
  d.targets = FloatMatrix(1, labels.size());
  // The same integers serve as labels and as regression targets, so one data set can feed both a
  // classification and a regression splitter.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    d.labels(0, i) = labels[i];
    d.targets(0, i) = static_cast<float>(labels[i]);
  }
  // Labels are taken to run from 0 to the maximum, so {0, 5, 5, 0} gives 6 classes although only
  // two of them occur.
  d.classes = {*std::max_element(labels.begin(), labels.end()) + 1};
  return d;
}

// Random sorted values with ties, weights with zeros and fractions, two outputs.
Data randomData(std::mt19937& gen, std::size_t n) {
  // The value range grows with n: draws 0 to n / 3 in quarter steps give at most 10.0 for n = 120
  // and 20.0 for n = 240. Above 10.0 the first label can reach 2 + 1 = 3, outside its 3 classes,
  // so callers with a larger n clamp that row before building classification splitters.
  Data d;
  std::uniform_int_distribution<int> valueDraw(0, static_cast<int>(n / 3));
  std::vector<float> values(n);
  // Multiples of 0.25 are exact in float, so repeated draws become exactly equal values, and n
  // samples over about n / 3 levels guarantee ties.
  for (float& v : values) v = 0.25f * static_cast<float>(valueDraw(gen));
  std::sort(values.begin(), values.end());
  d.values = arma::Row<float>(values);
  d.weights.set_size(n);
  std::uniform_real_distribution<float> weightDraw(0.0f, 3.0f);
  // Indices 3, 10, 17 and so on weigh nothing, other odd indices weigh exactly 1, and the
  // remaining even ones get a fraction below 3. Zero-weight samples still count towards the leaf
  // size, which the scans must keep apart from weight.
  for (std::size_t i = 0; i < n; ++i) d.weights[i] = i % 7 == 3 ? 0.0f : (i % 2 ? 1.0f : weightDraw(gen));
  d.classes = {3, 2};
  d.labels.set_size(2, n);
  d.targets.set_size(2, n);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const float x = d.values[i];
    d.labels(0, i) = (x > 10.0f ? 2u : 0u) + (noise(gen) > 0.8f ? 1u : 0u);
    // The sum is compared with 0.5 as a whole: the step at 20 is added to the noise first, so
    // beyond it label 1 becomes more likely but not certain.
    d.labels(1, i) = noise(gen) + (x > 20.0f ? 1.0f : 0.0f) > 0.5f ? 1u : 0u;
    d.targets(0, i) = (x > 12.0f ? 5.0f : 0.0f) + noise(gen);
    d.targets(1, i) = std::round(x * 0.2f + noise(gen));  // repeated targets
  }
  return d;
}

using RangeImpurity = std::function<double(std::uint32_t, std::uint32_t)>;

// Returns a function that recomputes the impurity of the inclusive range [a, b] from the raw
// samples on each call, sharing no running sums with the splitters. It keeps a reference to the
// data, which must outlive it, but its own copy of the criterion name. Any name other than gini,
// entropy and absolute falls through to squared error.
RangeImpurity bruteImpurity(const Data& d, const std::string& criterion) {
  return [&d, criterion](std::uint32_t a, std::uint32_t b) {
    if (criterion == "gini" || criterion == "entropy") {
      // Class weights are gathered per output from zero; how the outputs combine is left to the
      // impurity functions.
      std::vector<OutputStats> stats(d.classes.size());
      for (std::size_t o = 0; o < d.classes.size(); ++o) stats[o].assign(d.classes[o], 0.0);
      for (std::uint32_t k = a; k <= b; ++k) {
        for (std::size_t o = 0; o < d.classes.size(); ++o) stats[o][d.labels(o, k)] += d.weights[k];
      }
      return criterion == "gini" ? giniImpurity(stats) : entropyImpurity(stats);
    }
    // Regression impurities are added over the outputs, each computed from its own targets but
    // with the shared sample weights.
    double total = 0.0;
    for (arma::uword o = 0; o < d.targets.n_rows; ++o) {
      std::vector<float> y, w;
      for (std::uint32_t k = a; k <= b; ++k) {
        y.push_back(d.targets(o, k));
        w.push_back(d.weights[k]);
      }
      if (criterion == "absolute") {
        total += summarizeWeightedMae(y, w).deviation;
      } else {
        double weight = 0.0, mean = 0.0, sq = 0.0;
        for (std::size_t k = 0; k < y.size(); ++k) weight += w[k], mean += double(w[k]) * y[k];
        // An output whose range has no weight contributes 0; dividing by the weight would turn the
        // total into NaN.
        if (weight <= 0.0) continue;
        mean /= weight;
        // A second pass around the finished mean gives the weighted variance. Targets 0 and 2 with
        // weight 1 have mean 1 and squares 1 + 1, so the impurity is 2 / 2 = 1.
        for (std::size_t k = 0; k < y.size(); ++k) sq += w[k] * (y[k] - mean) * (y[k] - mean);
        total += sq / weight;
      }
    }
    return total;
  };
}

struct BruteSplit {
  bool found = false;
  double bestScore = -kInf;
};

// The cut rules written out directly: no cut between values within 1e-7 (float arithmetic),
// both halves at least minLeafSize, score = -(weighted child impurities).
BruteSplit bruteBestSplit(const Data& d, std::uint32_t start, std::uint32_t end, std::uint32_t minLeafSize,
                          const RangeImpurity& impurity) {
  // Here i is the first index of the right half, so the halves are [start, i - 1] and [i, end]
  // with i - start and end - i + 1 samples. With start 0, end 4 and minLeafSize 2 only i = 2 and i
  // = 3 pass.
  BruteSplit best;
  for (std::uint32_t i = start + 1; i <= end; ++i) {
    if (i - start < minLeafSize || end - i + 1 < minLeafSize) continue;
    // The sum stays in float on purpose. In double, two neighbouring floats just above 1 would
    // count as separate, and the reference would admit cuts that this rule forbids.
    if (d.values[i - 1] + 1e-7f >= d.values[i]) continue;
    double lw = 0.0, rw = 0.0;
    for (std::uint32_t k = start; k < i; ++k) lw += d.weights[k];
    for (std::uint32_t k = i; k <= end; ++k) rw += d.weights[k];
    const double score = -rw * impurity(i, end) - lw * impurity(start, i - 1);
    // The strict comparison keeps the lowest cut among equal scores.
    if (score > best.bestScore) best = {true, score};
  }
  return best;
}

// Checks the splitter's cuts on three levels of the tree against the brute-force scan. The
// splitter must be freshly built on the same data, because its root and children are created here,
// and each level is made from the candidates that the level above filled in.
template <typename SplitterT>
void checkScanAgainstBruteForce(SplitterT& splitter, const Data& d, const std::string& criterion,
                                std::uint32_t minLeafSize) {
  const RangeImpurity impurity = bruteImpurity(d, criterion);
  const std::string where = criterion + " minLeafSize " + std::to_string(minLeafSize);
  const auto n = static_cast<std::uint32_t>(d.values.n_elem);
  // Summed over the whole data set once, since the gain of every node is scaled by the root's
  // weight and not by its parent's.
  double totalWeight = 0.0;
  for (float w : d.weights) totalWeight += w;

  UnivariateSplitCandidate root = splitter.makeRoot();
  EXPECT_NEAR(root.impurity, impurity(0, n - 1), 1e-9) << where;
  std::vector<UnivariateSplitCandidate> frontier = {root};
  int checked = 0;
  // Root, its children and grandchildren: each scan must find the brute-force best score.
  for (int level = 0; level < 3; ++level) {
    std::vector<UnivariateSplitCandidate> next;
    for (UnivariateSplitCandidate& c : frontier) {
      const BruteSplit expected = bruteBestSplit(d, c.start, c.end, minLeafSize, impurity);
      const bool found = splitter.findBestSplit(c, minLeafSize);
      const std::string node = where + " range [" + std::to_string(c.start) + ", " + std::to_string(c.end) + "]";
      // The brute-force scan still finds a cut in a range of weight 0, because a score of 0 beats
      // minus infinity. The splitter must refuse such a range, hence the extra weight condition.
      ASSERT_EQ(found, expected.found && c.weight > 0.0) << node;
      if (!found) continue;
      ++checked;
      const double leftImpurity = impurity(c.leftStart, c.leftEnd);
      const double rightImpurity = impurity(c.rightStart, c.rightEnd);
      EXPECT_NEAR(c.leftImpurity, leftImpurity, 1e-9) << node;
      EXPECT_NEAR(c.rightImpurity, rightImpurity, 1e-9) << node;
      // Compares the score and not the cut position: two cuts can score the same up to rounding,
      // and running sums may then choose the other one. The tolerance grows with the score because
      // rounding error does.
      EXPECT_NEAR(-c.rightWeight * c.rightImpurity - c.leftWeight * c.leftImpurity, expected.bestScore,
                  1e-9 * (1.0 + std::abs(expected.bestScore)))
          << node;
      EXPECT_EQ(c.leftEnd + 1, c.rightStart) << node;
      // Values equal to the threshold belong to the left side, so the threshold may touch the last
      // left value but must stay strictly below the first right one.
      EXPECT_LE(d.values[c.leftEnd], c.threshold) << node;
      EXPECT_GT(d.values[c.rightStart], c.threshold) << node;
      // Gain is the node's share of the total weight times the drop from its impurity to the
      // weighted mean of its children's. A node holding 4 of 8 units with impurity 0.5 and two
      // pure children gains 0.5 * 0.5 = 0.25.
      const double expectedGain =
          c.weight / totalWeight * (c.impurity - (c.rightWeight * c.rightImpurity + c.leftWeight * c.leftImpurity) / c.weight);
      EXPECT_NEAR(c.gain, expectedGain, 1e-9) << node;
      // Children can be made only now that the best split is recorded in c. Reading their impurity
      // through the splitter checks the state it keeps for them, apart from the values stored in
      // c.
      for (const UnivariateSplitCandidate& child : splitter.makeChildren(c)) {
        EXPECT_NEAR(splitter.impurity(child), impurity(child.start, child.end), 1e-9) << node;
        next.push_back(child);
      }
    }
    frontier = std::move(next);
  }
  // Without this floor the test would pass even if no node were ever split.
  EXPECT_GE(checked, 3) << where;
}

TEST(UnivariateSplitter, EveryCriterionFindsTheBruteForceBestCutOnRandomData) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 gen(seed);
    // With 120 samples no value exceeds 10.0, so the first label stays at 0 or 1 and needs no
    // clamping.
    const Data d = randomData(gen, 120);
    for (std::uint32_t minLeafSize : {1u, 4u}) {
      // Each criterion and leaf size gets its own splitter, so nothing kept from an earlier tree
      // can influence a later one.
      GiniSplitter gini(d.values, d.weights, d.labels, d.classes);
      checkScanAgainstBruteForce(gini, d, "gini", minLeafSize);
      EntropySplitter entropy(d.values, d.weights, d.labels, d.classes);
      checkScanAgainstBruteForce(entropy, d, "entropy", minLeafSize);
      SquaredErrorSplitter squared(d.values, d.weights, d.targets);
      checkScanAgainstBruteForce(squared, d, "squared", minLeafSize);
      AbsoluteErrorSplitter absolute(d.values, d.weights, d.targets);
      checkScanAgainstBruteForce(absolute, d, "absolute", minLeafSize);
    }
  }
}

// The absolute-error splitter skips cuts that cannot win; it must still return exactly the cut,
// scores and gain of the full ascending scan, equal scores included.
TEST(UnivariateSplitter, AbsoluteErrorSearchEqualsTheFullAscendingScan) {
  std::mt19937 gen(23);
  for (int trial = 0; trial < 13; ++trial) {
    // Every range is searched through estimates, except where they give up (the last trial's
    // uneven weights): its ranges are searched through bounds. Both must agree with the scan.
    const std::size_t n = trial % 4 == 1 ? 6000 : 150 + 40 * trial;
    Data d;
    std::vector<float> values(n);
    // The divisor cycles through 1, 2 and 3, which raises the average number of samples per value
    // level and with it the number of forbidden cuts.
    std::uniform_int_distribution<int> xLevel(0, static_cast<int>(n) / (trial % 3 + 1));
    for (float& v : values) v = static_cast<float>(xLevel(gen));
    std::sort(values.begin(), values.end());
    d.values = arma::Row<float>(values);
    d.weights = arma::Row<float>(n, arma::fill::ones);
    const arma::uword outputs = trial % 4 == 3 ? 2 : 1;
    d.targets.set_size(outputs, n);
    std::uniform_int_distribution<int> yLevel(0, 3);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_real_distribution<float> weightDraw(0.0f, 2.0f);
    for (std::size_t i = 0; i < n; ++i) {
      for (arma::uword o = 0; o < outputs; ++o) {
        // Small integer targets (many exactly equal scores) or continuous ones with a step.
        d.targets(o, i) = trial % 2 ? static_cast<float>(yLevel(gen)) : (values[i] > n / 3 ? 4.0f : 0.0f) + noise(gen);
      }
      // In every third trial each sixth sample weighs nothing, so some cuts move a sample without
      // changing either side's weight.
      if (trial % 3 == 2) d.weights[i] = i % 6 == 0 ? 0.0f : weightDraw(gen);
      if (trial == 12 && i + 40 >= n) {
        // Heavy samples far below and above the rest drag the estimators' median across all of them.
        d.weights[i] = 1000.0f;
        for (arma::uword o = 0; o < outputs; ++o) d.targets(o, i) = i % 2 ? 1e4f : -1e4f;
      }
    }
    AbsoluteErrorSplitter splitter(d.values, d.weights, d.targets);
    // The absolute-error impurity is computed from the range itself, so the reference scan passes
    // the empty statistics along with explicit bounds.
    const SquaredErrorSums none = splitter.emptyStats();
    // Weights and impurities of the reference come from the splitter's own functions. The
    // comparisons below are exact, and sums formed in another order could differ in the last bit.
    const double totalWeight = splitter.rangeWeight(0, static_cast<std::uint32_t>(n - 1));

    std::vector<UnivariateSplitCandidate> frontier = {splitter.makeRoot()};
    for (int level = 0; level < 4 && !frontier.empty(); ++level) {
      std::vector<UnivariateSplitCandidate> next;
      for (UnivariateSplitCandidate& c : frontier) {
        // The leaf size cycles through 1, 2 and 3 with level and trial; level 2 of trial 12 gives
        // 1 + 14 % 3 = 3.
        const std::uint32_t minLeafSize = 1 + (level + trial) % 3;
        // Copied before the search, because findBestSplit writes its result into c and the
        // reference needs the untouched candidate.
        UnivariateSplitCandidate expected = c;
        double best = -kInf;
        bool expectedFound = false;
        // The count and weight conditions do not depend on i: a range with fewer than 2 *
        // minLeafSize samples or without weight is left with no cut at all.
        for (std::uint32_t i = c.start + 1; i <= c.end && c.count >= 2 * minLeafSize && c.weight > 0.0; ++i) {
          if (i - c.start < minLeafSize) continue;
          // The right half only shrinks as i grows, so no later cut can qualify. The left half
          // grows, which is why the check before it continues instead.
          if (c.end - i + 1 < minLeafSize) break;
          if (d.values[i - 1] + 1e-7f >= d.values[i]) continue;
          const double lw = splitter.rangeWeight(c.start, i - 1), rw = splitter.rangeWeight(i, c.end);
          const double li = splitter.impurity(none, c.start, i - 1), ri = splitter.impurity(none, i, c.end);
          const double score = -rw * ri - li * lw;
          // Equal scores are skipped, so the first cut of the ascending scan stays. Integer
          // targets make such ties common, and a search that visits cuts in another order must
          // still return this one.
          if (score <= best) continue;
          best = score;
          expectedFound = true;
          expected.leftEnd = i - 1;
          expected.leftImpurity = li;
          expected.rightImpurity = ri;
          // The order of operations matters here: the gain is compared bit for bit, and an
          // algebraically equal form could round differently.
          expected.gain = c.weight / totalWeight * (c.impurity - (rw / c.weight * ri + lw / c.weight * li));
          expected.threshold = 0.5 * d.values[i - 1] + 0.5 * d.values[i];
        }
        const std::string where = "trial " + std::to_string(trial) + " range [" + std::to_string(c.start) + ", " +
                                  std::to_string(c.end) + "]";
        ASSERT_EQ(splitter.findBestSplit(c, minLeafSize), expectedFound) << where;
        if (!expectedFound) continue;
        // Exact equality also settles the position of the cut, unlike the tolerance-based check of
        // the other test, where tied scores may sit at different cuts.
        EXPECT_EQ(c.leftEnd, expected.leftEnd) << where;
        EXPECT_EQ(c.leftImpurity, expected.leftImpurity) << where;
        EXPECT_EQ(c.rightImpurity, expected.rightImpurity) << where;
        EXPECT_EQ(c.gain, expected.gain) << where;
        EXPECT_EQ(c.threshold, expected.threshold) << where;
        for (const UnivariateSplitCandidate& child : splitter.makeChildren(c)) next.push_back(child);
      }
      frontier = std::move(next);
    }
  }
}

// Each range's target order comes from partitioning the sorted segments around it; ranges
// asked for in any order (children before parents, a parent after its children, ranges
// straddling segments) must give the splits of a fresh splitter, bit for bit.
TEST(UnivariateSplitter, AbsoluteErrorSearchDoesNotDependOnTheOrderOfRanges) {
  std::mt19937 gen(31);
  const std::size_t n = 900;
  Data d;
  std::vector<float> values(n);
  std::uniform_int_distribution<int> xLevel(0, 400);
  for (float& v : values) v = static_cast<float>(xLevel(gen));
  std::sort(values.begin(), values.end());
  d.values = arma::Row<float>(values);
  d.weights = arma::Row<float>(n, arma::fill::ones);
  d.targets.set_size(2, n);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (std::size_t i = 0; i < n; ++i) {
    d.targets(0, i) = (values[i] > 150 ? 3.0f : 0.0f) + noise(gen);
    // Values modulo 5 give just five distinct targets, so the sorted order of this output is full
    // of ties, while the other output is continuous.
    d.targets(1, i) = static_cast<float>(static_cast<int>(values[i]) % 5);
  }
  // The ranges of three levels, and ranges that straddle them.
  AbsoluteErrorSplitter reference(d.values, d.weights, d.targets);
  std::vector<UnivariateSplitCandidate> ranges = {reference.makeRoot()};
  // Expands the ranges breadth first, parents before children, until there are at least 15 or none
  // is left to split. The candidate is copied because push_back may reallocate the vector while
  // its children are added.
  for (std::size_t next = 0; next < ranges.size() && ranges.size() < 15; ++next) {
    UnivariateSplitCandidate c = ranges[next];
    if (!reference.findBestSplit(c, 5)) continue;
    for (const UnivariateSplitCandidate& child : reference.makeChildren(c)) ranges.push_back(child);
  }
  // Seven ranges are what a root, two children and four grandchildren make; fewer would leave too
  // little nesting to reorder.
  ASSERT_GE(ranges.size(), 7u);
  // Adds [100, 500] and [333, 733], which were not produced by any split. Their count, weight and
  // impurity are set by hand because the copied root describes all 900 samples.
  for (std::uint32_t start : {100u, 333u}) {
    UnivariateSplitCandidate c = ranges[0];
    c.start = start;
    c.end = start + 400;
    c.count = 401;
    c.weight = reference.rangeWeight(c.start, c.end);
    c.impurity = reference.impurity(c);
    ranges.push_back(c);
  }
  // The first order has parents before their children, the reversed one children before their
  // parents, and the shuffled one mixes both.
  std::vector<UnivariateSplitCandidate> orders[3] = {ranges, ranges, ranges};
  std::reverse(orders[1].begin(), orders[1].end());
  std::shuffle(orders[2].begin(), orders[2].end(), gen);
  for (int order = 0; order < 3; ++order) {
    AbsoluteErrorSplitter splitter(d.values, d.weights, d.targets);
    // Taken by value, since the search writes into the candidate and the stored lists should stay
    // unsearched.
    for (UnivariateSplitCandidate c : orders[order]) {
      // Built anew for each range, so the expected result cannot depend on a range searched
      // earlier.
      AbsoluteErrorSplitter fresh(d.values, d.weights, d.targets);
      UnivariateSplitCandidate expected = c;
      const std::string where = "order " + std::to_string(order) + " range [" + std::to_string(c.start) + ", " +
                                std::to_string(c.end) + "]";
      ASSERT_EQ(splitter.findBestSplit(c, 5), fresh.findBestSplit(expected, 5)) << where;
      EXPECT_EQ(c.leftEnd, expected.leftEnd) << where;
      EXPECT_EQ(c.leftImpurity, expected.leftImpurity) << where;
      EXPECT_EQ(c.rightImpurity, expected.rightImpurity) << where;
      EXPECT_EQ(c.gain, expected.gain) << where;
    }
  }
}

TEST(UnivariateSplitter, AbsoluteErrorLeafValueIsTheWeightedMedianOfEachOutput) {
  std::mt19937 gen(11);
  const Data d = randomData(gen, 60);
  AbsoluteErrorSplitter splitter(d.values, d.weights, d.targets);
  UnivariateSplitCandidate root = splitter.makeRoot();
  ASSERT_TRUE(splitter.findBestSplit(root, 1));
  for (const UnivariateSplitCandidate& child : splitter.makeChildren(root)) {
    // Each leaf has one median per output, checked against a summary computed straight from the
    // child's samples. The narrowing to float matches the type of the leaf value.
    const std::vector<float> medians = splitter.leafValue(child);
    ASSERT_EQ(medians.size(), 2u);
    for (arma::uword o = 0; o < 2; ++o) {
      std::vector<float> y, w;
      for (std::uint32_t k = child.start; k <= child.end; ++k) y.push_back(d.targets(o, k)), w.push_back(d.weights[k]);
      EXPECT_FLOAT_EQ(medians[o], static_cast<float>(summarizeWeightedMae(y, w).median)) << "output " << o;
    }
    // No statistics are kept: every candidate reads the shared empty value.
    EXPECT_EQ(splitter.partitionOutputStats(child), std::vector<OutputStats>(2));
  }
}

TEST(UnivariateSplitter, ValuesThatAreEqualOrWithin1e7InFloatAreNeverCut) {
  const float nearOne = std::nextafter(1.0f, 2.0f);  // 1 + 1.19e-7: 1 + 1e-7f rounds onto it
  // The labels alternate, so the samples are impure and only the gap rule can prevent a cut. In
  // the second set 1 + 1e-7f equals the next value, and the comparison with >= still rejects it.
  for (const std::vector<float>& values : {std::vector<float>{1, 1, 1, 1}, std::vector<float>{1, 1, nearOne, nearOne}}) {
    const Data d = unitData(values, {0, 1, 0, 1});
    GiniSplitter gini(d.values, d.weights, d.labels, d.classes);
    UnivariateSplitCandidate root = gini.makeRoot();
    EXPECT_FALSE(gini.findBestSplit(root, 1)) << "second value " << values[2];
    // A failed search must leave the gain at its initial 0.
    EXPECT_EQ(root.gain, 0.0);
    SquaredErrorSplitter squared(d.values, d.weights, d.targets);
    UnivariateSplitCandidate sqRoot = squared.makeRoot();
    EXPECT_FALSE(squared.findBestSplit(sqRoot, 1)) << "second value " << values[2];
  }
}

TEST(UnivariateSplitter, MinimumLeafSizeLimitsTheAdmissibleCuts) {
  {
    const Data d = unitData({1, 2, 3, 4, 5}, {0, 1, 1, 1, 1});
    GiniSplitter gini(d.values, d.weights, d.labels, d.classes);
    UnivariateSplitCandidate root = gini.makeRoot();
    EXPECT_FALSE(gini.findBestSplit(root, 3)) << "5 samples < 2 x 3";
  }
  // One more sample makes 6 = 2 x 3, so with leaf size 3 exactly one cut remains, three samples on
  // each side. Its threshold is (3 + 4) / 2 = 3.5, although the cut after the first sample
  // separates the classes perfectly.
  const Data d = unitData({1, 2, 3, 4, 5, 6}, {0, 1, 1, 1, 1, 1});
  GiniSplitter gini(d.values, d.weights, d.labels, d.classes);
  UnivariateSplitCandidate root = gini.makeRoot();
  ASSERT_TRUE(gini.findBestSplit(root, 1));
  EXPECT_EQ(root.leftEnd, 0u) << "unrestricted, the lone class-0 sample is cut off";
  UnivariateSplitCandidate restricted = gini.makeRoot();
  ASSERT_TRUE(gini.findBestSplit(restricted, 3));
  EXPECT_EQ(restricted.leftEnd, 2u);
  EXPECT_EQ(restricted.threshold, 3.5);
}

TEST(UnivariateSplitter, EqualScoresKeepTheLowerCutAndTheMidpointThreshold) {
  // Cutting after 1 leaves {5, 5, 0} on the right, with weighted Gini impurity 3 * 4/9 = 4/3;
  // cutting after 3 mirrors it. The middle cut costs 2 * 0.5 + 2 * 0.5 = 2 and loses. Squared
  // error ranks them alike, with 50/3 against 25.
  const Data d = unitData({1, 2, 3, 4}, {0, 5, 5, 0});
  GiniSplitter gini(d.values, d.weights, d.labels, d.classes);
  SquaredErrorSplitter squared(d.values, d.weights, d.targets);
  UnivariateSplitCandidate giniRoot = gini.makeRoot(), sqRoot = squared.makeRoot();
  ASSERT_TRUE(gini.findBestSplit(giniRoot, 1));
  ASSERT_TRUE(squared.findBestSplit(sqRoot, 1));
  for (const UnivariateSplitCandidate& root : {giniRoot, sqRoot}) {
    EXPECT_EQ(root.leftEnd, 0u);  // cuts after 1 and after 3 score the same
    EXPECT_EQ(root.rightStart, 1u);
    EXPECT_EQ(root.threshold, 1.5);
  }
}

TEST(UnivariateSplitter, ChildrenInheritRangesAndUpperBounds) {
  const Data d = unitData({1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 1, 1, 2, 2, 2, 2});
  GiniSplitter gini(d.values, d.weights, d.labels, d.classes);
  UnivariateSplitCandidate root = gini.makeRoot();
  EXPECT_EQ(root.upperBound, kInf);
  ASSERT_TRUE(gini.findBestSplit(root, 1));
  const std::vector<UnivariateSplitCandidate> children = gini.makeChildren(root);
  ASSERT_EQ(children.size(), 2u);
  // The left child comes first. Its upper bound becomes the parent's threshold, while the right
  // child keeps the parent's own bound, which for the root is infinity.
  const UnivariateSplitCandidate &left = children[0], &right = children[1];
  EXPECT_EQ(left.depth, 1u);
  EXPECT_EQ(left.start, 0u);
  EXPECT_EQ(left.end, root.leftEnd);
  EXPECT_EQ(left.count, root.leftCount);
  EXPECT_EQ(left.upperBound, root.threshold);
  EXPECT_EQ(right.start, root.rightStart);
  EXPECT_EQ(right.end, 7u);
  EXPECT_EQ(right.upperBound, kInf);
  EXPECT_EQ(left.gain, 0.0);
  // The children's statistics are now stored under their ranges.
  UnivariateSplitCandidate leftCopy = left;
  ASSERT_TRUE(gini.findBestSplit(leftCopy, 1));
  EXPECT_EQ(leftCopy.upperBound, root.threshold);
  // The right grandchild under the left child inherits 4.5 from the root's cut; the left child's
  // own threshold bounds only its left half.
  EXPECT_EQ(gini.makeChildren(leftCopy)[1].upperBound, root.threshold);
}

TEST(UnivariateSplitter, ImpuritiesOfTwoOutputsAreSummed) {
  const Data d = unitData({1, 2}, {0, 1});
  GiniSplitter gini(d.values, d.weights, d.labels, d.classes);
  EntropySplitter entropy(d.values, d.weights, d.labels, d.classes);
  // The statistics are passed in directly and do not come from the one-output data. Both outputs
  // are evenly split between two classes, so Gini gives 0.5 + 0.5 = 1 and entropy 1 bit + 1 bit =
  // 2.
  ClassWeights stats(std::vector<std::uint32_t>{2, 2});
  stats.assign(std::vector<double>{2, 2, 2, 2}, 8.0);
  EXPECT_DOUBLE_EQ(gini.impurity(stats, 0, 1), 1.0);
  EXPECT_DOUBLE_EQ(entropy.impurity(stats, 0, 1), 2.0);
}

TEST(UnivariateSplitter, PerfectSplitOfTheWholeRangeGainsTheRootImpurity) {
  // Five samples of each class give a root Gini of 0.5 and an entropy of 1 bit. The cut between 5
  // and 6 leaves two pure halves, and the root's weight share is 1, so nothing is lost from the
  // gain.
  const Data d = unitData({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1});
  GiniSplitter gini(d.values, d.weights, d.labels, d.classes);
  EntropySplitter entropy(d.values, d.weights, d.labels, d.classes);
  UnivariateSplitCandidate giniRoot = gini.makeRoot(), entropyRoot = entropy.makeRoot();
  ASSERT_TRUE(gini.findBestSplit(giniRoot, 1));
  ASSERT_TRUE(entropy.findBestSplit(entropyRoot, 1));
  EXPECT_DOUBLE_EQ(giniRoot.gain, 0.5);
  EXPECT_DOUBLE_EQ(entropyRoot.gain, 1.0);
  EXPECT_EQ(giniRoot.threshold, 5.5);
}

TEST(UnivariateSplitter, GainOfANodeIsScaledByItsWeightShare) {
  // Root cut at 4.5 leaves the left child {0, 0, 1, 1} with half the weight and a perfect cut.
  const Data d = unitData({1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 1, 1, 2, 2, 2, 2});
  GiniSplitter gini(d.values, d.weights, d.labels, d.classes);
  UnivariateSplitCandidate root = gini.makeRoot();
  ASSERT_TRUE(gini.findBestSplit(root, 1));
  // Asserted first because the expected gain depends on it: at 4.5 the weighted child impurity is
  // 4 * 0.5 + 0 = 2, against 6 * 4/9 = 8/3 for the cut at 2.5.
  ASSERT_EQ(root.threshold, 4.5);
  UnivariateSplitCandidate left = gini.makeChildren(root)[0];
  ASSERT_TRUE(gini.findBestSplit(left, 1));
  // Weight share 4/8 times impurity 0.5, as both grandchildren are pure.
  EXPECT_DOUBLE_EQ(left.gain, 0.5 * 0.5);
}

TEST(UnivariateSplitter, LeafValuesAndZeroWeightRanges) {
  const Data d = unitData({1, 2, 3, 4}, {2, 1, 1, 2});
  GiniSplitter gini(d.values, d.weights, d.labels, d.classes);
  // Classes 1 and 2 tie with weight 2 and class 0 is absent: the lowest tied class wins.
  EXPECT_EQ(gini.leafValue(gini.makeRoot()), std::vector<std::uint32_t>{1});
  SquaredErrorSplitter squared(d.values, d.weights, d.targets);
  // The squared-error leaf is the weighted mean, (2 + 1 + 1 + 2) / 4 = 1.5.
  EXPECT_EQ(squared.leafValue(squared.makeRoot()), std::vector<float>{1.5f});

  Data zero = unitData({1, 2, 3}, {0, 1, 0});
  zero.weights.zeros();
  SquaredErrorSplitter zeroSquared(zero.values, zero.weights, zero.targets);
  UnivariateSplitCandidate root = zeroSquared.makeRoot();
  EXPECT_FALSE(zeroSquared.findBestSplit(root, 1)) << "a range of weight 0 is never split";
  EXPECT_EQ(zeroSquared.leafValue(root), std::vector<float>{0.0f}) << "a weightless range predicts 0";
}

TEST(UnivariateSplitter, ErrorMessages) {
  const Data d = unitData({1, 2, 3, 4}, {0, 1, 0, 1});
  GiniSplitter gini(d.values, d.weights, d.labels, d.classes);
  // The range [1, 2] came from neither makeRoot nor makeChildren, so the splitter has no
  // statistics for it. Both the direct lookup and the search must report that.
  UnivariateSplitCandidate unknown;
  unknown.start = 1;
  unknown.end = 2;
  expectRuntimeError([&] { gini.splitPartitionStats(unknown); }, "stats for the given split partition does not exist");
  expectRuntimeError([&] { gini.findBestSplit(unknown, 1); }, "stats for the given split partition does not exist");
  // This root is valid but has not been searched, so it holds no cut to make children from.
  UnivariateSplitCandidate root = gini.makeRoot();
  expectRuntimeError([&] { gini.makeChildren(root); },
                     "Cannot make children for a class that has not found a best split");

  // NaN stands first, where it takes part in the very first comparison of neighbouring values.
  const Data nan = unitData({std::nanf(""), 1, 2}, {0, 1, 0});
  GiniSplitter nanGini(nan.values, nan.weights, nan.labels, nan.classes);
  UnivariateSplitCandidate nanRoot = nanGini.makeRoot();
  expectRuntimeError([&] { nanGini.findBestSplit(nanRoot, 1); }, "NaN value passed to findBestSplit");
  // A non-finite value above a cut only ends the scan.
  const Data tail = unitData({1, 2, std::numeric_limits<float>::infinity()}, {0, 1, 0});
  GiniSplitter tailGini(tail.values, tail.weights, tail.labels, tail.classes);
  UnivariateSplitCandidate tailRoot = tailGini.makeRoot();
  ASSERT_TRUE(tailGini.findBestSplit(tailRoot, 1));
  EXPECT_EQ(tailRoot.leftEnd, 0u);
}

}  // namespace
}  // namespace qvx

namespace qvx {
namespace {

// Every recorded field of two candidates, compared exactly.
void expectSameCandidate(const UnivariateSplitCandidate& a, const UnivariateSplitCandidate& b,
                         const std::string& where) {
  // Exact comparison is intended: a tolerance would hide a skipped cut whose score is nearly the
  // same as the winner's.
  EXPECT_EQ(a.threshold, b.threshold) << where;
  EXPECT_EQ(a.gain, b.gain) << where;
  EXPECT_EQ(a.leftEnd, b.leftEnd) << where;
  EXPECT_EQ(a.leftWeight, b.leftWeight) << where;
  EXPECT_EQ(a.rightWeight, b.rightWeight) << where;
  EXPECT_EQ(a.leftImpurity, b.leftImpurity) << where;
  EXPECT_EQ(a.rightImpurity, b.rightImpurity) << where;
}

// Grows the whole inner tree with the bound that skips cuts and without it: the same cut, gain
// and impurities at every node, bit for bit, and the same kept statistics.
template <typename SplitterT>
void expectBoundChangesNothing(const Data& d, const std::string& name) {
  SplitterT bounded(d.values, d.weights, d.labels, d.classes);
  SplitterT exact(d.values, d.weights, d.labels, d.classes);
  // Only this splitter evaluates every admissible cut, which makes it the reference for the other.
  exact.setSkipBound(false);
  std::vector<std::pair<UnivariateSplitCandidate, UnivariateSplitCandidate>> frontier = {
      {bounded.makeRoot(), exact.makeRoot()}};
  int splits = 0;
  while (!frontier.empty()) {
    // Copies the pair before it is popped. Each candidate must go back to the splitter that
    // created it, so the two always travel together.
    auto [a, b] = frontier.back();
    frontier.pop_back();
    const std::string where = name + " range " + std::to_string(a.start) + ".." + std::to_string(a.end);
    const bool foundA = bounded.findBestSplit(a, 1), foundB = exact.findBestSplit(b, 1);
    ASSERT_EQ(foundA, foundB) << where;
    if (!foundA) continue;
    ++splits;
    expectSameCandidate(a, b, where);
    const auto childrenA = bounded.makeChildren(a), childrenB = exact.makeChildren(b);
    for (int side = 0; side < 2; ++side) {
      // The children's kept statistics are compared as well, because a difference there would
      // surface only further down the tree.
      ASSERT_EQ(bounded.partitionOutputStats(childrenA[side]), exact.partitionOutputStats(childrenB[side])) << where;
      frontier.emplace_back(childrenA[side], childrenB[side]);
    }
  }
  // At least four splits are required, so a tree that stops early cannot pass as agreement.
  EXPECT_GT(splits, 3) << name;
}

TEST(UnivariateSplitter, BoundThatSkipsCutsKeepsEveryGiniAndEntropySplitBitIdentical) {
  std::mt19937 gen(2024);
  for (std::size_t n : {30u, 200u, 1500u}) {
    for (const float scale : {1.0f, 1e-6f, 1e6f}) {
      Data d = randomData(gen, n);
      // With n = 200 and 1500 the values pass 10.0, so label 3 can occur. It is lowered to 2, the
      // last of the three classes.
      for (std::size_t i = 0; i < n; ++i) d.labels(0, i) = std::min(d.labels(0, i), d.classes[0] - 1);
      // Weights of very different sizes within one range stress the rounding margin.
      for (std::size_t i = 0; i < n; i += 5) d.weights[i] *= scale;
      const std::string name = "n=" + std::to_string(n) + " scale=" + std::to_string(scale);
      expectBoundChangesNothing<GiniSplitter>(d, "gini " + name);
      expectBoundChangesNothing<EntropySplitter>(d, "entropy " + name);
    }
  }
}

// Histogram mode: bin codes of the random data's sorted values (quarters, so one code per value).
std::vector<std::uint8_t> codesOf(const Data& d) {
  // Multiplying by 4 undoes the quarter steps: 2.75 becomes code 11. The largest code is n / 3, so
  // n must stay below 768 to fit in 8 bits; the 400 samples used below reach at most 133. Sorted
  // values give ascending codes.
  std::vector<std::uint8_t> codes(d.values.n_elem);
  for (arma::uword k = 0; k < d.values.n_elem; ++k) {
    codes[k] = static_cast<std::uint8_t>(std::lround(4.0f * d.values[k]));
  }
  return codes;
}

TEST(UnivariateSplitter, HistogramScanFindsTheBruteForceBestCutOnRandomData) {
  for (std::uint32_t seed : {4u, 5u}) {
    std::mt19937 gen(seed);
    Data d = randomData(gen, 240);
    // 240 samples reach values up to 20.0, so the first label needs clamping to its three classes.
    for (arma::uword i = 0; i < d.values.n_elem; ++i) d.labels(0, i) = std::min(d.labels(0, i), d.classes[0] - 1);
    const std::vector<std::uint8_t> codes = codesOf(d);
    for (std::uint32_t minLeafSize : {1u, 4u, 9u}) {
      GiniSplitter gini(d.values, d.weights, d.labels, d.classes);
      // The splitter is given itself as the first argument, and the codes are attached before the
      // root is made. The check that follows is the same as for the per-sample scan, since one
      // code per value leaves the admissible cuts unchanged.
      gini.useBins(gini, codes);
      checkScanAgainstBruteForce(gini, d, "gini", minLeafSize);
      EntropySplitter entropy(d.values, d.weights, d.labels, d.classes);
      entropy.useBins(entropy, codes);
      checkScanAgainstBruteForce(entropy, d, "entropy", minLeafSize);
      SquaredErrorSplitter squared(d.values, d.weights, d.targets);
      squared.useBins(squared, codes);
      checkScanAgainstBruteForce(squared, d, "squared", minLeafSize);
    }
  }
}

// Grows the whole inner tree with the per-sample scan and the bin scan side by side; with unit
// weights and integer targets every sum is exact, so every candidate must match bit for bit.
template <typename SplitterT, typename Targets>
void expectBinScanIdentical(const Data& d, const Targets& targets, std::uint32_t minLeafSize, const std::string& name) {
  // Picks the constructor by target type: label matrices need the class counts, float targets do
  // not. The choice must be made at compile time, because a splitter need not accept both argument
  // lists.
  auto make = [&]() {
    if constexpr (std::is_same_v<Targets, LabelMatrix>) {
      return std::make_unique<SplitterT>(d.values, d.weights, targets, d.classes);
    } else {
      return std::make_unique<SplitterT>(d.values, d.weights, targets);
    }
  };
  auto samples = make(), bins = make();
  bins->useBins(*bins, codesOf(d));
  // Two stacks run in step. Children are pushed in the same order on both, so the tops always
  // describe the same node.
  std::vector<UnivariateSplitCandidate> a = {samples->makeRoot()}, b = {bins->makeRoot()};
  int splits = 0;
  while (!a.empty()) {
    UnivariateSplitCandidate x = a.back(), y = b.back();
    a.pop_back();
    b.pop_back();
    const bool found = samples->findBestSplit(x, minLeafSize);
    ASSERT_EQ(found, bins->findBestSplit(y, minLeafSize)) << name;
    if (!found) continue;
    ++splits;
    // Bit equality is possible only because the caller supplies sums that are exact in double;
    // with fractional weights, adding by bin and adding by sample could round differently.
    EXPECT_EQ(std::make_tuple(x.leftEnd, x.rightStart, x.threshold, x.gain, x.leftWeight, x.rightWeight),
              std::make_tuple(y.leftEnd, y.rightStart, y.threshold, y.gain, y.leftWeight, y.rightWeight))
        << name;
    EXPECT_EQ(std::make_pair(x.leftImpurity, x.rightImpurity), std::make_pair(y.leftImpurity, y.rightImpurity)) << name;
    for (const UnivariateSplitCandidate& child : samples->makeChildren(x)) a.push_back(child);
    for (const UnivariateSplitCandidate& child : bins->makeChildren(y)) b.push_back(child);
    // After the pushes the tops are the right children, so this compares the statistics kept for
    // the right half of each split.
    EXPECT_EQ(samples->partitionOutputStats(a.back()), bins->partitionOutputStats(b.back())) << name;
  }
  EXPECT_GE(splits, 3) << name;
}

TEST(UnivariateSplitter, HistogramScanMakesTheSameTreeBitForBitWhenSumsAreExact) {
  std::mt19937 gen(77);
  Data d = randomData(gen, 400);
  for (arma::uword i = 0; i < d.values.n_elem; ++i) d.labels(0, i) = std::min(d.labels(0, i), d.classes[0] - 1);
  // Unit weights and rounded targets make the weights, sums and sums of squares small integers,
  // which double holds exactly in whatever order they are added.
  d.weights.ones();
  d.targets = arma::round(d.targets);
  // Leaf size 25 rules out cuts near the ends of a range, so the bin scan must count samples per
  // side and not just bins.
  for (std::uint32_t minLeafSize : {1u, 3u, 25u}) {
    const std::string name = "minLeafSize " + std::to_string(minLeafSize);
    expectBinScanIdentical<GiniSplitter>(d, d.labels, minLeafSize, "gini " + name);
    expectBinScanIdentical<EntropySplitter>(d, d.labels, minLeafSize, "entropy " + name);
    expectBinScanIdentical<SquaredErrorSplitter>(d, d.targets, minLeafSize, "squared " + name);
  }
}

}  // namespace
}  // namespace qvx
