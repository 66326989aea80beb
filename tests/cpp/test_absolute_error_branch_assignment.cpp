// The three absolute-error branch assignments: hand-worked objectives, construction errors, moves,
// and agreement with each other and with a brute-force recomputation over random move sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "branching/absolute_error_branch_assignment.hpp"
#include "common/random.hpp"
#include "support/expect_error.hpp"

namespace qvx {
namespace {

using LeafYs = std::vector<std::vector<std::vector<float>>>;
using LeafWs = std::vector<std::vector<float>>;

// Per-bin inputs of a branch assignment; the bin weights are the sums of the sample weights.
struct Bins {
  // Indexed by bin, output and sample, while ws has no output level: one weight serves a sample in
  // all its outputs.
  LeafYs ys;
  LeafWs ws;
  std::vector<double> weights;
  std::vector<std::uint32_t> counts;
  // The assignment object under test writes its moves back into this vector, and a removed bin
  // holds the number of partitions. Tests read it to check the moves.
  std::vector<std::uint32_t> assignments;

  void add(std::vector<std::vector<float>> values, std::vector<float> sampleWeights, std::uint32_t partition) {
    // The sum and the count are taken before sampleWeights is moved from. Starting at 0.0 makes
    // the floats add up in double: {0.25, 1, 2} gives 3.25.
    weights.push_back(std::accumulate(sampleWeights.begin(), sampleWeights.end(), 0.0));
    counts.push_back(static_cast<std::uint32_t>(sampleWeights.size()));
    ys.push_back(std::move(values));
    ws.push_back(std::move(sampleWeights));
    assignments.push_back(partition);
  }
};

using testing::thrownMessage;

// Returns the base type so that one test body can drive each implementation. The Bins must outlive
// the result, whose moves change bins.assignments.
template <typename T>
std::unique_ptr<AbsoluteErrorBranchAssignmentBase> build(Bins& bins, std::uint32_t numPartitions) {
  return std::make_unique<T>(bins.assignments, numPartitions, bins.ys, bins.ws, bins.weights, bins.counts);
}

template <typename T>
class AbsoluteErrorBackend : public ::testing::Test {};
using Backends = ::testing::Types<AbsoluteErrorBranchAssignment, AbsoluteErrorBranchAssignmentSort,
                                  AbsoluteErrorBranchAssignmentBst>;
class BackendNames {
 public:
  // Turns the type into a readable suffix of the test name. The last return is a fallback, so a
  // further type added to Backends needs its own line here or it is also named Bst.
  template <typename T>
  static std::string GetName(int) {
    if (std::is_same_v<T, AbsoluteErrorBranchAssignment>) return "Merged";
    if (std::is_same_v<T, AbsoluteErrorBranchAssignmentSort>) return "Sort";
    return "Bst";
  }
};
TYPED_TEST_SUITE(AbsoluteErrorBackend, Backends, BackendNames);

TYPED_TEST(AbsoluteErrorBackend, PartitionLossIsTheMeanAbsoluteDeviationAroundTheWeightedMedian) {
  Bins bins;
  bins.add({{3, 1}}, {1, 1}, 0);
  bins.add({{2}}, {1}, 0);
  bins.add({{1}}, {1}, 1);
  bins.add({{2}}, {1}, 1);
  auto assignment = build<TypeParam>(bins, 2);
  // Partition 0 holds {3, 1, 2} with unit weights: the median is 2 and the deviations 1 + 1 + 0
  // are divided by the weight 3. Partition 1 holds {1, 2}, where either value as median gives 1 /
  // 2.
  EXPECT_DOUBLE_EQ(assignment->partitionLoss[0], 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(assignment->partitionLoss[1], 0.5);
  // Each loss counts with its partition's weight, 3 and 2, so the objective is (2 + 1) / 5 = 0.6.
  EXPECT_DOUBLE_EQ(assignment->objective(), (3 * (2.0 / 3.0) + 2 * 0.5) / 5);
  EXPECT_EQ(assignment->partitionSampleCounts, (std::vector<std::uint32_t>{3, 2}));
  EXPECT_EQ(assignment->numOutputs, 1u);
}

TYPED_TEST(AbsoluteErrorBackend, OutputsAreSummedNotAveraged) {
  Bins bins;
  bins.add({{1, 2}, {10, 20}}, {1, 1}, 0);
  bins.add({{3}, {30}}, {1}, 0);
  auto assignment = build<TypeParam>(bins, 2);
  EXPECT_EQ(assignment->numOutputs, 2u);
  // The outputs hold {1, 2, 3} and {10, 20, 30}, with medians 2 and 20. Their losses 2/3 and 20/3
  // add up to 22/3; an average would give half of that.
  EXPECT_DOUBLE_EQ(assignment->partitionLoss[0], 2.0 / 3.0 + 20.0 / 3.0);
  // Partition 1 has no bins and so no weight, which leaves partition 0's loss as the whole
  // objective.
  EXPECT_DOUBLE_EQ(assignment->objective(), 2.0 / 3.0 + 20.0 / 3.0);
}

TYPED_TEST(AbsoluteErrorBackend, EmptiedPartitionHasZeroWeightAndContributesNothing) {
  Bins bins;
  bins.add({}, {}, 1);  // a bin without samples has no output lists
  bins.add({{5, 7}}, {1, 3}, 0);
  bins.add({{1, 2, 4}}, {1, 1, 1}, 1);
  bins.add({{10}}, {2}, 1);
  auto assignment = build<TypeParam>(bins, 2);
  // The number of outputs has to come from a bin with samples, as bin 0 has no output lists to
  // count.
  EXPECT_EQ(assignment->numOutputs, 1u);
  const double loss0 = assignment->partitionLoss[0];
  EXPECT_DOUBLE_EQ(loss0, 0.5);  // median 7: |5 - 7| * 1 / 4

  // Bins 2, 3 and 0 are all that partition 1 holds; the last of them has no samples, so its
  // removal must work without any values to take out.
  assignment->removeLeaf(2);
  assignment->removeLeaf(3);
  assignment->removeLeaf(0);
  // Compared exactly: an emptied partition must not keep a rounding remainder as weight or loss.
  EXPECT_EQ(assignment->partitionWeights[1], 0.0);
  EXPECT_EQ(assignment->partitionLoss[1], 0.0);
  EXPECT_EQ(assignment->partitionSampleCounts[1], 0u);
  EXPECT_DOUBLE_EQ(assignment->objective(), loss0);
  // 2, the number of partitions, marks a bin that is in none.
  EXPECT_EQ(bins.assignments, (std::vector<std::uint32_t>{2, 0, 2, 2}));

  assignment->removeLeaf(1);
  EXPECT_EQ(assignment->objective(), 0.0);  // no weight left at all
  assignment->addLeaf(3, 0);
  EXPECT_EQ(assignment->objective(), 0.0);  // a single value deviates from nothing
  assignment->addLeaf(2, 0);
  // Bin 1 is still out, so the total weight is 5 and its half 2.5. The cumulative weights 1, 2, 3
  // pass that half at the value 4, and the objective is 17 / 5 = 3.4.
  EXPECT_DOUBLE_EQ(assignment->objective(), (3 + 2 + 0 + 6 * 2) / 5.0);  // median 4 of {1, 2, 4, 10 x2}
  EXPECT_EQ(bins.assignments, (std::vector<std::uint32_t>{2, 2, 0, 0}));
}

TYPED_TEST(AbsoluteErrorBackend, RemovingAndAddingBackRestoresTheObjective) {
  Bins bins;
  bins.add({{0.5f, 3, 3}}, {0.25f, 1, 2}, 0);
  bins.add({{1, 9}}, {1, 0.5f}, 1);
  bins.add({{4, -2}}, {3, 1}, 0);
  bins.add({{7}}, {1}, 2);
  auto assignment = build<TypeParam>(bins, 3);
  const double before = assignment->objective();
  // Each bin goes back to the partition it came from. Bin 3 is alone in partition 2, so its turn
  // empties that partition and fills it again.
  for (std::uint32_t leaf = 0; leaf < 4; ++leaf) {
    const std::uint32_t partition = bins.assignments[leaf];
    assignment->removeLeaf(leaf);
    EXPECT_EQ(bins.assignments[leaf], 3u);
    assignment->addLeaf(leaf, partition);
    // A small tolerance, since taking a weight out of a sum and adding it again may round
    // differently.
    EXPECT_NEAR(assignment->objective(), before, 1e-12) << "bin " << leaf;
  }
}

TYPED_TEST(AbsoluteErrorBackend, RemovingAnUnassignedBinFails) {
  Bins bins;
  bins.add({{1}}, {1}, 0);
  bins.add({{2}}, {1}, 1);
  auto assignment = build<TypeParam>(bins, 2);
  assignment->removeLeaf(0);
  // Taken after the valid removal: the failing calls below must leave exactly this state behind.
  const double objective = assignment->objective();
  EXPECT_THROW(assignment->removeLeaf(0), std::runtime_error);
  EXPECT_EQ(thrownMessage([&] { assignment->removeLeaf(0); }), "removeLeaf: leaf is not assigned to a valid partition");
  EXPECT_EQ(assignment->objective(), objective);
  EXPECT_EQ(assignment->partitionSampleCounts, (std::vector<std::uint32_t>{0, 1}));
}

TYPED_TEST(AbsoluteErrorBackend, ConstructionChecksItsInputsInOrder) {
  struct ErrorCase {
    const char* name;
    void (*corrupt)(Bins&);
    const char* message;
  };
  // Each case but the last breaks one rule of otherwise valid bins; the last breaks two, and its
  // message shows which check runs first. The partition 2 is the smallest invalid index for two
  // partitions.
  const ErrorCase cases[] = {
      {"short leafYs", [](Bins& b) { b.ys.pop_back(); },
       "assignments, leafYs, leafWs, and leafWeights must have the same length"},
      {"short leafWs", [](Bins& b) { b.ws.pop_back(); },
       "assignments, leafYs, leafWs, and leafWeights must have the same length"},
      {"long leafWeights", [](Bins& b) { b.weights.push_back(1.0); },
       "assignments, leafYs, leafWs, and leafWeights must have the same length"},
      {"short counts", [](Bins& b) { b.counts.pop_back(); },
       "leafSampleCounts must have the same length as bin statistics"},
      {"partition out of range", [](Bins& b) { b.assignments[1] = 2; },
       "assignments[i] must be a valid partition index"},
      {"values longer than weights", [](Bins& b) { b.ys[1][1].push_back(4); },
       "leafYs[i][o] and leafWs[i] must have the same length"},
      {"weights longer than values", [](Bins& b) { b.ws[0].push_back(1); },
       "leafYs[i][o] and leafWs[i] must have the same length"},
      // Bin 0 is checked completely before bin 1's partition.
      {"lengths before a later bin's partition",
       [](Bins& b) {
         b.ys[0][0].push_back(1);
         b.assignments[1] = 5;
       },
       "leafYs[i][o] and leafWs[i] must have the same length"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because corrupt changes the bins in place.
    Bins bins;
    bins.add({{1, 2}, {3, 4}}, {1, 1}, 0);
    bins.add({{5}, {6}}, {1}, 1);
    c.corrupt(bins);
    EXPECT_THROW(build<TypeParam>(bins, 2), std::runtime_error) << c.name;
    EXPECT_EQ(thrownMessage([&] { build<TypeParam>(bins, 2); }), c.message) << c.name;
  }
}

// The sorted-list implementations summarise a list holding a negative weight as zero loss; the
// tree refuses the weight.
TEST(AbsoluteErrorBranchAssignment, NegativeSampleWeightGivesZeroLossForSortedLists) {
  Bins bins;
  bins.add({{1, 5}, {2, 8}}, {1, -0.5f}, 0);
  bins.add({{3}, {20}}, {1}, 0);
  bins.add({{1, 9}, {1, 9}}, {1, 1}, 1);
  for (int backend = 0; backend < 2; ++backend) {
    // Each implementation gets its own copy, as the moves below rewrite the assignments.
    Bins own = bins;
    auto assignment = backend == 0 ? build<AbsoluteErrorBranchAssignment>(own, 2)
                                   : build<AbsoluteErrorBranchAssignmentSort>(own, 2);
    // The weights of partition 0 still sum to 1.5, so the zero comes from the negative entry and
    // not from a lack of weight.
    EXPECT_EQ(assignment->partitionLoss[0], 0.0) << "backend " << backend;
    // Each output holds {1, 1, 9, 9} with unit weights: deviations of 16 over a weight of 4 give
    // 4, and two outputs give 8.
    EXPECT_DOUBLE_EQ(assignment->partitionLoss[1], 8.0) << "backend " << backend;
    assignment->removeLeaf(0);
    EXPECT_EQ(assignment->partitionLoss[0], 0.0) << "backend " << backend;  // one value left
    assignment->addLeaf(0, 1);
    // The negative weight has moved along with bin 0, so the loss of partition 1 drops from 8 to
    // zero.
    EXPECT_EQ(assignment->partitionLoss[1], 0.0) << "backend " << backend;
  }
}

TEST(AbsoluteErrorBranchAssignmentBst, NegativeSampleWeightFailsConstruction) {
  Bins bins;
  bins.add({{1, 5}}, {1, -0.5f}, 0);
  bins.add({{3}}, {1}, 1);
  // This comes from inserting a value into a tree, so its type differs from the std::runtime_error
  // of the constructor's length and partition checks.
  EXPECT_THROW(build<AbsoluteErrorBranchAssignmentBst>(bins, 2), std::invalid_argument);
  EXPECT_EQ(thrownMessage([&] { build<AbsoluteErrorBranchAssignmentBst>(bins, 2); }),
            "WeightedMAETree::insert: negative weight");
}

TEST(AbsoluteErrorBranchAssignment, PartitionListsStaySortedWithTheirBinIds) {
  Bins bins;
  bins.add({{3, 1, 2}}, {1, 2, 3}, 0);
  bins.add({{2, 0}}, {4, 5}, 0);
  bins.add({{2}}, {6}, 1);
  // Built as the concrete type, since the test reads the sorted lists of this implementation.
  AbsoluteErrorBranchAssignment assignment(bins.assignments, 2, bins.ys, bins.ws, bins.weights, bins.counts);
  EXPECT_EQ(assignment.sortedLeafYs[0][0], (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(assignment.sortedLeafWs[0][0], (std::vector<float>{2, 3, 1}));
  // Among equal values the entry already in the partition comes first.
  EXPECT_EQ(assignment.partitionYs[0][0], (std::vector<float>{0, 1, 2, 2, 3}));
  // The weights follow their values through the merge: 0 has 5 from bin 1, 1 has 2 from bin 0, the
  // two 2s have 3 from bin 0 and 4 from bin 1, and 3 has 1 from bin 0.
  EXPECT_EQ(assignment.partitionWs[0][0], (std::vector<float>{5, 2, 3, 4, 1}));
  EXPECT_EQ(assignment.partitionLeafIds[0][0], (std::vector<std::uint32_t>{1, 0, 0, 1, 0}));

  assignment.removeLeaf(2);
  assignment.addLeaf(2, 0);
  // The 2 of bin 2 lands behind the two 2s already there, which the bin ids below confirm.
  EXPECT_EQ(assignment.partitionYs[0][0], (std::vector<float>{0, 1, 2, 2, 2, 3}));
  EXPECT_EQ(assignment.partitionLeafIds[0][0], (std::vector<std::uint32_t>{1, 0, 0, 1, 2, 0}));
  assignment.removeLeaf(0);
  // Bin 0 takes out its own 1, 2 and 3 only. The value 2 also occurs in bins 1 and 2, so the
  // entries must be told apart by bin id, and those that stay keep their order.
  EXPECT_EQ(assignment.partitionYs[0][0], (std::vector<float>{0, 2, 2}));
  EXPECT_EQ(assignment.partitionWs[0][0], (std::vector<float>{5, 4, 6}));
  EXPECT_EQ(assignment.partitionLeafIds[0][0], (std::vector<std::uint32_t>{1, 1, 2}));
  // Bin 2 was the only one in partition 1; the output list itself remains, now empty.
  EXPECT_TRUE(assignment.partitionYs[1][0].empty());
}

// Brute force: per partition and output, the weighted mean absolute deviation around a weighted
// median, from all the partition's pairs; weighted by the bins' weights.
double bruteForceObjective(const Bins& bins, std::uint32_t numPartitions, std::uint32_t numOutputs) {
  double weightedLoss = 0.0;
  double totalWeight = 0.0;
  for (std::uint32_t p = 0; p < numPartitions; ++p) {
    double partitionWeight = 0.0;
    double loss = 0.0;
    for (std::size_t b = 0; b < bins.ys.size(); ++b) {
      // A removed bin holds numPartitions, which equals no p, so it adds neither weight nor loss.
      if (bins.assignments[b] == p) partitionWeight += bins.weights[b];
    }
    for (std::uint32_t o = 0; o < numOutputs; ++o) {
      std::vector<std::pair<double, double>> pairs;
      for (std::size_t b = 0; b < bins.ys.size(); ++b) {
        // The size test skips a bin without samples, which has no output lists to index.
        if (bins.assignments[b] != p || o >= bins.ys[b].size()) continue;
        for (std::size_t i = 0; i < bins.ys[b][o].size(); ++i) pairs.emplace_back(bins.ys[b][o][i], bins.ws[b][i]);
      }
      std::sort(pairs.begin(), pairs.end());
      double total = 0.0;
      for (const auto& pair : pairs) total += pair.second;
      // Without weight there is no median, and the division by total below would be by zero.
      if (total <= 0.0) continue;
      double cumulative = 0.0;
      double median = 0.0;
      for (const auto& [value, weight] : pairs) {
        cumulative += weight;
        median = value;
        // The strict comparison takes the upper of two middle values: for {1, 2} with unit
        // weights, the cumulative weight 1 does not exceed 1, so the median becomes 2. The
        // deviation is the same for either one, so an implementation may choose the other and
        // still agree.
        if (cumulative > total / 2.0) break;
      }
      double deviation = 0.0;
      for (const auto& [value, weight] : pairs) deviation += weight * std::abs(value - median);
      loss += deviation / total;
    }
    weightedLoss += loss * partitionWeight;
    totalWeight += partitionWeight;
  }
  // With no bin assigned, or only weightless ones, the objective is defined as zero.
  return totalWeight > 0.0 ? weightedLoss / totalWeight : 0.0;
}

TEST(AbsoluteErrorBranchAssignment, BackendsAgreeWithEachOtherAndBruteForceOverRandomMoves) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    Rng rng(seed);
    constexpr std::uint32_t numBins = 12;
    // Seeds 1, 2 and 3 give 3, 4 and 5 partitions.
    const std::uint32_t numPartitions = 2 + static_cast<std::uint32_t>(seed);
    constexpr std::uint32_t numOutputs = 2;
    Bins bins;
    for (std::uint32_t b = 0; b < numBins; ++b) {
      // Bin 0 of seed 2 has no samples (and no output lists); others have 1 to 8 samples.
      const std::size_t n = (seed == 2 && b == 0) ? 0 : 1 + uniformBelow(rng, 8);
      std::vector<std::vector<float>> values(n == 0 ? 0 : numOutputs);
      std::vector<float> weights(n);
      for (std::size_t i = 0; i < n; ++i) {
        // Few distinct values (duplicates across bins) and some zero or tiny weights.
        for (auto& output : values) output.push_back(static_cast<float>(uniformBelow(rng, 6)) - 2.0f);
        const std::uint64_t kind = uniformBelow(rng, 8);
        // One weight in eight is zero and one is 1e-16, the others are 0.5, 1, 1.5 or 2. Added to
        // a double of 1 or more, 1e-16 is lost in rounding, so running sums meet values that leave
        // no trace in them.
        weights[i] = kind == 0 ? 0.0f : kind == 1 ? 1e-16f : static_cast<float>(1 + uniformBelow(rng, 4)) * 0.5f;
      }
      bins.add(std::move(values), std::move(weights), static_cast<std::uint32_t>(uniformBelow(rng, numPartitions)));
    }
    // One assignment sequence per backend, all receiving the same moves.
    Bins merged = bins, sorted = bins, tree = bins;
    // The three start from equal bins but write to separate copies, so their assignments can be
    // compared after each move.
    auto a = build<AbsoluteErrorBranchAssignment>(merged, numPartitions);
    auto s = build<AbsoluteErrorBranchAssignmentSort>(sorted, numPartitions);
    auto t = build<AbsoluteErrorBranchAssignmentBst>(tree, numPartitions);
    for (int move = 0; move < 300; ++move) {
      // Drawn once per move and used for all three. The new partition may be the one the bin just
      // left.
      const auto leaf = static_cast<std::uint32_t>(uniformBelow(rng, numBins));
      const auto partition = static_cast<std::uint32_t>(uniformBelow(rng, numPartitions));
      a->removeLeaf(leaf);
      s->removeLeaf(leaf);
      t->removeLeaf(leaf);
      // With one bin held out the objective covers the assigned bins only.
      const double heldOut = bruteForceObjective(merged, numPartitions, numOutputs);
      // ASSERT ends the test at the first difference, as each later move would build on a state
      // that already differs.
      ASSERT_NEAR(a->objective(), heldOut, 1e-9) << "seed " << seed << " move " << move;
      ASSERT_NEAR(s->objective(), heldOut, 1e-9) << "seed " << seed << " move " << move;
      ASSERT_NEAR(t->objective(), heldOut, 1e-9) << "seed " << seed << " move " << move;
      a->addLeaf(leaf, partition);
      s->addLeaf(leaf, partition);
      t->addLeaf(leaf, partition);
      // Equal assignments are also what lets the brute force on `merged` stand as the reference
      // for all three.
      ASSERT_EQ(merged.assignments, sorted.assignments);
      ASSERT_EQ(merged.assignments, tree.assignments);
      const double expected = bruteForceObjective(merged, numPartitions, numOutputs);
      ASSERT_NEAR(a->objective(), expected, 1e-9) << "seed " << seed << " move " << move;
      ASSERT_NEAR(s->objective(), expected, 1e-9) << "seed " << seed << " move " << move;
      ASSERT_NEAR(t->objective(), expected, 1e-9) << "seed " << seed << " move " << move;
      ASSERT_EQ(a->partitionSampleCounts, t->partitionSampleCounts);
    }
    // The moves are over, so this checks the trees after 300 removals and insertions each;
    // checkInvariants reports a broken one by throwing.
    for (const WeightedMAETree& partitionTree : static_cast<AbsoluteErrorBranchAssignmentBst&>(*t).partitionTrees) {
      EXPECT_NO_THROW(partitionTree.checkInvariants()) << "seed " << seed;
    }
    const auto& lists = static_cast<AbsoluteErrorBranchAssignment&>(*a);
    for (std::uint32_t p = 0; p < numPartitions; ++p) {
      for (std::uint32_t o = 0; o < numOutputs; ++o) {
        const auto& ys = lists.partitionYs[p][o];
        EXPECT_TRUE(std::is_sorted(ys.begin(), ys.end())) << "seed " << seed << " partition " << p;
        // Counts the values of the bins now in the partition, those of zero weight included, so an
        // entry left behind or lost by a move shows as a wrong size.
        std::size_t expectedSize = 0;
        for (std::uint32_t b = 0; b < numBins; ++b) {
          if (merged.assignments[b] == p && o < merged.ys[b].size()) expectedSize += merged.ys[b][o].size();
        }
        EXPECT_EQ(ys.size(), expectedSize) << "seed " << seed << " partition " << p;
        // The bin ids form a list parallel to the values and must have grown and shrunk with it.
        EXPECT_EQ(lists.partitionLeafIds[p][o].size(), expectedSize) << "seed " << seed << " partition " << p;
      }
    }
  }
}

}  // namespace
}  // namespace qvx
