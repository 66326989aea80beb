// The criterion statistics against brute force on seeded random samples: class weights and
// squared-error sums bit-identical to the per-output formulas after adds, removes, moves and
// merges; the weighted-median accumulators against the sorted summary.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/random.hpp"
#include "criteria/impurity.hpp"
#include "criteria/poisson_sums.hpp"
#include "criteria/statistics.hpp"

namespace qvx {
namespace {

// Draws seeded random samples, feeds them to the criterion accumulators and compares the results
// with slower references computed from the same samples. The class-weight and squared-error
// references add the same terms in the same order in double, which is why those checks can demand
// exact equality; deviances and the range and tree medians get tolerances instead. The usual
// pattern fills a right side, moves samples one by one to an empty left side and checks after each
// move. The generator's state runs on through a test, so changing one draw changes the samples
// that follow it.
struct Samples {
  LabelMatrix labels;
  FloatMatrix targets;
  std::vector<float> weights;
};

// Each column is a sample and each row an output. Labels of output o stay below classes[o], and
// targets are sevenths shifted down by 100, so a draw of 0 gives -100 and a draw of 1999 gives
// about 185.57.
Samples randomSamples(Rng& rng, std::uint32_t n, const std::vector<std::uint32_t>& classes) {
  Samples s;
  s.labels.set_size(classes.size(), n);
  s.targets.set_size(classes.size(), n);
  s.weights.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::size_t o = 0; o < classes.size(); ++o) {
      s.labels(o, i) = static_cast<std::uint32_t>(uniformBelow(rng, classes[o]));
      s.targets(o, i) = static_cast<float>(uniformBelow(rng, 2000)) / 7.0f - 100.0f;
    }
    // Weights of very different sizes, some zero.
    const int exponent = static_cast<int>(uniformBelow(rng, 20)) - 10;
    // A factor 0 to 4 times a power of two from 2^-10 to 2^9 is exact in float. Sums of 200 such
    // weights stay below 2^19 in steps of 2^-10, so they are exact in double too, and adding then
    // subtracting a weight loses nothing.
    s.weights[i] = static_cast<float>(uniformBelow(rng, 5)) * std::ldexp(1.0f, exponent);
  }
  return s;
}

// The reference: per output sequences summed in the order of the given samples.
std::vector<OutputStats> classTable(const Samples& s, const std::vector<std::uint32_t>& classes,
                                    const std::vector<std::uint32_t>& order) {
  std::vector<OutputStats> table;
  // Starting from one zero per class keeps classes without samples in the table, so an empty order
  // yields all zeros in the full shape.
  for (std::uint32_t k : classes) table.emplace_back(k, 0.0);
  for (std::uint32_t i : order) {
    for (std::size_t o = 0; o < classes.size(); ++o) table[o][s.labels(o, i)] += static_cast<double>(s.weights[i]);
  }
  return table;
}

// Slot 0 of an output collects w * t and slot 1 collects w * t * t, evaluated left to right.
// Regrouping a product or reordering the samples could change the last bit and break the exact
// comparisons.
std::vector<OutputStats> sumsTable(const Samples& s, const std::vector<std::uint32_t>& order) {
  std::vector<OutputStats> table(s.targets.n_rows, OutputStats(2, 0.0));
  for (std::uint32_t i : order) {
    const double w = s.weights[i];
    for (arma::uword o = 0; o < s.targets.n_rows; ++o) {
      const double t = s.targets(o, i);
      table[o][0] += w * t;
      table[o][1] += w * t * t;
    }
  }
  return table;
}

TEST(Statistics, ClassWeightsMatchThePerOutputFormulasBitForBit) {
  Rng rng(11);
  // The shapes cover a single output, two outputs of different class counts, and an output with
  // just one class, whose label is constantly 0.
  for (const std::vector<std::uint32_t>& classes : {std::vector<std::uint32_t>{2}, {3, 5}, {1, 4, 2}}) {
    const std::uint32_t n = 200;
    const Samples s = randomSamples(rng, n, classes);
    ClassWeights right(classes), left(classes);
    std::vector<std::uint32_t> all, none;
    for (std::uint32_t i = 0; i < n; ++i) {
      right.add(s.labels, i, s.weights[i]);
      all.push_back(i);
    }
    EXPECT_EQ(right.toOutputStats(), classTable(s, classes, all));
    EXPECT_EQ(right.gini(), giniImpurity(classTable(s, classes, all)));
    EXPECT_EQ(right.entropy(), entropyImpurity(classTable(s, classes, all)));
    // Moving samples one by one, as a scan does: the left side equals the table of what moved.
    std::vector<OutputStats> moved = classTable(s, classes, none);
    std::vector<OutputStats> remaining = classTable(s, classes, all);
    for (std::uint32_t i = 0; i < n; ++i) {
      moveSample(right, left, s.labels, i, s.weights[i]);
      for (std::size_t o = 0; o < classes.size(); ++o) {
        moved[o][s.labels(o, i)] += static_cast<double>(s.weights[i]);
        // The right side is followed by subtraction from the full table, mirroring the move,
        // instead of summing the samples that are left.
        remaining[o][s.labels(o, i)] -= static_cast<double>(s.weights[i]);
      }
      ASSERT_EQ(left.toOutputStats(), moved) << i;
      ASSERT_EQ(right.toOutputStats(), remaining) << i;
      ASSERT_EQ(left.gini(), giniImpurity(moved));
      ASSERT_EQ(left.entropy(), entropyImpurity(moved));
      // The estimate bounds both impurities from below, up to rounding.
      const double slack = 1e-12 * classes.size();
      // Multiplying by log(2) turns the entropy from bits into nats, where it is at least the Gini
      // impurity: a half-and-half output has Gini 0.5 and entropy 1 bit, or about 0.693 nats.
      ASSERT_LE(left.giniEstimate(), left.gini() + slack);
      ASSERT_LE(left.giniEstimate(), left.entropy() * std::log(2.0) + slack);
    }
    // Merge and subtract are element-wise; remove undoes add.
    ClassWeights sum(classes);
    sum.merge(left);
    sum.merge(right);
    sum.subtract(right);
    EXPECT_EQ(sum.toOutputStats(), left.toOutputStats());
    ClassWeights one(classes);
    one.add(s.labels, 0, 2.0);
    one.remove(s.labels, 0, 2.0);
    for (double c : one.data()) EXPECT_EQ(c, 0.0);
    EXPECT_EQ(one.weight(), 0.0);
  }
}

TEST(Statistics, ArgmaxTakesTheLowestClassAmongEqualMaxima) {
  const std::vector<std::uint32_t> classes{4};
  ClassWeights w(classes);
  w.assign(std::vector<double>{1.0, 3.0, 3.0, 2.0}, 9.0);
  EXPECT_EQ(w.argmax(0), 1u);
  // With all weights back at zero the four classes tie, so the lowest one, 0, wins.
  w.reset();
  EXPECT_EQ(w.argmax(0), 0u);
  EXPECT_EQ(w.gini(), 0.0);  // an output of no weight contributes nothing
}

TEST(Statistics, SquaredErrorSumsMatchTheFormulaBitForBit) {
  Rng rng(12);
  // For targets just the number of outputs matters; the class count of 1 merely satisfies the
  // label draw.
  const std::vector<std::uint32_t> outputs{1, 1, 1};
  const std::uint32_t n = 150;
  const Samples s = randomSamples(rng, n, outputs);
  SquaredErrorSums right(3), left(3);
  std::vector<std::uint32_t> all;
  double weight = 0.0;
  for (std::uint32_t i = 0; i < n; ++i) {
    right.add(s.targets, i, s.weights[i]);
    all.push_back(i);
    weight += s.weights[i];
  }
  EXPECT_EQ(right.toOutputStats(), sumsTable(s, all));
  EXPECT_EQ(right.weight(), weight);
  EXPECT_EQ(right.impurity(), squaredErrorImpurity(sumsTable(s, all), weight));
  std::vector<OutputStats> moved(3, OutputStats(2, 0.0));
  for (std::uint32_t i = 0; i < n; ++i) {
    moveSample(right, left, s.targets, i, s.weights[i]);
    const double w = s.weights[i];
    for (int o = 0; o < 3; ++o) {
      const double t = s.targets(o, i);
      moved[o][0] += w * t;
      moved[o][1] += w * t * t;
    }
    ASSERT_EQ(left.toOutputStats(), moved) << i;
    // The divisor is passed in by the caller, not taken from the accumulated weight, so the
    // reference receives the same 1.5.
    ASSERT_EQ(left.impurity(1.5), squaredErrorImpurity(moved, 1.5));
  }
  // The left side holds all the samples here, yet a zero divisor must give a mean of 0 instead of
  // a division by zero.
  EXPECT_EQ(left.mean(0, 0.0), 0.0);
  SquaredErrorSums bins(3);
  // Ready-made pairs of sums are added together with their total weight, without going through
  // single samples.
  bins.addOutputStats(moved, left.weight());
  EXPECT_EQ(bins.toOutputStats(), moved);
}

// Half Poisson deviance per unit weight summed over outputs, from the samples themselves:
// sum w (y log(y / mu) - y + mu) / W; +inf when an output's mean is 0.
double poissonDeviance(const FloatMatrix& y, const std::vector<float>& w, std::uint32_t from, std::uint32_t to) {
  double total = 0.0;
  for (arma::uword o = 0; o < y.n_rows; ++o) {
    double weight = 0.0, sum = 0.0;
    for (std::uint32_t i = from; i < to; ++i) {
      weight += w[i];
      sum += w[i] * static_cast<double>(y(o, i));
    }
    // One output without a positive sum makes the whole total infinite, whatever the other outputs
    // give.
    if (!(sum > 0.0)) return std::numeric_limits<double>::infinity();
    const double mu = sum / weight;
    double deviance = 0.0;
    for (std::uint32_t i = from; i < to; ++i) {
      const double t = y(o, i);
      // At t = 0 the term t * log(t / mu) takes its limit 0, since evaluating it would give NaN.
      // For values 1 and 3 of weight 1, mu is 2, the terms are about 0.307 and 0.216, and the
      // deviance is about 0.262.
      deviance += w[i] * ((t > 0.0 ? t * std::log(t / mu) : 0.0) - t + mu);
    }
    total += deviance / weight;
  }
  return total;
}

TEST(Statistics, PoissonSumsGiveTheDevianceOfTheirSamplesAndRefuseAllZeroRanges) {
  Rng rng(5);
  const std::uint32_t n = 120;
  FloatMatrix y(2, n);
  std::vector<float> w(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    // Counts, the first 20 of output 0 zero; weights between 0.25 and 4.
    y(0, i) = i < 20 ? 0.0f : static_cast<float>(uniformBelow(rng, 9));
    // Output 1 is at least 0.5, so an infinite deviance can come from output 0 alone.
    y(1, i) = static_cast<float>(uniformBelow(rng, 40)) / 4.0f + 0.5f;
    w[i] = std::ldexp(1.0f, static_cast<int>(uniformBelow(rng, 5)) - 2);
  }
  PoissonSums right(2), left(2);
  for (std::uint32_t i = 0; i < n; ++i) right.add(y, i, w[i]);
  EXPECT_NEAR(right.impurity(), poissonDeviance(y, w, 0, n), 1e-12);
  // Stops one move early so that the right side keeps a sample; the reference has no finite value
  // for an empty range.
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    moveSample(right, left, y, i, w[i]);
    ASSERT_NEAR(right.impurity(), poissonDeviance(y, w, i + 1, n), 1e-9) << i;
    const double expected = poissonDeviance(y, w, 0, i + 1);
    if (i < 20) {
      ASSERT_TRUE(std::isinf(expected)) << i;  // output 0 all zero so far
    }
    // The prefix may stay all zero beyond sample 19 if further draws are 0. Infinities need the
    // equality check because their difference, which a tolerance check uses, is NaN.
    if (std::isinf(expected)) {
      ASSERT_EQ(left.impurity(), expected) << i;
    } else {
      ASSERT_NEAR(left.impurity(), expected, 1e-9) << i;
    }
    ASSERT_DOUBLE_EQ(left.mean(1, left.weight()) * left.weight(), left.data()[2]);
  }
  EXPECT_EQ(PoissonSums(2).impurity(0.0), 0.0);
}

TEST(Statistics, WeightedMedianAccumulatorsAgreeWithTheSortedSummary) {
  Rng rng(13);
  const std::vector<std::uint32_t> outputs{1, 1};
  const std::uint32_t n = 120;
  const Samples s = randomSamples(rng, n, outputs);
  arma::Row<float> weights(s.weights);
  // The ranges are built once from all samples and queried with an inclusive end, while the list
  // and the trees grow by one sample per step; all three must describe samples 0 to end.
  const WeightedMedianRanges ranges(s.targets, weights);
  WeightedMedianSamples list(2);
  WeightedMedianTrees trees(2);
  for (std::uint32_t end = 0; end < n; ++end) {
    list.add(s.targets, end, s.weights[end]);
    trees.add(s.targets, end, s.weights[end]);
    double expected = 0.0;
    for (std::uint32_t o = 0; o < 2; ++o) {
      std::vector<float> values;
      for (std::uint32_t i = 0; i <= end; ++i) values.push_back(s.targets(o, i));
      const WeightedMaeSummary summary =
          summarizeWeightedMae(values, std::span<const float>(s.weights.data(), end + 1));
      expected += summary.deviation;
      ASSERT_EQ(list.median(o), summary.median) << end;
      ASSERT_NEAR(ranges.median(o, 0, end), summary.median, 1e-9) << end;
      ASSERT_NEAR(trees.median(o), summary.median, 1e-9) << end;
    }
    ASSERT_EQ(list.impurity(), expected) << end;
    // The tolerance grows with the expected value, as rounding does, and the added 1 keeps it
    // usable when the deviation is near 0.
    ASSERT_NEAR(ranges.impurity(0, end), expected, 1e-6 * (1.0 + expected)) << end;
    ASSERT_NEAR(trees.impurity(), expected, 1e-6 * (1.0 + expected)) << end;
  }
  list.reset();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.impurity(), 0.0);
}

}  // namespace
}  // namespace qvx
