// The multiply-and-reject draw and the front-to-back shuffle.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "common/random.hpp"

namespace qvx {
namespace {

// Checks the random helpers against hand-written replays: a second generator with the same seed
// supplies the raw draws, so a different formula or number of draws shows up as a mismatch.
TEST(UniformBelow, MatchesTheHighWordOfTheProductWhenNoRejectionHappens) {
  Rng reference(7), rng(7);
  for (std::uint64_t bound : {1ull, 2ull, 3ull, 10ull, 1000003ull}) {
    const std::uint64_t x = reference();
    const auto product = static_cast<unsigned __int128>(x) * bound;
    // A low word of at least `bound` rules out rejection, so one draw yields one result.
    ASSERT_GE(static_cast<std::uint64_t>(product), bound);  // this seed never rejects here
    EXPECT_EQ(uniformBelow(rng, bound), static_cast<std::uint64_t>(product >> 64)) << "bound " << bound;
  }
}

TEST(UniformBelow, StaysBelowTheBoundAndCoversIt) {
  Rng rng(42);
  std::vector<int> seen(5, 0);
  for (int i = 0; i < 1000; ++i) {
    const auto v = uniformBelow(rng, 5);
    ASSERT_LT(v, 5u);
    ++seen[v];
  }
  // The mean is 200 per value.
  for (int count : seen) EXPECT_GT(count, 100);
}

TEST(ShuffleFromFront, IsAPermutationAndUsesOneDrawPerPosition) {
  Rng rng(1), replay(1);
  std::vector<std::uint32_t> values(10);
  std::iota(values.begin(), values.end(), 0u);
  shuffleFromFront(std::span<std::uint32_t>(values), rng);
  std::vector<std::uint32_t> expected(10);
  std::iota(expected.begin(), expected.end(), 0u);
  // Step i picks from 0 to i, so ten values take nine draws.
  for (std::size_t i = 1; i < expected.size(); ++i) std::swap(expected[i], expected[uniformBelow(replay, i + 1)]);
  EXPECT_EQ(values, expected);
  // Equal next outputs prove equal consumption.
  EXPECT_EQ(rng(), replay());
}

}  // namespace
}  // namespace qvx
