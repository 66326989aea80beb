// The aggregation branch assignments (Gini, entropy, squared error) checked against a
// from-scratch recomputation after long random move sequences, plus their edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "branching/impurity.hpp"
#include "branching/leaf_aggregate.hpp"
#include "common/random.hpp"

namespace qvx::leaf_aggregate {
namespace {

enum class Kind { Gini, Entropy, SquaredError };

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Gini: return "Gini";
    case Kind::Entropy: return "Entropy";
    default: return "SquaredError";
  }
}

std::unique_ptr<LeafAggregationBranchAssignment<OutputStats>> make(Kind kind, std::vector<std::uint32_t>& assignments,
                                                                   std::uint32_t k, const BinStats& stats,
                                                                   const std::vector<double>& weights,
                                                                   const std::vector<std::uint32_t>& counts,
                                                                   std::uint32_t outputs) {
  switch (kind) {
    case Kind::Gini:
      return std::make_unique<GiniBranchAssignment>(assignments, k, stats, weights, counts, outputs,
                                                    std::make_unique<GiniProcessor>());
    case Kind::Entropy:
      return std::make_unique<EntropyBranchAssignment>(assignments, k, stats, weights, counts, outputs,
                                                       std::make_unique<EntropyProcessor>());
    default:
      return std::make_unique<SquaredErrorBranchAssignment>(assignments, k, stats, weights, counts, outputs,
                                                            std::make_unique<SquaredErrorProcessor>());
  }
}

double impurityOf(Kind kind, const std::vector<OutputStats>& stats, double weight) {
  switch (kind) {
    case Kind::Gini: return giniImpurity(stats);
    case Kind::Entropy: return entropyImpurity(stats);
    default: return squaredErrorImpurity(stats, weight);
  }
}

// Objective of the assigned bins, recomputed from nothing.
double bruteForceObjective(Kind kind, const std::vector<std::uint32_t>& assignments, std::uint32_t k,
                           const BinStats& stats, const std::vector<double>& weights, std::uint32_t outputs,
                           std::vector<std::uint32_t>* partitionCounts = nullptr,
                           const std::vector<std::uint32_t>* counts = nullptr) {
  std::vector<std::vector<OutputStats>> sums(k, std::vector<OutputStats>(outputs));
  std::vector<double> partitionWeights(k, 0.0);
  if (partitionCounts) partitionCounts->assign(k, 0);
  for (std::size_t b = 0; b < assignments.size(); ++b) {
    const std::uint32_t p = assignments[b];
    if (p >= k) continue;
    partitionWeights[p] += weights[b];
    if (partitionCounts) (*partitionCounts)[p] += (*counts)[b];
    for (std::uint32_t o = 0; o < outputs; ++o) {
      OutputStats& s = sums[p][o];
      if (s.size() < stats[b][o].size()) s.resize(stats[b][o].size(), 0.0);
      for (std::size_t i = 0; i < stats[b][o].size(); ++i) s[i] += stats[b][o][i];
    }
  }
  double weighted = 0.0, total = 0.0;
  for (std::uint32_t p = 0; p < k; ++p) {
    weighted += impurityOf(kind, sums[p], partitionWeights[p]) * partitionWeights[p];
    total += partitionWeights[p];
  }
  return total > 0.0 ? weighted / total : 0.0;
}

// Random bins: class weights (with zeros, ties and ragged lengths) or {sum w*y, sum w*y^2} of real samples.
struct RandomBins {
  BinStats stats;
  std::vector<double> weights;
  std::vector<std::uint32_t> counts;
};

RandomBins randomBins(Kind kind, std::uint32_t numBins, std::uint32_t outputs, Rng& rng) {
  RandomBins bins;
  for (std::uint32_t b = 0; b < numBins; ++b) {
    std::vector<OutputStats> perOutput(outputs);
    double weight = 0.0;
    const std::uint32_t samples = static_cast<std::uint32_t>(uniformBelow(rng, 6));
    std::vector<double> sampleWeights(samples);
    for (auto& w : sampleWeights) w = static_cast<double>(uniformBelow(rng, 4)) * 0.5;  // zeros included
    for (double w : sampleWeights) weight += w;
    for (std::uint32_t o = 0; o < outputs; ++o) {
      if (kind == Kind::SquaredError) {
        double s1 = 0.0, s2 = 0.0;
        for (double w : sampleWeights) {
          const double y = static_cast<double>(uniformBelow(rng, 7)) - 3.0;
          s1 += w * y;
          s2 += w * y * y;
        }
        perOutput[o] = {s1, s2};
      } else {
        // Ragged: some bins only know the first classes, so partitions must grow with zeros.
        perOutput[o].assign(2 + uniformBelow(rng, 3), 0.0);
        for (double w : sampleWeights) perOutput[o][uniformBelow(rng, perOutput[o].size())] += w;
      }
    }
    bins.stats.push_back(perOutput);
    bins.weights.push_back(weight);
    bins.counts.push_back(samples);
  }
  return bins;
}

TEST(LeafAggregationBranchAssignment, MatchesRecomputationAfterLongRandomMoveSequences) {
  for (Kind kind : {Kind::Gini, Kind::Entropy, Kind::SquaredError}) {
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
      Rng rng(seed);
      const std::uint32_t numBins = 3 + static_cast<std::uint32_t>(uniformBelow(rng, 12));
      const std::uint32_t k = 2 + static_cast<std::uint32_t>(uniformBelow(rng, 4));
      const std::uint32_t outputs = 1 + static_cast<std::uint32_t>(uniformBelow(rng, 2));
      RandomBins bins = randomBins(kind, numBins, outputs, rng);
      std::vector<std::uint32_t> assignments(numBins);
      for (auto& a : assignments) a = static_cast<std::uint32_t>(uniformBelow(rng, k));
      auto ba = make(kind, assignments, k, bins.stats, bins.weights, bins.counts, outputs);
      const std::string where = std::string(kindName(kind)) + " seed " + std::to_string(seed);
      for (int move = 0; move < 2000; ++move) {
        const auto bin = static_cast<std::uint32_t>(uniformBelow(rng, numBins));
        if (assignments[bin] < k) {
          ba->removeLeaf(bin);
          ASSERT_EQ(assignments[bin], k) << where;
        } else {
          const auto p = static_cast<std::uint32_t>(uniformBelow(rng, k));
          ba->addLeaf(bin, p);
          ASSERT_EQ(assignments[bin], p) << where;
        }
        std::vector<std::uint32_t> expectedCounts;
        const double expected = bruteForceObjective(kind, assignments, k, bins.stats, bins.weights, outputs,
                                                    &expectedCounts, &bins.counts);
        ASSERT_NEAR(ba->objective(), expected, 1e-9) << where << " move " << move;
        ASSERT_EQ(ba->partitionSampleCounts, expectedCounts) << where << " move " << move;
      }
    }
  }
}

TEST(LeafAggregationBranchAssignment, RemovingAndAddingBackRestoresTheObjective) {
  Rng rng(11);
  for (Kind kind : {Kind::Gini, Kind::Entropy, Kind::SquaredError}) {
    RandomBins bins = randomBins(kind, 8, 2, rng);
    std::vector<std::uint32_t> assignments = {0, 1, 2, 0, 1, 2, 0, 1};
    auto ba = make(kind, assignments, 3, bins.stats, bins.weights, bins.counts, 2);
    const double before = ba->objective();
    for (std::uint32_t b = 0; b < 8; ++b) {
      const std::uint32_t p = assignments[b];
      ba->removeLeaf(b);
      ba->addLeaf(b, p);
      EXPECT_NEAR(ba->objective(), before, 1e-12) << kindName(kind) << " bin " << b;
    }
  }
}

TEST(LeafAggregationBranchAssignment, ObjectiveIsZeroWhenEveryBinHasZeroWeight) {
  const BinStats stats = {{{0.0, 0.0}}, {{0.0, 0.0}}, {{0.0, 0.0}}};
  const std::vector<double> weights = {0.0, 0.0, 0.0};
  const std::vector<std::uint32_t> counts = {1, 2, 3};
  for (Kind kind : {Kind::Gini, Kind::Entropy, Kind::SquaredError}) {
    std::vector<std::uint32_t> assignments = {0, 1, 0};
    auto ba = make(kind, assignments, 2, stats, weights, counts, 1);
    EXPECT_EQ(ba->objective(), 0.0) << kindName(kind);
    EXPECT_EQ(ba->partitionSampleCounts, (std::vector<std::uint32_t>{4, 2})) << kindName(kind);
  }
}

TEST(LeafAggregationBranchAssignment, ObjectiveCoversOnlyTheAssignedBins) {
  // Bin 2 (a different class) is held out: the rest is pure.
  const BinStats stats = {{{3.0, 0.0}}, {{1.0, 0.0}}, {{0.0, 4.0}}};
  const std::vector<double> weights = {3.0, 1.0, 4.0};
  const std::vector<std::uint32_t> counts = {3, 1, 4};
  std::vector<std::uint32_t> assignments = {0, 0, 0};
  auto ba = make(Kind::Gini, assignments, 2, stats, weights, counts, 1);
  EXPECT_NEAR(ba->objective(), 1.0 - (16.0 + 16.0) / 64.0, 1e-12);
  ba->removeLeaf(2);
  EXPECT_EQ(ba->objective(), 0.0);
  EXPECT_EQ(ba->totalWeight(), 4.0);
  EXPECT_EQ(ba->partitionSampleCounts, (std::vector<std::uint32_t>{4, 0}));
}

TEST(LeafAggregationBranchAssignment, RemovingAnUnassignedBinFailsAndChangesNothing) {
  const BinStats stats = {{{1.0, 0.0}}, {{0.0, 1.0}}};
  const std::vector<double> weights = {1.0, 1.0};
  const std::vector<std::uint32_t> counts = {1, 1};
  std::vector<std::uint32_t> assignments = {0, 0};
  auto ba = make(Kind::Gini, assignments, 2, stats, weights, counts, 1);
  ba->removeLeaf(1);
  const double objective = ba->objective();
  try {
    ba->removeLeaf(1);
    FAIL() << "expected a runtime error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "removeLeaf: leaf is not assigned to a valid partition");
  }
  EXPECT_EQ(ba->objective(), objective);
  EXPECT_EQ(assignments[1], 2u);
  EXPECT_EQ(ba->partitionSampleCounts, (std::vector<std::uint32_t>{1, 0}));
}

TEST(LeafAggregationBranchAssignment, PartitionSequencesGrowWithZerosAndNeverShrink) {
  const BinStats stats = {{{1.0}}, {{0.0, 0.0, 2.0}}};
  const std::vector<double> weights = {1.0, 2.0};
  const std::vector<std::uint32_t> counts = {1, 1};
  std::vector<std::uint32_t> assignments = {0, 1};
  auto ba = make(Kind::Gini, assignments, 2, stats, weights, counts, 1);
  ba->removeLeaf(1);
  ba->addLeaf(1, 0);
  EXPECT_EQ(ba->partitionStats()[0][0], (OutputStats{1.0, 0.0, 2.0}));
  ba->removeLeaf(1);
  EXPECT_EQ(ba->partitionStats()[0][0], (OutputStats{1.0, 0.0, 0.0}));
  EXPECT_EQ(ba->partitionStats()[1][0], (OutputStats{0.0, 0.0, 0.0}));
  EXPECT_EQ(ba->partitionWeights(), (std::vector<double>{1.0, 0.0}));
}

TEST(LeafAggregationBranchAssignment, ConstructorChecksInOrder) {
  const BinStats stats2 = {{{1.0}}, {{1.0}}};
  const BinStats stats1 = {{{1.0}}};
  const BinStats noOutputs = {{{1.0}}, {}};
  const std::vector<double> weights2 = {1.0, 1.0};
  const std::vector<double> weights1 = {1.0};
  const std::vector<std::uint32_t> counts2 = {1, 1};
  const std::vector<std::uint32_t> counts1 = {1};
  struct Case {
    const char* name;
    std::vector<std::uint32_t> assignments;
    const BinStats& stats;
    const std::vector<double>& weights;
    const std::vector<std::uint32_t>& counts;
    const char* message;
  };
  const Case cases[] = {
      {"stats shorter", {0, 1}, stats1, weights2, counts2, "bin statistics must all be the same length"},
      {"weights shorter", {0, 1}, stats2, weights1, counts1, "bin statistics must all be the same length"},
      {"counts shorter", {0, 1}, stats2, weights2, counts1,
       "leafSampleCounts must have the same length as bin statistics"},
      {"partition out of range", {0, 2}, stats2, weights2, counts2, "assignments[b] must be a valid partition index"},
      {"bin without the output", {0, 1}, noOutputs, weights2, counts2,
       "leafStats[b] must hold one statistic per output"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> assignments = c.assignments;
    try {
      make(Kind::Gini, assignments, 2, c.stats, c.weights, c.counts, 1);
      ADD_FAILURE() << c.name << ": expected a runtime error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

TEST(ImpurityProcessors, KnownValues) {
  const std::vector<OutputStats> oneOutput = {{2.0, 2.0}};
  const std::vector<OutputStats> twoOutputs = {{2.0, 2.0}, {2.0, 2.0}};
  EXPECT_DOUBLE_EQ(EntropyProcessor().impurity(oneOutput, 4.0), 1.0);
  EXPECT_DOUBLE_EQ(GiniProcessor().impurity(oneOutput, 4.0), 0.5);
  EXPECT_DOUBLE_EQ(EntropyProcessor().impurity(twoOutputs, 4.0), 2.0);
  EXPECT_DOUBLE_EQ(GiniProcessor().impurity(twoOutputs, 4.0), 1.0);
  // Squared error: values {1, 3} with unit weights have variance 1; a weight <= 0 gives 0 whatever the sums.
  EXPECT_DOUBLE_EQ(SquaredErrorProcessor().impurity({{4.0, 10.0}}, 2.0), 1.0);
  EXPECT_EQ(SquaredErrorProcessor().impurity({{4.0, 10.0}}, 0.0), 0.0);
  EXPECT_EQ(SquaredErrorProcessor().impurity({{4.0, 10.0}}, -1.0), 0.0);
  EXPECT_EQ(SquaredErrorProcessor().impurity({{4.0}}, 2.0), 0.0);
}

}  // namespace
}  // namespace qvx::leaf_aggregate
