// summarizeSortedWeightedMae / summarizeWeightedMae: hand-worked cases, the degenerate inputs that
// give zeros, and agreement with a direct computation on seeded random lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/random.hpp"
#include "criteria/weighted_mae_summary.hpp"

namespace qvx {
namespace {

struct SummaryCase {
  const char* name;
  std::vector<float> values;  // ascending
  std::vector<float> weights;
  double median;
  double deviation;
  double totalWeight;
};

TEST(WeightedMaeSummary, AnswersHandWorkedCases) {
  const SummaryCase cases[] = {
      {"three unit weights", {1, 2, 3}, {1, 1, 1}, 2.0, 2.0 / 3.0, 3.0},
      {"half weight falls between values", {1, 2}, {1, 1}, 1.5, 0.5, 2.0},
      {"heavy first value", {1, 10}, {3, 1}, 1.0, 9.0 / 4.0, 4.0},
      {"single value", {7}, {0.5f}, 7.0, 0.0, 0.5},
      {"equal values", {4, 4, 4}, {1, 2, 1}, 4.0, 0.0, 4.0},
      {"tie lands on equal values", {1, 3, 3, 8}, {1, 1, 1, 1}, 3.0, 7.0 / 4.0, 4.0},
      // Zero-weight values still count as neighbours for the midpoint; the deviation is unchanged.
      {"zero weight neighbour", {1, 1.5f, 3}, {1, 0, 1}, 2.25, 1.0, 2.0},
      {"leading zero weights", {-5, 0, 2}, {0, 0, 1}, 2.0, 0.0, 1.0},
      {"empty", {}, {}, 0.0, 0.0, 0.0},
      {"length mismatch", {1, 2}, {1}, 0.0, 0.0, 0.0},
      {"negative weight", {1, 2, 3}, {1, -0.5f, 4}, 0.0, 0.0, 0.0},
      {"all weights zero", {1, 2}, {0, 0}, 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    const WeightedMaeSummary sorted = summarizeSortedWeightedMae(c.values, c.weights);
    EXPECT_DOUBLE_EQ(sorted.median, c.median) << c.name;
    EXPECT_DOUBLE_EQ(sorted.deviation, c.deviation) << c.name;
    EXPECT_DOUBLE_EQ(sorted.totalWeight, c.totalWeight) << c.name;

    std::vector<float> values(c.values.rbegin(), c.values.rend());
    std::vector<float> weights(c.weights.rbegin(), c.weights.rend());
    const WeightedMaeSummary unsorted = summarizeWeightedMae(values, weights);
    EXPECT_DOUBLE_EQ(unsorted.median, c.median) << c.name << " (reversed)";
    EXPECT_DOUBLE_EQ(unsorted.deviation, c.deviation) << c.name << " (reversed)";
    EXPECT_DOUBLE_EQ(unsorted.totalWeight, c.totalWeight) << c.name << " (reversed)";
  }
}

TEST(WeightedMaeSummary, NanValuesSortLastWithoutBreakingTheSort) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> values(40);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = i % 3 == 0 ? nan : static_cast<float>(i % 7);
  const std::vector<float> weights(values.size(), 1.0f);
  const WeightedMaeSummary summary = summarizeWeightedMae(values, weights);
  EXPECT_TRUE(std::isnan(summary.deviation));
  EXPECT_DOUBLE_EQ(summary.totalWeight, 40.0);
}

TEST(WeightedMaeSummary, EqualValuesKeepTheirInputOrder) {
  // The crossing value's neighbour decides a midpoint median; with a zero-weight copy of the
  // crossing value it depends on which copy comes first, so input order is kept among equals.
  const std::vector<float> values{2, 1, 2};
  const WeightedMaeSummary weightedCopyFirst = summarizeWeightedMae(values, std::vector<float>{1, 1, 0});
  EXPECT_DOUBLE_EQ(weightedCopyFirst.median, 1.5);
  EXPECT_DOUBLE_EQ(weightedCopyFirst.deviation, 0.5);
  const WeightedMaeSummary zeroCopyFirst = summarizeWeightedMae(values, std::vector<float>{0, 1, 1});
  EXPECT_DOUBLE_EQ(zeroCopyFirst.median, 2.0);
  EXPECT_DOUBLE_EQ(zeroCopyFirst.deviation, 0.5);
}

// Direct computation over the pairs in stable value order: the first value whose cumulative weight
// exceeds half (midpoint with its predecessor on an exact tie) and the weighted mean |y - median|.
WeightedMaeSummary direct(std::vector<std::pair<float, float>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  double total = 0.0;
  for (const auto& pair : pairs) total += pair.second;
  double before = 0.0;
  double median = 0.0;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    if (before + pairs[k].second > total / 2.0) {
      median = (k > 0 && before == total / 2.0) ? (double{pairs[k - 1].first} + pairs[k].first) / 2.0 : pairs[k].first;
      break;
    }
    before += pairs[k].second;
  }
  double deviation = 0.0;
  for (const auto& [value, weight] : pairs) deviation += weight * std::abs(value - median);
  return {median, deviation / total, total};
}

TEST(WeightedMaeSummary, MatchesDirectComputationOnRandomLists) {
  Rng rng(17);
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = 1 + uniformBelow(rng, 30);
    std::vector<std::pair<float, float>> pairs(n);
    std::vector<float> values(n), weights(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Few distinct values and dyadic weights: ties in value and exact half-weight ties are common,
      // and every weight sum is exact, so medians must agree exactly.
      values[i] = static_cast<float>(uniformBelow(rng, 8)) - 3.0f;
      weights[i] = static_cast<float>(uniformBelow(rng, 5)) * 0.5f;
      pairs[i] = {values[i], weights[i]};
    }
    if (std::all_of(weights.begin(), weights.end(), [](float w) { return w == 0.0f; })) {
      weights[0] = pairs[0].second = 1.0f;
    }
    const WeightedMaeSummary want = direct(pairs);
    const WeightedMaeSummary got = summarizeWeightedMae(values, weights);
    ASSERT_DOUBLE_EQ(got.totalWeight, want.totalWeight) << "trial " << trial;
    ASSERT_NEAR(got.deviation, want.deviation, 1e-12) << "trial " << trial;
    ASSERT_EQ(got.median, want.median) << "trial " << trial;
  }
}

}  // namespace
}  // namespace qvx
