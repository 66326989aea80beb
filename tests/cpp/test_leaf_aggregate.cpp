// The aggregation branch assignments (Gini, entropy, squared error) checked against a
// from-scratch recomputation after long random move sequences, plus their edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "branching/leaf_aggregate.hpp"
#include "common/random.hpp"
#include "support/expect_error.hpp"

namespace qvx::leaf_aggregate {
namespace {

// Branch assignments keep the objective up to date as bins move between partitions, and these
// tests compare that running state with values computed another way. The make function builds the
// variant for a Kind, randomBins produces input, and bruteForceObjective rebuilds the expected
// result from the assignments and separately written impurity formulas. The assignments vector is
// shared with the object under test: removeLeaf writes k into a bin's entry to mark it unassigned,
// and addLeaf writes the new partition. A bin must therefore be removed before it is added
// elsewhere. The remaining tests cover zero weights, held-out bins, constructor errors and
// impurities worked by hand.
enum class Kind { Gini, Entropy, SquaredError };

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Gini: return "Gini";
    case Kind::Entropy: return "Entropy";
    default: return "SquaredError";
  }
}

// The assignments go in by non-const reference and later moves show up in the caller's vector, so
// that vector must outlive the returned object.
std::unique_ptr<LeafAggregationBranchAssignment<OutputStats>> make(Kind kind, std::vector<std::uint32_t>& assignments,
                                                                   std::uint32_t k, const BinStats& stats,
                                                                   const std::vector<double>& weights,
                                                                   const std::vector<std::uint32_t>& counts,
                                                                   std::uint32_t outputs) {
  switch (kind) {
    case Kind::Gini:
      return std::make_unique<GiniBranchAssignment>(assignments, k, stats, weights, counts, outputs);
    case Kind::Entropy:
      return std::make_unique<EntropyBranchAssignment>(assignments, k, stats, weights, counts, outputs);
    default:
      return std::make_unique<SquaredErrorBranchAssignment>(assignments, k, stats, weights, counts, outputs);
  }
}

// Impurities written apart from the production formulas: entropy as log2 N - sum n log2 n / N,
// Gini as the probability that two draws differ (a sum over ordered pairs of distinct classes),
// and squared error from the samples themselves, as the weighted mean squared distance to their mean.
double referenceEntropy(const OutputStats& counts) {
  double total = 0.0, sumNLogN = 0.0;
  for (double n : counts) total += n;
  // Written as a negation so that a NaN total also takes this exit, along with empty and all-zero
  // counts. It keeps log2(0) and a division by zero out of the last line.
  if (!(total > 0.0)) return 0.0;
  for (double n : counts) {
    // Zero counts are skipped because 0 * log2(0) is 0 times minus infinity, which is NaN. For (1,
    // 3) the sum is 3 * log2 3 = 4.755, and the result is 2 - 4.755 / 4 = 0.811.
    if (n > 0.0) sumNLogN += n * std::log2(n);
  }
  return std::log2(total) - sumNLogN / total;
}

double referenceGini(const OutputStats& counts) {
  double total = 0.0;
  for (double n : counts) total += n;
  if (!(total > 0.0)) return 0.0;
  double differ = 0.0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    for (std::size_t j = 0; j < counts.size(); ++j) {
      // Both orders of a pair are counted: for (1, 3) this adds 1/4 * 3/4 twice, giving 0.375.
      if (i != j) differ += (counts[i] / total) * (counts[j] / total);
    }
  }
  return differ;
}

struct Sample {
  double y;
  double w;
};

// Works from the samples rather than from their sums, so it shares no cancellation error with a
// formula based on sum w*y^2. Values 1 and 3 with unit weights have mean 2 and squares 1 + 1,
// hence 2 / 2 = 1.
double referenceVariance(const std::vector<Sample>& samples) {
  double weight = 0.0, sum = 0.0;
  for (const Sample& s : samples) weight += s.w, sum += s.w * s.y;
  if (!(weight > 0.0)) return 0.0;
  const double mean = sum / weight;
  double squares = 0.0;
  for (const Sample& s : samples) squares += s.w * (s.y - mean) * (s.y - mean);
  return squares / weight;
}

// Random bins: class weights (with zeros, ties and ragged lengths) or {sum w*y, sum w*y^2} of real
// samples, which are kept for the reference.
struct RandomBins {
  // Indexed by bin, then output, then entry. An entry is a class weight for Gini and entropy, and
  // one of the two sums for squared error.
  BinStats stats;
  std::vector<double> weights;
  std::vector<std::uint32_t> counts;
  std::vector<std::vector<std::vector<Sample>>> samples;  // per bin, per output (squared error only)
};

RandomBins randomBins(Kind kind, std::uint32_t numBins, std::uint32_t outputs, Rng& rng) {
  RandomBins bins;
  for (std::uint32_t b = 0; b < numBins; ++b) {
    std::vector<OutputStats> perOutput(outputs);
    std::vector<std::vector<Sample>> perOutputSamples(outputs);
    double weight = 0.0;
    // Between 0 and 5 samples, so some bins are empty: weight 0 and count 0, yet still movable.
    const std::uint32_t samples = static_cast<std::uint32_t>(uniformBelow(rng, 6));
    std::vector<double> sampleWeights(samples);
    // Weights are 0, 0.5, 1 or 1.5. Such halves add up exactly in binary, so the generated bin
    // totals carry no rounding of their own.
    for (auto& w : sampleWeights) w = static_cast<double>(uniformBelow(rng, 4)) * 0.5;  // zeros included
    for (double w : sampleWeights) weight += w;
    // The outputs share the sample weights, since a bin has one weight whatever the number of
    // outputs; only the targets or classes are drawn anew.
    for (std::uint32_t o = 0; o < outputs; ++o) {
      if (kind == Kind::SquaredError) {
        double s1 = 0.0, s2 = 0.0;
        for (double w : sampleWeights) {
          const double y = static_cast<double>(uniformBelow(rng, 7)) - 3.0;
          s1 += w * y;
          s2 += w * y * y;
          perOutputSamples[o].push_back({y, w});
        }
        perOutput[o] = {s1, s2};
      } else {
        // Ragged: some bins only know the first classes, so partitions must grow with zeros.
        perOutput[o].assign(2 + uniformBelow(rng, 3), 0.0);
        for (double w : sampleWeights) perOutput[o][uniformBelow(rng, perOutput[o].size())] += w;
      }
    }
    bins.stats.push_back(perOutput);
    bins.samples.push_back(perOutputSamples);
    bins.weights.push_back(weight);
    // Counts samples, not weight: a sample of weight 0 is included, so a bin can have a positive
    // count and no weight.
    bins.counts.push_back(samples);
  }
  return bins;
}

// Objective of the assigned bins, recomputed from nothing with the reference impurities: per
// partition the class weights summed bin by bin (or the samples gathered), weighted by the
// partition's weight. Also fills the partition sample counts.
double bruteForceObjective(Kind kind, const std::vector<std::uint32_t>& assignments, std::uint32_t k,
                           const RandomBins& bins, std::uint32_t outputs, std::vector<std::uint32_t>& partitionCounts) {
  // Bins whose entry is k match no partition in the loop below, so held-out bins add neither
  // weight nor samples.
  partitionCounts.assign(k, 0);
  double weighted = 0.0, total = 0.0;
  for (std::uint32_t p = 0; p < k; ++p) {
    double partitionWeight = 0.0, impurity = 0.0;
    for (std::size_t b = 0; b < assignments.size(); ++b) {
      if (assignments[b] != p) continue;
      partitionWeight += bins.weights[b];
      partitionCounts[p] += bins.counts[b];
    }
    for (std::uint32_t o = 0; o < outputs; ++o) {
      if (kind == Kind::SquaredError) {
        std::vector<Sample> gathered;
        for (std::size_t b = 0; b < assignments.size(); ++b) {
          if (assignments[b] == p) {
            gathered.insert(gathered.end(), bins.samples[b][o].begin(), bins.samples[b][o].end());
          }
        }
        impurity += referenceVariance(gathered);
      } else {
        OutputStats counts;
        for (std::size_t b = 0; b < assignments.size(); ++b) {
          if (assignments[b] != p) continue;
          const OutputStats& binCounts = bins.stats[b][o];
          // Bins may list different numbers of classes; the sum widens to the longest one, and
          // classes a bin does not list count as zero.
          if (counts.size() < binCounts.size()) counts.resize(binCounts.size(), 0.0);
          for (std::size_t c = 0; c < binCounts.size(); ++c) counts[c] += binCounts[c];
        }
        impurity += kind == Kind::Gini ? referenceGini(counts) : referenceEntropy(counts);
      }
    }
    // The outputs' impurities have been added up by now and are weighted once by the partition.
    // Weights 4 and 2 with impurities 0.5 and 0 give 2 / 6 = 0.333.
    weighted += impurity * partitionWeight;
    total += partitionWeight;
  }
  return total > 0.0 ? weighted / total : 0.0;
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
        // An assigned bin is taken out and an unassigned one is put into a random partition, so
        // the move always meets the precondition of its method. Several bins can be out at the
        // same time.
        if (assignments[bin] < k) {
          ba->removeLeaf(bin);
          ASSERT_EQ(assignments[bin], k) << where;
        } else {
          const auto p = static_cast<std::uint32_t>(uniformBelow(rng, k));
          ba->addLeaf(bin, p);
          ASSERT_EQ(assignments[bin], p) << where;
        }
        std::vector<std::uint32_t> expectedCounts;
        const double expected = bruteForceObjective(kind, assignments, k, bins, outputs, expectedCounts);
        // Comparing after every move lets rounding build up over 2000 moves while still naming the
        // first move that goes wrong. The sample counts are integers and must match exactly.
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
      // The partition has to be read before the removal, which overwrites the entry with 3, the
      // unassigned mark for this k.
      const std::uint32_t p = assignments[b];
      ba->removeLeaf(b);
      ba->addLeaf(b, p);
      // The reference value is taken once, before the loop, so errors from earlier bins would add
      // up here instead of being hidden by a new baseline.
      EXPECT_NEAR(ba->objective(), before, 1e-12) << kindName(kind) << " bin " << b;
    }
  }
}

TEST(LeafAggregationBranchAssignment, ObjectiveIsZeroWhenEveryBinHasZeroWeight) {
  // The same zeros serve all three kinds: two class weights for Gini and entropy, the two sums for
  // squared error.
  const BinStats stats = {{{0.0, 0.0}}, {{0.0, 0.0}}, {{0.0, 0.0}}};
  const std::vector<double> weights = {0.0, 0.0, 0.0};
  const std::vector<std::uint32_t> counts = {1, 2, 3};
  for (Kind kind : {Kind::Gini, Kind::Entropy, Kind::SquaredError}) {
    std::vector<std::uint32_t> assignments = {0, 1, 0};
    auto ba = make(kind, assignments, 2, stats, weights, counts, 1);
    EXPECT_EQ(ba->objective(), 0.0) << kindName(kind);
    // Sample counts do not depend on weight: partition 0 holds bins 0 and 2, so 1 + 3 = 4,
    // although the total weight is 0.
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
  // All three bins are in partition 0 with class weights (4, 4), so the objective is 0.5.
  // Partition 1 is empty and adds nothing.
  EXPECT_NEAR(ba->objective(), 1.0 - (16.0 + 16.0) / 64.0, 1e-12);
  ba->removeLeaf(2);
  // Without bin 2 the class weights are (4, 0). The total weight must fall from 8 to 4 as well,
  // because the objective averages over assigned bins.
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
  // The first removal is valid and sets the entry to 2, which equals k. The second call then meets
  // a bin without a partition.
  ba->removeLeaf(1);
  const double objective = ba->objective();
  qvx::testing::expectError<std::runtime_error>(
      [&] { ba->removeLeaf(1); }, "removeLeaf: leaf is not assigned to a valid partition", "ba->removeLeaf");
  // Compared exactly, not within a tolerance: the failing call has to throw before it touches any
  // running total.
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
  // Partition 0 knew one class until now; taking in bin 1 widens it to three, with a zero for the
  // class that neither bin holds.
  ba->addLeaf(1, 0);
  EXPECT_EQ(ba->partitionStats()[0][0], (OutputStats{1.0, 0.0, 2.0}));
  ba->removeLeaf(1);
  EXPECT_EQ(ba->partitionStats()[0][0], (OutputStats{1.0, 0.0, 0.0}));
  // Partition 1 lost its only bin but keeps three entries, all zero. The equality is exact because
  // the weights are small integers.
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
  // The weights case passes counts that are short too, yet expects the first message, which fixes
  // the order of the two length checks. In the partition case, 2 equals k: the unassigned mark
  // that removeLeaf writes is not accepted at construction.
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
    // The case is const and the constructor wants a vector it may modify, hence the copy.
    std::vector<std::uint32_t> assignments = c.assignments;
    qvx::testing::expectError<std::runtime_error>(
        [&] { make(Kind::Gini, assignments, 2, c.stats, c.weights, c.counts, 1); }, c.message, c.name);
  }
}

// The impurity of one partition holding one bin with the given statistics and weight.
double oneBinImpurity(Kind kind, const std::vector<OutputStats>& stats, double weight) {
  std::vector<std::uint32_t> assignments = {0};
  const BinStats bins = {stats};
  const std::vector<double> weights = {weight};
  const std::vector<std::uint32_t> counts = {1};
  // The assignment object is a temporary that lives until the end of this statement, long enough
  // for the impurity to be copied out as the returned double.
  return make(kind, assignments, 1, bins, weights, counts, static_cast<std::uint32_t>(stats.size()))
      ->partitionImpurity()[0];
}

TEST(LeafAggregationBranchAssignment, PartitionImpuritiesOfKnownStatistics) {
  // Worked by hand. Class weights (1, 3): entropy (1/4) log2 4 + (3/4) log2(4/3), Gini 1 - 1/16 - 9/16;
  // the same shares from weights below one, (0.25, 0.75), give the same values. (0.5, 0.25, 0.25):
  // entropy 1/2 + 1/2 + 1/2, Gini 1 - 1/4 - 1/16 - 1/16. A zero class adds nothing; outputs are
  // summed, not averaged; an empty or all-zero output contributes 0.
  struct Case {
    const char* name;
    std::vector<OutputStats> stats;
    double entropy, gini;
  };
  const double quarterEntropy = 0.5 + 0.75 * std::log2(4.0 / 3.0);
  const Case cases[] = {
      {"(2, 2)", {{2.0, 2.0}}, 1.0, 0.5},
      {"two outputs (2, 2)", {{2.0, 2.0}, {2.0, 2.0}}, 2.0, 1.0},
      {"(1, 3)", {{1.0, 3.0}}, quarterEntropy, 0.375},
      {"(0.25, 0.75)", {{0.25, 0.75}}, quarterEntropy, 0.375},
      {"(0.5, 0.25, 0.25)", {{0.5, 0.25, 0.25}}, 1.5, 0.625},
      {"(0, 3, 0, 1) and (2, 2)", {{0.0, 3.0, 0.0, 1.0}, {2.0, 2.0}}, quarterEntropy + 1.0, 0.375 + 0.5},
      {"empty and all-zero outputs", {{}, {0.0, 0.0}}, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    // The weight 4 is passed for every row, even where the class weights add up to 1. Equal
    // results for (1, 3) and (0.25, 0.75) show that shares are taken from the class weights' own
    // sum, not from the weight passed in.
    EXPECT_NEAR(oneBinImpurity(Kind::Entropy, c.stats, 4.0), c.entropy, 1e-15) << c.name;
    EXPECT_NEAR(oneBinImpurity(Kind::Gini, c.stats, 4.0), c.gini, 1e-15) << c.name;
  }
  // Squared error: values {1, 3} with unit weights have variance 1; a weight <= 0 gives 0 whatever the sums.
  EXPECT_DOUBLE_EQ(oneBinImpurity(Kind::SquaredError, {{4.0, 10.0}}, 2.0), 1.0);
  // The sums 4 and 10 belong to values 1 and 3: at weight 2 they give 10 / 2 - (4 / 2)^2 = 1. At
  // weight 0 the same formula would divide by zero, so the result must be exactly 0.
  EXPECT_EQ(oneBinImpurity(Kind::SquaredError, {{4.0, 10.0}}, 0.0), 0.0);
  EXPECT_EQ(oneBinImpurity(Kind::SquaredError, {{4.0, 10.0}}, -1.0), 0.0);
  EXPECT_EQ(oneBinImpurity(Kind::SquaredError, {{}, {4.0, 10.0}}, 2.0), 1.0);  // an output without statistics adds 0
  // An output may have no entries at all, as in the line above, but a single entry is neither
  // empty nor a pair of sums and is refused.
  qvx::testing::expectError<std::runtime_error>([&] { oneBinImpurity(Kind::SquaredError, {{4.0}}, 2.0); },
                                                "leafStats[b] must hold {sum w*y, sum w*y^2} per output",
                                                "one entry for squared error");
}

}  // namespace
}  // namespace qvx::leaf_aggregate
