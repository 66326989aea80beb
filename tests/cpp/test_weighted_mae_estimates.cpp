// WeightedMaeHalfTotals: every prefix and suffix total against weight x the exact weighted mean
// absolute deviation of that part, on seeded random sequences, and the uneven weights it gives up on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/random.hpp"
#include "criteria/weighted_mae_estimates.hpp"
#include "criteria/weighted_mae_summary.hpp"

namespace qvx {
namespace {

// Weight x weighted mean absolute deviation of samples [first, last) of one output.
double exactTotal(const std::vector<float>& targets, std::size_t stride, std::size_t output,
                  const std::vector<float>& weights, std::size_t first, std::size_t last) {
  std::vector<float> values, ws;
  for (std::size_t k = first; k < last; ++k) {
    values.push_back(targets[k * stride + output]);
    ws.push_back(weights[k]);
  }
  const WeightedMaeSummary summary = summarizeWeightedMae(values, ws);
  return summary.totalWeight * summary.deviation;
}

TEST(WeightedMaeHalfTotals, EveryPrefixAndSuffixMatchesTheExactTotalOnRandomSequences) {
  Rng rng(5);
  WeightedMaeHalfTotals estimator;  // reused: scratch from a longer call must not leak into a shorter one
  for (int trial = 0; trial < 120; ++trial) {
    // Mostly short sequences (sorted by comparisons), some long ones (sorted by radix).
    const std::size_t m =
        trial % 30 == 0 ? 2048 + uniformBelow(rng, 2000) : 1 + uniformBelow(rng, trial % 10 == 0 ? 400 : 40);
    const std::size_t outputs = 1 + trial % 2;
    std::vector<float> targets(m * outputs), weights(m);
    for (std::size_t k = 0; k < m; ++k) {
      for (std::size_t o = 0; o < outputs; ++o) {
        // Few distinct targets (ties, equal medians) or continuous ones of mixed signs.
        const double u = static_cast<double>(uniformBelow(rng, 1u << 20)) / (1u << 20);
        const auto level = static_cast<float>(uniformBelow(rng, 4));
        targets[k * outputs + o] = trial % 3 == 0 ? level : static_cast<float>(8.0 * u - 3.0);
      }
      // Unit weights, or uneven ones with zeros among them.
      weights[k] = trial % 4 < 2 ? 1.0f : static_cast<float>(uniformBelow(rng, 7)) * 0.37f;
    }
    std::vector<double> prefix(m + 1, 0.5), suffix(m + 1, 0.5);  // totals are added to what is there
    for (std::size_t o = 0; o < outputs; ++o) {
      ASSERT_TRUE(estimator.accumulate(targets.data() + o, outputs, weights.data(), static_cast<std::uint32_t>(m),
                                       prefix.data(), suffix.data()));
    }
    double scale = 1.0;
    for (std::size_t k = 0; k < m; ++k) {
      for (std::size_t o = 0; o < outputs; ++o) scale += weights[k] * std::abs(targets[k * outputs + o]);
    }
    // Long sequences are checked at every 37th split and at both ends.
    for (std::size_t j = 0; j <= m; j += (m < 1000 || j < 3 || j + 40 > m) ? 1 : 37) {
      double wantPrefix = 0.5, wantSuffix = 0.5;
      for (std::size_t o = 0; o < outputs; ++o) {
        if (j > 0) wantPrefix += exactTotal(targets, outputs, o, weights, 0, j);
        if (j < m) wantSuffix += exactTotal(targets, outputs, o, weights, j, m);
      }
      const std::string where = "trial " + std::to_string(trial) + " split " + std::to_string(j);
      ASSERT_NEAR(prefix[j], wantPrefix, 1e-12 * scale) << where;
      ASSERT_NEAR(suffix[j], wantSuffix, 1e-12 * scale) << where;
    }
  }
}

TEST(WeightedMaeHalfTotals, GivesUpWhenHeavySamplesDragTheMedianAcrossManyLightOnes) {
  // Light samples in the middle, then heavy ones alternating far below and far above them:
  // removing a heavy one moves the median across all the light ones.
  const std::size_t light = 300, heavy = 40, m = light + heavy;
  std::vector<float> targets(m), weights(m, 1.0f);
  for (std::size_t k = 0; k < light; ++k) targets[k] = static_cast<float>(k);
  for (std::size_t k = light; k < m; ++k) {
    targets[k] = k % 2 ? 1e4f : -1e4f;
    weights[k] = 1000.0f;
  }
  std::vector<double> prefix(m + 1), suffix(m + 1);
  WeightedMaeHalfTotals estimator;
  EXPECT_FALSE(estimator.accumulate(targets.data(), 1, weights.data(), static_cast<std::uint32_t>(m), prefix.data(),
                                    suffix.data()));
}

}  // namespace
}  // namespace qvx
