// The branch search driver on hand-filled discretizers: seeding, coordinate descent and its
// generator consumption, acceptance over child counts, adoption, sample bins and routing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "branching/branch_assignment_factory.hpp"
#include "branching/branch_search.hpp"
#include "branching/sample_routing.hpp"
#include "branching/search_adoption.hpp"
#include "support/expect_error.hpp"

namespace qvx {
namespace {

// Doubles as the score of a result or state in which nothing has been accepted yet.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A discretizer whose trained state is written by hand: one bin per distinct entry of `binOfSample`.
class HandFilledDiscretizer final : public ClassificationDiscretizer {
 public:
  // The flag is borrowed and may be null. When given, it must outlive the discretizer, because the
  // destructor writes to it; the adoption tests use it to see when ownership ends.
  explicit HandFilledDiscretizer(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~HandFilledDiscretizer() override {
    if (destroyed_) *destroyed_ = true;
  }

  // Classification, one output: per bin the summed weight of each class.
  void fillClassification(std::uint32_t numBins, const std::vector<std::uint32_t>& binOfSample,
                          const std::vector<std::uint32_t>& labels, const std::vector<double>& weights,
                          std::uint32_t numClasses) {
    fillCommon(numBins, binOfSample, weights);
    // Indexed by bin, output and class. Nothing is range-checked, so each bin id must be below
    // numBins, each label below numClasses, and weights must cover every sample. Bins {1, 0, 1},
    // labels {0, 1, 0} and weights {1, 2, 3} give {0, 2} for bin 0 and {4, 0} for bin 1.
    leafStats_.assign(numBins, std::vector<OutputStats>(1, OutputStats(numClasses, 0.0)));
    for (std::size_t i = 0; i < binOfSample.size(); ++i) leafStats_[binOfSample[i]][0][labels[i]] += weights[i];
    // Without this call the search and the adoption refuse the discretizer with "Cannot use
    // discretizer outputs without first training it".
    markTrained();
  }

  // Regression, one output: per bin {sum w*y, sum w*y^2}.
  void fillRegression(std::uint32_t numBins, const std::vector<std::uint32_t>& binOfSample,
                      const std::vector<double>& y, const std::vector<double>& weights) {
    fillCommon(numBins, binOfSample, weights);
    leafStats_.assign(numBins, std::vector<OutputStats>(1, OutputStats(2, 0.0)));
    for (std::size_t i = 0; i < binOfSample.size(); ++i) {
      // The two sums, together with the bin weight, are enough for a weighted variance. A sample y
      // = 1 of weight 1 and another y = 1 of weight 2 give {3, 3}, and y = 5 of weight 1 gives {5,
      // 25}.
      leafStats_[binOfSample[i]][0][0] += weights[i] * y[i];
      leafStats_[binOfSample[i]][0][1] += weights[i] * y[i] * y[i];
    }
    markTrained();
  }

  // The remaining overrides are stubs that make the class concrete. train does not mark anything
  // as trained, so only the fill methods produce a usable object.
  void train(const FloatMatrix&, const IndexColumn&, const LabelMatrix&, const std::vector<std::uint32_t>&,
             std::uint32_t, double, std::uint32_t, std::uint32_t, const WeightRow&) override {}
  // Puts every sample in bin 0 whatever was filled in. The adoption test expects sample bins {1,
  // 0, 1}, which therefore have to come from the leaf sample lists and not from here.
  void binSamples(const FloatMatrix& X, arma::Row<std::uint32_t>& out) const override { out.zeros(X.n_cols); }
  std::uint32_t binForValues(std::span<const float>) const override { return 0; }
  PlainRecord describe() const override { return {}; }

 private:
  // Resets the per-bin sample lists, counts and weights, then adds the samples in index order, so
  // each list is ascending. A bin that no sample names keeps an empty list, count 0 and weight 0,
  // which some tests rely on. Counts ignore the weights: a zero-weight sample still counts as one.
  void fillCommon(std::uint32_t numBins, const std::vector<std::uint32_t>& binOfSample,
                  const std::vector<double>& weights) {
    leafSamples_.assign(numBins, {});
    leafSampleCounts_.assign(numBins, 0);
    leafWeights_.assign(numBins, 0.0);
    for (std::size_t i = 0; i < binOfSample.size(); ++i) {
      leafSamples_[binOfSample[i]].push_back(static_cast<std::uint32_t>(i));
      ++leafSampleCounts_[binOfSample[i]];
      leafWeights_[binOfSample[i]] += weights[i];
    }
    numLeaves_ = numBins;
  }

  bool* destroyed_;
};

// One sample per bin, one class label per bin, unit weights.
std::unique_ptr<HandFilledDiscretizer> binsWithClasses(const std::vector<std::uint32_t>& classOfBin,
                                                       std::uint32_t numClasses = 2) {
  auto d = std::make_unique<HandFilledDiscretizer>();
  // Sample i lands in bin i, so bin ids and sample indices coincide. Classes {0, 1, 0} give the
  // bin statistics {1, 0}, {0, 1}, {1, 0}.
  std::vector<std::uint32_t> bins(classOfBin.size());
  std::iota(bins.begin(), bins.end(), 0u);
  d->fillClassification(static_cast<std::uint32_t>(bins.size()), bins, classOfBin,
                        std::vector<double>(bins.size(), 1.0), numClasses);
  return d;
}

// The arguments a learner passes, with defaults that accept any map.
struct SearchCall {
  Criterion criterion = Criterion::Gini;
  // The gain is this value minus the unpenalised objective. Tests that check a gain set it to a
  // realistic impurity.
  double parentImpurity = 10.0;
  std::uint32_t maxPartitions = 2;
  GrowthLimits limits{0, -kInf, 0, 0, 0.0};
  // In order: maxIters, patience and smartInit. Setting maxIters to 0 switches the passes off and
  // exposes the seed map.
  CoordinateDescentSettings descent{10, 5, false};
  bool allowSmartInit = false;
  std::vector<std::uint32_t> classesPerOutput{2};
  std::uint32_t numOutputs = 1;
  // Borrowed pointers that the absolute-error criterion requires; the other criteria run with both
  // null. What they point to must stay alive during run.
  const FloatMatrix* ysub = nullptr;
  const WeightRow* wsub = nullptr;
  std::uint32_t numSamples = 0;
  bool holdOut = false;
  AbsoluteErrorSettings absoluteError;

  // Starts from a new result each time, so nothing carries over from an earlier call. The
  // generator is the caller's and keeps advancing, so a second run on the same rng shuffles
  // differently.
  ShapeBranchAssignmentSearchResult run(const InnerDiscretizer& d, Rng& rng) const {
    ShapeBranchAssignmentSearchResult result;
    searchShapeBranchAssignmentFromDiscretizer(result, d, criterion, parentImpurity, maxPartitions, limits, descent,
                                               kEpsilon, rng, allowSmartInit, classesPerOutput, numOutputs, ysub, wsub,
                                               numSamples, holdOut, nullptr, absoluteError);
    return result;
  }
};

// The generator state after `passes` shuffles of `m` positions.
Rng afterShuffles(std::uint64_t seed, std::uint32_t m, std::uint32_t passes) {
  // Tests compare this state with the search's generator to count passes without seeing inside the
  // search. The positions can all stay zero, because the draws depend on the length of the span
  // and not on its contents.
  Rng rng(seed);
  std::vector<std::uint32_t> order(m);
  for (std::uint32_t i = 0; i < passes; ++i) shuffleFromFront(std::span<std::uint32_t>(order), rng);
  return rng;
}

TEST(BranchSearch, FailsBeforeTouchingTheResult) {
  // The fields are preset to values a fresh result would not have, and the function is called
  // directly because SearchCall::run creates its own result. If the search cleared the result
  // before its checks, the expectations on found and score would fail.
  ShapeBranchAssignmentSearchResult result;
  result.found = true;
  result.score = 1.0;
  Rng rng(1);
  HandFilledDiscretizer untrained;
  SearchCall call;
  qvx::testing::expectError<std::runtime_error>(
      [&] {
        searchShapeBranchAssignmentFromDiscretizer(result, untrained, Criterion::Gini, 1.0, 2, call.limits,
                                                   call.descent, kEpsilon, rng, false, {2}, 1, nullptr, nullptr, 0,
                                                   true);
      },
      "Cannot use discretizer outputs without first training it", "searchShapeBranchAssignmentFromDiscretizer");
  EXPECT_TRUE(result.found);

  auto trained = binsWithClasses({0, 1, 0});
  const FloatMatrix ysub(1, 3, arma::fill::zeros);
  // First both matrices are missing, then only the weights. The cast is needed because the braced
  // list must deduce a single element type, which nullptr and &ysub do not give.
  for (const FloatMatrix* y : {static_cast<const FloatMatrix*>(nullptr), &ysub}) {
    qvx::testing::expectError<std::invalid_argument>(
        [&] {
          searchShapeBranchAssignmentFromDiscretizer(result, *trained, Criterion::AbsoluteError, 1.0, 2, call.limits,
                                                     call.descent, kEpsilon, rng, false, {}, 1, y, nullptr, 3, true);
        },
        "searchShapeBranchAssignmentFromDiscretizer(AbsoluteError): ysub and wsub required",
        "searchShapeBranchAssignmentFromDiscretizer");
    EXPECT_EQ(result.score, 1.0);
  }
}

TEST(BranchSearch, SingleBinFindsNothing) {
  auto d = binsWithClasses({1});
  Rng rng(3);
  SearchCall call;
  // Up to eight children are allowed, but the number of bins also caps k. One bin leaves no k of 2
  // or more to try, so the result keeps its defaults.
  call.maxPartitions = 8;
  const auto result = call.run(*d, rng);
  EXPECT_FALSE(result.found);
  EXPECT_EQ(result.score, kInf);
  EXPECT_EQ(result.numPartitions, 0u);
  EXPECT_TRUE(result.binToPartition.empty());
}

TEST(BranchSearch, OneBinPerPartitionWhenKEqualsBinCountAndNothingIsDrawn) {
  auto two = binsWithClasses({1, 0});
  Rng rng(5);
  SearchCall call;
  // With two bins, k stops at 2 although five partitions are allowed. Hold-out is switched on to
  // show that it too has no effect when every bin has its own partition.
  call.maxPartitions = 5;
  call.holdOut = true;
  auto result = call.run(*two, rng);
  EXPECT_EQ(result.binToPartition, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(rng == Rng(5)) << "k = B must not be refined";

  // Three pure bins of three classes: only k = 3 reaches objective 0, as the identity map.
  auto three = binsWithClasses({2, 0, 1}, 3);
  // Three equally frequent classes have Gini impurity 1 - 3/9 = 2/3. With k = 2 two pure bins must
  // share a child, which costs 2/3 * 1/2 = 1/3, while k = 3 costs 0, so the gain is the whole 2/3.
  // The generator is not compared here, since k = 2 is below the bin count and is refined.
  call.classesPerOutput = {3};
  call.parentImpurity = 2.0 / 3.0;
  result = call.run(*three, rng);
  EXPECT_EQ(result.numPartitions, 3u);
  EXPECT_EQ(result.binToPartition, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_DOUBLE_EQ(result.gain, 2.0 / 3.0);
  EXPECT_EQ(result.score, 0.0);
}

TEST(BranchSearch, RoundRobinSeedWithoutSmartInitialisation) {
  auto d = binsWithClasses({0, 0, 1, 1, 0});
  for (bool allow : {false, true}) {
    SearchCall call;
    // K-means seeding needs both switches, and each round of the loop sets just one of them.
    // Either way the seed must be b % k, and with no passes and no hold-out it is also the final
    // map, even though it mixes the classes.
    call.descent = {0, 5, !allow};  // smartInit set only where the caller forbids it
    call.allowSmartInit = allow;
    Rng rng(9);
    const auto result = call.run(*d, rng);
    EXPECT_EQ(result.binToPartition, (std::vector<std::uint32_t>{0, 1, 0, 1, 0})) << "allow " << allow;
    EXPECT_TRUE(rng == Rng(9));
  }
}

TEST(BranchSearch, MaxItersZeroStillReplacesTheHeldOutBin) {
  // Seed 0,1,0,1,0: the held-out bin 4 (class 1) belongs with bins 1 and 3.
  auto d = binsWithClasses({0, 1, 0, 1, 1});
  // No pass runs, so a changed map can come only from placing bin 4 again. In partition 0 it would
  // cost 3/5 * 4/9 = 0.267, in partition 1 it costs 0. That placement visits the partitions in a
  // fixed order and draws nothing.
  SearchCall call;
  call.descent = {0, 5, false};
  call.holdOut = true;
  Rng rng(4);
  const auto result = call.run(*d, rng);
  EXPECT_EQ(result.binToPartition, (std::vector<std::uint32_t>{0, 1, 0, 1, 1}));
  EXPECT_EQ(result.score, 0.0);
  EXPECT_TRUE(rng == Rng(4));
}

TEST(BranchSearch, HeldOutBinStartsInTheLargestPartitionAndMovesOnlyOnStrictImprovement) {
  // Bin 4 is empty: every placement gives the same objective, so it stays in the partition with
  // the most samples (partition 1, four samples against one), not in partition 0.
  auto d = std::make_unique<HandFilledDiscretizer>();
  // The seed would put bin 4 in partition 4 % 2 = 0. Without it, partition 0 holds bins 0 and 2
  // with two samples, and partition 1 holds bins 1 and 3 with five. Ending in partition 1
  // therefore shows that the starting place follows the sample counts and not the seed.
  d->fillClassification(5, {0, 1, 1, 1, 1, 2, 3}, {0, 1, 1, 1, 1, 0, 1}, std::vector<double>(7, 1.0), 2);
  SearchCall call;
  call.descent = {0, 5, false};
  call.holdOut = true;
  Rng rng(4);
  const auto result = call.run(*d, rng);
  EXPECT_EQ(result.binToPartition[4], 1u);
}

TEST(BranchSearch, PassCountFollowsPatienceAndMaxIters) {
  // "optimal": the seed 0,1,0 already separates the classes, no pass changes anything.
  // "one move": bins of classes 0,0,1 seeded 0,1,0; the first pass makes exactly one move.
  struct Case {
    const char* data;
    std::vector<std::uint32_t> classes;
    std::uint32_t maxIters, patience, passes;
  };
  // After each pass the count of unchanged passes in a row is compared with patience, then the
  // pass count with maxIters. The optimal data with patience 2 stops after two idle passes. The
  // one-move data resets the count in pass one, so patience 2 takes three passes. Patience 0 stops
  // after the first pass even if it moved a bin, and maxIters 0 runs none.
  const Case cases[] = {
      {"optimal", {0, 1, 0}, 0, 5, 0},   {"optimal", {0, 1, 0}, 10, 0, 1}, {"optimal", {0, 1, 0}, 10, 1, 1},
      {"optimal", {0, 1, 0}, 10, 2, 2},  {"optimal", {0, 1, 0}, 3, 10, 3}, {"one move", {0, 0, 1}, 10, 0, 1},
      {"one move", {0, 0, 1}, 10, 1, 2}, {"one move", {0, 0, 1}, 10, 2, 3}, {"one move", {0, 0, 1}, 1, 5, 1},
  };
  for (const Case& c : cases) {
    auto d = binsWithClasses(c.classes);
    SearchCall call;
    call.descent = {c.maxIters, c.patience, false};
    Rng rng(21);
    const auto result = call.run(*d, rng);
    // Each pass shuffles all three positions because nothing is held out. Equal generator states
    // thus mean an equal number of passes.
    EXPECT_TRUE(rng == afterShuffles(21, 3, c.passes))
        << c.data << " maxIters " << c.maxIters << " patience " << c.patience;
    EXPECT_EQ(result.score, 0.0) << c.data;
  }
}

TEST(BranchSearch, WeightedKMeansGroupsSimilarBins) {
  // Centroids start at bins 0 and 2 (B*j/k); bins 0,1 lean to class 0, bins 2,3 to class 1.
  auto d = std::make_unique<HandFilledDiscretizer>();
  // The class-1 shares of the bins are 1/3, 1/4, 2/3 and 1. Bin 1 is nearer to the centroid at 1/3
  // and bin 3 to the one at 2/3, giving 0,0,1,1. Round robin would give 0,1,0,1, so the two
  // seedings cannot be confused.
  d->fillClassification(4, {0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 3, 3, 3}, {0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 1, 1, 1},
                        std::vector<double>(13, 1.0), 2);
  SearchCall call;
  call.descent = {0, 5, true};
  call.allowSmartInit = true;
  Rng rng(2);
  const auto result = call.run(*d, rng);
  EXPECT_EQ(result.binToPartition, (std::vector<std::uint32_t>{0, 0, 1, 1}));
  EXPECT_TRUE(rng == Rng(2)) << "no centroid went empty";
}

TEST(BranchSearch, WeightedKMeansRaisesBinWeightsBelowOneToOne) {
  // Class-1 shares 0, 0.4, 0.6 and 1 (rows (1 - p, p)) with bin weights 0.5, 0.1, 0.1 and 0.9.
  // Centroids start at bins 0 and 2; the first assignment gives {0} and {1, 2, 3}.
  // Weights raised to 1: centroid 1 moves to p = 2/3, still nearer to bin 1 (0.27 away) than
  //   centroid 0 is (0.4 away): the clusters stay {0} and {1, 2, 3}.
  // Raw weights: centroid 1 would move to p = 1/1.1 = 0.91, and bin 1 would leave it for bin 0.
  auto d = std::make_unique<HandFilledDiscretizer>();
  // Samples 1 and 2 make up bin 1 with 0.06 of class 0 and 0.04 of class 1, hence share 0.4;
  // samples 3 and 4 mirror that for bin 2. Raised to 1, the weights of bins 1 to 3 give the mean
  // share (0.4 + 0.6 + 1) / 3 = 2/3.
  d->fillClassification(4, {0, 1, 1, 2, 2, 3}, {0, 0, 1, 0, 1, 1}, {0.5, 0.06, 0.04, 0.04, 0.06, 0.9}, 2);
  SearchCall call;
  call.descent = {0, 5, true};
  call.allowSmartInit = true;
  Rng rng(2);
  const auto result = call.run(*d, rng);
  EXPECT_EQ(result.binToPartition, (std::vector<std::uint32_t>{0, 1, 1, 1}));
  EXPECT_TRUE(rng == Rng(2)) << "no centroid went empty";
}

TEST(BranchSearch, WeightedKMeansReseedsEmptyCentroidsWithOneDrawEach) {
  // Identical bins: every bin joins centroid 0, the others stay empty in both iterations.
  // k = 2 draws 1 per iteration, k = 3 draws 2 per iteration: 6 draws below B = 4 in all.
  auto d = binsWithClasses({0, 0, 0, 0});
  SearchCall call;
  call.maxPartitions = 3;
  call.descent = {0, 5, true};
  call.allowSmartInit = true;
  // Both generators start from the same seed. The replay makes the six expected draws and discards
  // their values, because only the resulting state matters.
  Rng rng(8), replay(8);
  const auto result = call.run(*d, rng);
  for (int i = 0; i < 6; ++i) uniformBelow(replay, 4);
  EXPECT_TRUE(rng == replay);
  // Both k reach objective 0, so the smaller one is kept. Partition 1 receives no bin at all,
  // which the zero limits of SearchCall accept; numPartitions is the k that was tried, not the
  // number of partitions in use.
  EXPECT_EQ(result.numPartitions, 2u);
  EXPECT_EQ(result.binToPartition, (std::vector<std::uint32_t>{0, 0, 0, 0}));
}

TEST(BranchSearch, MinLeafSizeSkipsAChildCount) {
  // Three pure bins with 1, 1 and 5 samples: k = 3 is perfect but has children of one sample.
  auto d = std::make_unique<HandFilledDiscretizer>();
  // Among the two-way groupings only {bins 0, 1} against {bin 2} gives both children at least two
  // samples, namely 2 and 5. Its objective is 2/7 * 1/2 = 1/7, which is why the score below is
  // positive.
  d->fillClassification(3, {0, 1, 2, 2, 2, 2, 2}, {0, 1, 2, 2, 2, 2, 2}, std::vector<double>(7, 1.0), 3);
  SearchCall call;
  call.maxPartitions = 3;
  call.classesPerOutput = {3};
  call.limits.minLeafSize = 2;
  Rng rng(6);
  auto result = call.run(*d, rng);
  ASSERT_TRUE(result.found);
  EXPECT_EQ(result.numPartitions, 2u);
  EXPECT_GT(result.score, 0.0);

  // The child with two samples is now too small as well, and k = 3 still has children of one
  // sample. With every k refused, the result stays at its defaults. The generator has advanced
  // since the first run, but the outcome does not depend on the shuffles.
  call.limits.minLeafSize = 3;
  result = call.run(*d, rng);
  EXPECT_FALSE(result.found);
  EXPECT_EQ(result.score, kInf);
  EXPECT_TRUE(result.binToPartition.empty());
}

TEST(BranchSearch, AcceptanceKeepsTheSmallerKOnTiesAndAppliesPenaltyAndGain) {
  // Classes 0,1,0,1: k = 2 and k = 4 both reach 0.
  auto d = binsWithClasses({0, 1, 0, 1});
  // A later k replaces the kept one only if it lowers the score by more than eps. The seed 0,1,0,1
  // already reaches 0 at k = 2, so larger k can only tie.
  SearchCall call;
  call.maxPartitions = 4;
  call.parentImpurity = 0.5;
  Rng rng(12);
  auto result = call.run(*d, rng);
  EXPECT_EQ(result.numPartitions, 2u);
  EXPECT_EQ(result.binToPartition, (std::vector<std::uint32_t>{0, 1, 0, 1}));
  EXPECT_DOUBLE_EQ(result.gain, 0.5);

  // The penalty enters the score, 0 + 0.25, but not the gain, which stays 0.5 - 0.
  call.limits.partitionPenalty = 0.25;
  result = call.run(*d, rng);
  EXPECT_DOUBLE_EQ(result.score, 0.25);
  EXPECT_DOUBLE_EQ(result.gain, 0.5);

  // Just above the reachable gain of 0.5, so every k is refused even though its objective is
  // perfect.
  call.limits.minGainSplit = 0.5 + 1e-9;
  result = call.run(*d, rng);
  EXPECT_FALSE(result.found);
}

TEST(BranchSearch, StoresPartitionStatisticsOfTheAcceptedMap) {
  // The seed is 0,1,0,1,0, so bin 4 has to move. The stored statistics must describe the map after
  // that move: bins 0 and 2 sum to {2, 0}, and bins 1, 3 and 4 to {0, 3}.
  auto cls = binsWithClasses({0, 1, 0, 1, 1});
  SearchCall call;
  Rng rng(1);
  auto result = call.run(*cls, rng);
  ASSERT_EQ(result.binToPartition, (std::vector<std::uint32_t>{0, 1, 0, 1, 1}));
  EXPECT_EQ(result.partitionClassStats, (BinStats{{{2.0, 0.0}}, {{0.0, 3.0}}}));
  EXPECT_EQ(result.partitionWeights, (std::vector<double>{2.0, 3.0}));
  EXPECT_EQ(result.partitionSampleCounts, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_TRUE(result.partitionRegressionStats.empty());

  auto reg = std::make_unique<HandFilledDiscretizer>();
  // Bins 0, 1 and 2 have sums {1, 1}, {5, 25} and {3, 3}. Partition 0 joins bins 0 and 2 to {4, 4}
  // with weight 4, so its variance is 4/4 - 1 = 0, and partition 1 has 25/1 - 25 = 0. Three
  // samples are in partition 0, but its weight is 4 because the last one weighs 2.
  reg->fillRegression(3, {0, 1, 2, 2}, {1.0, 5.0, 1.0, 1.0}, {1.0, 1.0, 1.0, 2.0});
  call.criterion = Criterion::SquaredError;
  result = call.run(*reg, rng);
  ASSERT_EQ(result.binToPartition, (std::vector<std::uint32_t>{0, 1, 0}));
  EXPECT_EQ(result.partitionRegressionStats, (BinStats{{{4.0, 4.0}}, {{5.0, 25.0}}}));
  EXPECT_EQ(result.partitionWeights, (std::vector<double>{4.0, 1.0}));
  EXPECT_TRUE(result.partitionClassStats.empty());
  EXPECT_DOUBLE_EQ(result.score, 0.0);
}

// The documented descent for one k with a round-robin seed, written independently of the driver.
struct ReferenceOutcome {
  // Holds the map after refinement even when refined is worse than seeded. Falling back to the
  // seed is left to the caller.
  std::vector<std::uint32_t> map;
  double seeded = 0.0;
  double refined = 0.0;
};

ReferenceOutcome referenceDescent(const InnerDiscretizer& d, Criterion criterion, std::uint32_t k,
                                  const CoordinateDescentSettings& s, bool holdOut, Rng& rng) {
  const auto n = static_cast<std::uint32_t>(d.leafStats().size());
  ReferenceOutcome out;
  out.map.resize(n);
  for (std::uint32_t b = 0; b < n; ++b) out.map[b] = b % k;
  // The assignment object is built on out.map and moves bins in it: no statement below writes the
  // map, yet the passes read a bin's current place from it and the caller gets the moves back. The
  // {2} serves the two-class criteria, while squared error uses the output count 1.
  auto ba = makeBranchAssignment(criterion, out.map, k, d.leafStats(), d.leafWeights(), d.leafSampleCounts(), {2}, 1);
  out.seeded = ba->objective();
  const std::uint32_t m = holdOut ? n - 1 : n;
  // The last bin leaves before the first pass, so the others are arranged without it, and the
  // shuffles cover one position fewer. This must come after the seeded objective has been read,
  // since that value includes every bin.
  if (holdOut) ba->removeLeaf(n - 1);
  std::uint32_t passes = 0, unchanged = 0;
  while (s.maxIters > 0) {
    // Each pass starts again from the identity order, so its visiting order depends only on the
    // generator state and not on the previous pass.
    std::vector<std::uint32_t> order(m);
    std::iota(order.begin(), order.end(), 0u);
    // Position i swaps with a uniformly drawn position from 0 to i. That makes m - 1 draws, in an
    // order that has to match the search's own shuffle for the generator comparison to hold.
    for (std::uint32_t i = 1; i < m; ++i) std::swap(order[i], order[uniformBelow(rng, i + 1)]);
    bool changed = false;
    for (std::uint32_t bin : order) {
      // Read while the bin is still in place, so a move has to beat the present arrangement and
      // not the one with the bin taken out.
      double best = ba->objective();
      const std::uint32_t current = out.map[bin];
      std::uint32_t target = current;
      ba->removeLeaf(bin);
      for (std::uint32_t p = 0; p < k; ++p) {
        if (p == current) continue;
        ba->addLeaf(bin, p);
        // The strict comparison keeps a bin where it is on a tie, and among equally good targets
        // the lowest partition wins.
        if (ba->objective() < best) best = ba->objective(), target = p, changed = true;
        ba->removeLeaf(bin);
      }
      // Puts the bin back even when no target was better; otherwise it would be missing from the
      // remaining steps of the pass.
      ba->addLeaf(bin, target);
    }
    unchanged = changed ? 0 : unchanged + 1;
    // Patience is tested first, so a pass that uses it up ends the loop whatever the pass count
    // is.
    if (unchanged >= s.patience || ++passes >= s.maxIters) break;
  }
  if (holdOut) {
    // Finds the partition with the most samples among the remaining bins. On equal counts the
    // lowest index stays, because only a strictly larger count replaces it.
    std::uint32_t keep = 0;
    for (std::uint32_t p = 1; p < k; ++p) {
      if (ba->partitionSampleCounts[p] > ba->partitionSampleCounts[keep]) keep = p;
    }
    ba->addLeaf(n - 1, keep);
    // The objective with the bin in the largest partition is the value to beat. The bin is then
    // lifted out again so the loop can try each partition from the same state.
    double best = ba->objective();
    ba->removeLeaf(n - 1);
    for (std::uint32_t p = 0; p < k; ++p) {
      ba->addLeaf(n - 1, p);
      if (ba->objective() < best) best = ba->objective(), keep = p;
      ba->removeLeaf(n - 1);
    }
    ba->addLeaf(n - 1, keep);
  }
  // Read after the held-out bin is back, so it covers the same bins as seeded and the two can be
  // compared.
  out.refined = ba->objective();
  return out;
}

std::unique_ptr<HandFilledDiscretizer> randomBins(Criterion criterion, std::uint32_t numBins, Rng& gen) {
  // Three samples per bin on average, but the bins are drawn at random, so some can be empty.
  const std::uint32_t samples = numBins * 3;
  std::vector<std::uint32_t> bins(samples), labels(samples);
  std::vector<double> y(samples), w(samples);
  for (std::uint32_t i = 0; i < samples; ++i) {
    bins[i] = static_cast<std::uint32_t>(uniformBelow(gen, numBins));
    labels[i] = static_cast<std::uint32_t>(uniformBelow(gen, 2));
    // Labels and targets are both drawn whatever the criterion is, so each instance takes the same
    // sequence of draws from gen.
    y[i] = static_cast<double>(uniformBelow(gen, 10));
    // Gives weights 0, 0.5, 1 or 1.5. A bin can therefore hold samples and still weigh nothing.
    w[i] = 0.5 * static_cast<double>(uniformBelow(gen, 4));
  }
  auto d = std::make_unique<HandFilledDiscretizer>();
  if (criterion == Criterion::SquaredError) {
    d->fillRegression(numBins, bins, y, w);
  } else {
    d->fillClassification(numBins, bins, labels, w, 2);
  }
  return d;
}

TEST(BranchSearch, DescentMatchesTheDocumentedProcedureOnRandomBins) {
  Rng gen(77);
  for (Criterion criterion : {Criterion::Gini, Criterion::Entropy, Criterion::SquaredError}) {
    for (int instance = 0; instance < 20; ++instance) {
      // Between 4 and 13 bins against at most 3 partitions, so k stays below the bin count and
      // every k goes through the refinement.
      const auto numBins = 4 + static_cast<std::uint32_t>(uniformBelow(gen, 10));
      auto d = randomBins(criterion, numBins, gen);
      SearchCall call;
      call.criterion = criterion;
      call.maxPartitions = 2 + static_cast<std::uint32_t>(uniformBelow(gen, 2));
      call.descent = {1 + static_cast<std::uint32_t>(uniformBelow(gen, 4)),
                      static_cast<std::uint32_t>(uniformBelow(gen, 3)), false};
      // Even instances hold the last bin out and odd ones do not, so both paths run for each
      // criterion.
      call.holdOut = instance % 2 == 0;
      // The search and the reference start from equal states. One replay generator serves every k,
      // since the draws for k = 3 begin where those for k = 2 ended.
      Rng rng(instance), replay(instance);
      const auto result = call.run(*d, rng);
      // The last k refined is the search's choice only if it was accepted; replay every k in order.
      std::vector<std::uint32_t> expected;
      double bestScore = kInf;
      for (std::uint32_t k = 2; k <= call.maxPartitions; ++k) {
        ReferenceOutcome ref = referenceDescent(*d, criterion, k, call.descent, call.holdOut, replay);
        // Restores the seed when refinement ended worse by more than 1e-10. The generator is not
        // rewound, so the draws of the rejected descent still count.
        if (!(ref.refined <= ref.seeded + 1e-10)) {
          for (std::uint32_t b = 0; b < numBins; ++b) ref.map[b] = b % k;
          ref.refined = ref.seeded;
        }
        // The same acceptance rule as in the search: k rises, and a later k must win by more than
        // kEpsilon. Penalty and gain limit play no part with the SearchCall defaults.
        if (ref.refined < bestScore - kEpsilon) bestScore = ref.refined, expected = ref.map;
      }
      const std::string where = "criterion " + std::to_string(static_cast<int>(criterion)) + " instance " +
                                std::to_string(instance);
      EXPECT_EQ(result.binToPartition, expected) << where;
      EXPECT_NEAR(result.score, bestScore, 1e-12) << where;
      // Catches a pass too many or too few even where the map comes out the same.
      EXPECT_TRUE(rng == replay) << where;
    }
  }
}

TEST(BranchSearch, ADescentThatEndsWorseRestoresTheSeededMap) {
  // Holding the last bin out can lead the passes somewhere the returning bin does not fit; find
  // such a random instance with the reference and check the search keeps the seed instead.
  Rng gen(5);
  // gen keeps running across the instances, so each one gets new bins, while the descent itself is
  // seeded with the instance number and can be repeated.
  for (int instance = 0; instance < 2000; ++instance) {
    const auto numBins = 4 + static_cast<std::uint32_t>(uniformBelow(gen, 6));
    auto d = randomBins(Criterion::Gini, numBins, gen);
    const CoordinateDescentSettings descent{10, 3, false};
    Rng replay(instance);
    const ReferenceOutcome ref = referenceDescent(*d, Criterion::Gini, 2, descent, true, replay);
    // Single moves in a pass are made only when they lower the objective, so an increase can come
    // only from the held-out bin's return. Instances without that effect are skipped.
    if (ref.refined <= ref.seeded + 1e-10) continue;
    SearchCall call;
    call.descent = descent;
    call.holdOut = true;
    Rng rng(instance);
    const auto result = call.run(*d, rng);
    std::vector<std::uint32_t> seed(numBins);
    for (std::uint32_t b = 0; b < numBins; ++b) seed[b] = b % 2;
    EXPECT_EQ(result.binToPartition, seed) << "instance " << instance;
    EXPECT_NEAR(result.score, ref.seeded, 1e-12) << "instance " << instance;
    // One matching instance is enough. Reaching the end of the loop means the fallback was never
    // exercised, and FAIL keeps the test from passing without having checked anything.
    return;
  }
  FAIL() << "no instance where the descent ends worse than its seed";
}

// Absolute error over five one-sample bins with targets 0, 10, 0, 10, 10: the seed 0,1,0,1,0 has
// objective 2 (partition 0 holds 0, 0, 10), and moving bin 4 reaches 0.
struct AbsoluteErrorFixture {
  std::unique_ptr<HandFilledDiscretizer> discretizer = std::make_unique<HandFilledDiscretizer>();
  // One row per output and one column per sample, so sample index i of a bin's list reads column i
  // here and in wsub.
  FloatMatrix ysub{{0.0f, 10.0f, 0.0f, 10.0f, 10.0f}};
  WeightRow wsub{1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  SearchCall call;

  AbsoluteErrorFixture() {
    // A median cannot be computed from the filled sums. What the absolute-error search needs from
    // the discretizer is which samples each bin holds; the targets come from ysub.
    discretizer->fillRegression(5, {0, 1, 2, 3, 4}, {0.0, 10.0, 0.0, 10.0, 10.0}, std::vector<double>(5, 1.0));
    call.criterion = Criterion::AbsoluteError;
    call.classesPerOutput = {};
    // The call points at members of this same object, so a fixture must not be moved once built:
    // the pointers would still refer to the old one.
    call.ysub = &ysub;
    call.wsub = &wsub;
    call.numSamples = 5;
  }
};

TEST(BranchSearch, AbsoluteErrorRefinesOnlyWhenAsked) {
  for (const MaeBackend backend : {MaeBackend::MergedLists, MaeBackend::Sort, MaeBackend::Bst}) {
    for (const bool refined : {false, true}) {
      AbsoluteErrorFixture f;
      f.call.absoluteError = {refined, backend};
      Rng rng(31);
      const auto result = f.call.run(*f.discretizer, rng);
      const std::string where =
          "backend " + std::to_string(static_cast<int>(backend)) + (refined ? " refined" : " seeded");
      ASSERT_TRUE(result.found) << where;
      // With refinement off the generator must stay untouched, and with it on at least one shuffle
      // must have happened. The comparison covers both rounds of the loop.
      EXPECT_EQ(rng == Rng(31), !refined) << where;
      // In the seed map partition 0 holds targets 0, 0 and 10: median 0, mean deviation 10/3,
      // weight share 3/5, which gives 2. Partition 1 holds 10 and 10 and adds nothing.
      EXPECT_NEAR(result.score, refined ? 0.0 : 2.0, 1e-9) << where;
      const std::vector<std::uint32_t> map =
          refined ? std::vector<std::uint32_t>{0, 1, 0, 1, 1} : std::vector<std::uint32_t>{0, 1, 0, 1, 0};
      const std::vector<std::uint32_t> counts =
          refined ? std::vector<std::uint32_t>{2, 3} : std::vector<std::uint32_t>{3, 2};
      EXPECT_EQ(result.binToPartition, map) << where;
      EXPECT_EQ(result.partitionSampleCounts, counts) << where;
      // Sums per partition do not describe an absolute-error split, so these three fields stay
      // empty, while the map and the sample counts are still filled.
      EXPECT_TRUE(result.partitionWeights.empty() && result.partitionClassStats.empty() &&
                  result.partitionRegressionStats.empty())
          << where;
    }
  }
}

TEST(BranchSearch, AbsoluteErrorChecksSampleIndices) {
  AbsoluteErrorFixture f;
  // The bins still list sample 4, which is no longer below the stated sample count, so the
  // search's own check must stop it.
  f.call.numSamples = 4;
  Rng rng(1);
  qvx::testing::expectError<std::runtime_error>(
      [&] { f.call.run(*f.discretizer, rng); },
      "searchShapeBranchAssignmentFromDiscretizer: discretizer sample index >= Xsub columns", "f.call.run");
  // A sample index inside the node but outside ysub fails with the matrix library's index error.
  const WeightRow shortWeights{1.0f, 1.0f, 1.0f, 1.0f};
  // The sample count is right again, so that check passes, and the failure comes from reading a
  // fifth weight out of four.
  f.call.numSamples = 5;
  f.call.wsub = &shortWeights;
  EXPECT_THROW(f.call.run(*f.discretizer, rng), std::out_of_range);
}

TEST(BranchSearch, AdoptionCopiesTheResultAndTakesTheDiscretizer) {
  // Declared before state, which may own the discretizer when the test returns early from a failed
  // ASSERT. The flag is then still alive when the destructor writes to it.
  bool destroyed = false;
  auto d = std::make_unique<HandFilledDiscretizer>(&destroyed);
  // Bin 0 gets only sample 1 with weight 2, and bin 1 gets samples 0 and 2 with weight 1 + 3 = 4.
  // The split-bin counts {1, 2} and weights {2, 4} below follow from this.
  d->fillClassification(2, {1, 0, 1}, {0, 1, 0}, {1.0, 2.0, 3.0}, 2);
  ShapeBranchAssignmentSearchResult result;
  result.found = true;
  result.score = 0.5;
  result.numPartitions = 2;
  result.binToPartition = {1, 0};
  result.partitionSampleCounts = {2, 1};
  result.gain = 0.25;
  ShapeBestBranchingState state;
  const IndexColumn columns = {7, 9};
  int calls = 0;
  AdoptionCallback callback = [&](ShapeBestBranchingState& s, const ShapeBranchAssignmentSearchResult& r,
                                  const BinStats& leafStats) {
    // The callback can rely on the sample bins being ready. Setting binStats is its own job here,
    // and the later check of state.binStats shows that it received the discretizer's leaf
    // statistics.
    if (++calls == 1) {
      EXPECT_EQ(s.sampleBins, (std::vector<std::uint32_t>{1, 0, 1}));  // filled before the callback
    }
    EXPECT_EQ(&r, &result);
    s.binStats = leafStats;
  };
  ASSERT_TRUE(adoptSearchResult(result, state, 4, 3, columns, std::move(d), kEpsilon, callback));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(state.score, 0.5);
  EXPECT_EQ(state.feature, 4u);
  EXPECT_EQ(state.binToPartition, result.binToPartition);
  EXPECT_EQ(state.gain, 0.25);
  EXPECT_EQ(state.numPartitions, 2u);
  EXPECT_EQ(state.partitionSampleCounts, (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(state.splitBinSampleCounts, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(state.splitBinWeights, (std::vector<double>{2.0, 4.0}));
  EXPECT_EQ(state.binStats, (BinStats{{{0.0, 2.0}}, {{4.0, 0.0}}}));
  EXPECT_TRUE(arma::all(state.routingFeatures == columns));
  EXPECT_EQ(state.features, (std::vector<std::uint32_t>{4}));
  ASSERT_TRUE(state.innerDiscretizer);
  EXPECT_FALSE(destroyed);

  // Within eps of the kept score: not adopted, and the offered discretizer is destroyed.
  bool secondDestroyed = false;
  auto second = std::make_unique<HandFilledDiscretizer>(&secondDestroyed);
  second->fillClassification(2, {0, 1, 0}, {0, 1, 0}, {1.0, 1.0, 1.0}, 2);
  // Lower than the kept 0.5, but by only half of eps, so it does not count as an improvement.
  result.score = 0.5 - kEpsilon / 2;
  EXPECT_FALSE(adoptSearchResult(result, state, 5, 3, columns, std::move(second), kEpsilon, callback));
  // Ownership passes with the call even when the offer is refused, so a caller cannot use the
  // discretizer afterwards.
  EXPECT_TRUE(secondDestroyed);
  EXPECT_EQ(state.feature, 4u);
  EXPECT_EQ(calls, 1);

  // Replacing the kept discretizer releases the earlier one.
  auto third = std::make_unique<HandFilledDiscretizer>();
  third->fillClassification(2, {0, 1, 0}, {0, 1, 0}, {1.0, 1.0, 1.0}, 2);
  result.score = 0.1;
  EXPECT_TRUE(adoptSearchResult(result, state, 6, 3, columns, std::move(third), kEpsilon, callback));
  // The state owns one discretizer at a time, so storing the third destroys the first, whose flag
  // has been false until now.
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(state.features, (std::vector<std::uint32_t>{6}));
}

TEST(BranchSearch, AdoptionRejectsUnfoundResultsAndFailsOnUntrainedDiscretizers) {
  ShapeBestBranchingState state;
  AdoptionCallback callback = [](ShapeBestBranchingState&, const ShapeBranchAssignmentSearchResult&,
                                 const BinStats&) {};
  ShapeBranchAssignmentSearchResult notFound;
  // A score of 0 beats the state's infinity and the map is filled in, so found being false is the
  // only ground for refusal.
  notFound.score = 0.0;
  notFound.binToPartition = {0, 1};
  bool destroyed = false;
  EXPECT_FALSE(adoptSearchResult(notFound, state, 0, 0, IndexColumn(),
                                 std::make_unique<HandFilledDiscretizer>(&destroyed), kEpsilon, callback));
  EXPECT_TRUE(destroyed);

  ShapeBranchAssignmentSearchResult emptyMap;
  // Now found is set, but the map is empty. The discretizer is untrained in this call and the one
  // above, and neither throws, so both refusals come before its outputs are read.
  emptyMap.found = true;
  emptyMap.score = 0.0;
  EXPECT_FALSE(adoptSearchResult(emptyMap, state, 0, 0, IndexColumn(), std::make_unique<HandFilledDiscretizer>(),
                                 kEpsilon, callback));

  ShapeBranchAssignmentSearchResult good = emptyMap;
  good.binToPartition = {0, 1};
  qvx::testing::expectError<std::runtime_error>(
      [&] {
        adoptSearchResult(good, state, 0, 0, IndexColumn(), std::make_unique<HandFilledDiscretizer>(), kEpsilon,
                          callback);
      },
      "Cannot use discretizer outputs without first training it", "adoptSearchResult");

  // A failed adoption leaves the state as it was.
  EXPECT_EQ(state.score, kInf);
  EXPECT_TRUE(state.binToPartition.empty());
  auto trained = binsWithClasses({0, 1});
  // Calling an empty std::function throws std::bad_function_call. The state's score is still
  // infinite afterwards, so a failing callback does not leave a half-adopted result behind that
  // would block later candidates.
  EXPECT_THROW(adoptSearchResult(good, state, 0, 2, IndexColumn(), std::move(trained), kEpsilon, AdoptionCallback{}),
               std::bad_function_call);
  EXPECT_EQ(state.score, kInf);
}

TEST(FillSampleBinsFromDiscretizer, LaterBinsWinAndUnlistedSamplesKeepBinZero) {
  // Wrong length and wrong values on purpose: the function must resize the vector to the sample
  // count and clear what was in it.
  std::vector<std::uint32_t> sampleBins = {9, 9};
  fillSampleBinsFromDiscretizer(5, {{3}, {1, 3}, {}, {0}}, sampleBins);
  // Sample 3 is listed by bins 0 and 1, and bin 1 comes later and wins. Samples 2 and 4 are in no
  // list and read 0, which cannot be told apart from really belonging to bin 0.
  EXPECT_EQ(sampleBins, (std::vector<std::uint32_t>{3, 1, 0, 1, 0}));
  qvx::testing::expectError<std::runtime_error>([&] { fillSampleBinsFromDiscretizer(2, {{0}, {2}}, sampleBins); },
                                                "fillSampleBinsFromDiscretizer: sample index >= Xsub columns",
                                                "fillSampleBinsFromDiscretizer");
}

TEST(RouteSamplesToPartitions, KeepsTheParentOrderInEveryChild) {
  const IndexColumn samples = {10, 11, 12, 13, 14};
  // Sample 10 is in bin 2, which maps to partition 1, and sample 12 is in bin 1, which maps to
  // partition 0. Bins 0 and 2 share partition 1, yet its samples come out in parent order and not
  // grouped by bin. Partition 2 has no bin but still gets an empty child.
  const auto children = routeSamplesToPartitions(samples, {2, 0, 1, 2, 0}, {1, 0, 1}, 3);
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0], (std::vector<std::uint32_t>{12}));
  EXPECT_EQ(children[1], (std::vector<std::uint32_t>{10, 11, 13, 14}));
  EXPECT_TRUE(children[2].empty());
}

TEST(RouteSamplesToPartitions, FailsOnInconsistentNodes) {
  struct Case {
    std::vector<std::uint32_t> sampleBins;
    std::vector<std::uint32_t> binToPartition;
    const char* message;
  };
  // Each row breaks one rule for a node of three samples and two partitions: two bin ids for three
  // samples, bin 2 with a map of two entries, and partition 2 where only 0 and 1 exist.
  const Case cases[] = {
      {{0, 1}, {0, 1}, "routeSamplesToPartitions: sampleBins length mismatch"},
      {{0, 1, 2}, {0, 1}, "routeSamplesToPartitions: bin id out of range"},
      {{0, 1, 1}, {0, 2}, "routeSamplesToPartitions: partition out of range"},
  };
  const IndexColumn samples = {4, 5, 6};
  for (const Case& c : cases) {
    qvx::testing::expectError<std::runtime_error>(
        [&] { routeSamplesToPartitions(samples, c.sampleBins, c.binToPartition, 2); }, c.message, c.message);
  }
}

}  // namespace
}  // namespace qvx
