// Feature samplers: how many features each draws, when the generator is left untouched, and
// that a drawn subset is the prefix of the front-to-back shuffle.
#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <string>

#include "support/expect_error.hpp"
#include "tree/feature_bagging.hpp"

namespace qvx {
namespace {

// Runs samplers built by the make functions, and allFeatures, on small feature lists and compares
// the result with a known answer. Where the use of randomness matters, a second Rng with the same
// seed runs beside the one handed to the sampler, and comparing the next value of both shows
// whether the call consumed as much as expected. The helper gives the list 0 to n - 1, so a chosen
// value is also its position in the input.
std::vector<std::uint32_t> iota(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

TEST(FeatureBagging, DrawsTheDocumentedCountAsAPrefixOfTheShuffle) {
  struct Case {
    std::string name;
    FeatureSampler sampler;
    std::uint32_t n;
    std::size_t expectedCount;
  } cases[] = {
      {"sqrt of 10", makeFeatureBaggingSqrt(), 10, 3},
      {"log2 of 10", makeFeatureBaggingLog2(), 10, 3},
      {"fraction 0.05 of 10 rounds up to 1", makeFeatureBaggingFraction(0.05), 10, 1},
      {"fraction 0.5 of 7", makeFeatureBaggingFraction(0.5), 7, 3},
      {"cap 4 of 10", makeFeatureBaggingCap(4), 10, 4},
      {"cap 0 of 10 draws one", makeFeatureBaggingCap(0), 10, 1},
      {"sqrt of 2 draws one", makeFeatureBaggingSqrt(), 2, 1},
      {"log2 of 3 draws one", makeFeatureBaggingLog2(), 3, 1},
      {"sqrt of 16", makeFeatureBaggingSqrt(), 16, 4},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint32_t> features = iota(c.n);
    // The same seed puts both generators in the same state, so reference can replay the shuffle
    // expected of the sampler.
    Rng rng(11), reference(11);
    const std::vector<std::uint32_t> chosen = c.sampler(features, rng);
    std::vector<std::uint32_t> shuffled = features;
    shuffleFromFront(std::span<std::uint32_t>(shuffled), reference);
    // Cuts the full shuffle to the drawn count: 0.5 of 7 is 3.5 and keeps 3, while 0.05 of 10 is
    // 0.5 and still keeps 1.
    shuffled.resize(c.expectedCount);
    EXPECT_EQ(chosen, shuffled) << c.name;
    // Shuffling just the drawn positions could give the same prefix but leave the generator in
    // another state, which would change whatever is drawn next.
    EXPECT_EQ(rng(), reference()) << c.name << ": the sampler must draw exactly one shuffle";
  }
}

TEST(FeatureBagging, KeepsInputOrderWithoutDrawingWhenEveryFeatureIsKept) {
  struct Case {
    std::string name;
    FeatureSampler sampler;
    std::vector<std::uint32_t> features;
  } cases[] = {
      {"cap above n", makeFeatureBaggingCap(50), iota(10)},
      {"cap equal to n", makeFeatureBaggingCap(10), iota(10)},
      {"fraction 1.0", makeFeatureBaggingFraction(1.0), iota(10)},
      {"all features", FeatureSampler(&allFeatures), {4, 2, 9}},
      {"sqrt of one", makeFeatureBaggingSqrt(), {0}},
      {"log2 of one", makeFeatureBaggingLog2(), {0}},
      {"fraction of one", makeFeatureBaggingFraction(0.01), {0}},
      {"cap 0 of one", makeFeatureBaggingCap(0), {0}},
  };
  for (const Case& c : cases) {
    Rng rng(5), untouched(5);
    EXPECT_EQ(c.sampler(c.features, rng), c.features) << c.name;
    EXPECT_EQ(rng(), untouched()) << c.name << ": the generator was used";
  }
}

TEST(FeatureBagging, EmptyListYieldsNothingBeforeTheFractionIsChecked) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Rng rng(1);
  // Fractions 0.0 and NaN throw on a non-empty list, so an empty result here fixes the order of
  // the two checks.
  for (const FeatureSampler& sampler : {makeFeatureBaggingCap(3), makeFeatureBaggingSqrt(), makeFeatureBaggingLog2(),
                                        makeFeatureBaggingFraction(0.0), makeFeatureBaggingFraction(nan)}) {
    EXPECT_TRUE(sampler({}, rng).empty());
  }
}

TEST(FeatureBagging, FractionOutsideTheUnitIntervalFailsWhenCalled) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::uint32_t> features = iota(4);
  // NaN makes every ordered comparison false, so a test for c <= 0 or c > 1 would let it pass.
  for (double fraction : {0.0, -0.1, 1.5, nan}) {
    Rng rng(1);
    qvx::testing::expectError<std::invalid_argument>([&] { makeFeatureBaggingFraction(fraction)(features, rng); },
                                                     "feature bagging fraction must satisfy 0 < c <= 1",
                                                     "fraction " + std::to_string(fraction));
  }
}

TEST(FeatureBagging, SameSeedGivesTheSameDraws) {
  const FeatureSampler sampler = makeFeatureBaggingSqrt();
  const std::vector<std::uint32_t> features = iota(30);
  Rng a(99), b(99);
  // Both generators run on across the five calls, so later draws also depend on equal consumption
  // by the earlier ones.
  for (int node = 0; node < 5; ++node) EXPECT_EQ(sampler(features, a), sampler(features, b)) << "node " << node;
}

}  // namespace
}  // namespace qvx
