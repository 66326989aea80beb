// The key-index sorter against a comparison sort of (value, index) on seeded inputs: heavy ties,
// both zeros, negatives, subnormals and extremes, on both sides of the radix threshold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "common/radix_sort.hpp"

namespace qvx {
namespace {

std::vector<std::uint32_t> bruteForceOrder(const std::vector<float>& values) {
  std::vector<std::pair<float, std::uint32_t>> pairs;
  for (std::uint32_t i = 0; i < values.size(); ++i) pairs.emplace_back(values[i], i);
  // Float comparison: -0 == +0, so zeros tie and fall back to the index.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return a.first < b.first || (!(b.first < a.first) && a.second < b.second);
  });
  std::vector<std::uint32_t> order;
  for (const auto& pair : pairs) order.push_back(pair.second);
  return order;
}

TEST(KeyIndexSorter, MatchesAComparisonSortOfValueThenIndex) {
  std::mt19937 generator(11);
  const std::vector<float> specials = {0.0f,
                                       -0.0f,
                                       std::numeric_limits<float>::denorm_min(),
                                       -std::numeric_limits<float>::denorm_min(),
                                       std::numeric_limits<float>::max(),
                                       std::numeric_limits<float>::lowest(),
                                       1.0f,
                                       -1.0f};
  KeyIndexSorter sorter;  // reused across calls, as a discretizer does
  for (const std::size_t n : {0u, 1u, 2u, 100u, 511u, 512u, 513u, 5000u}) {
    for (const std::uint32_t levels : {1u, 3u, 50u, 1000000u}) {
      std::vector<float> values(n);
      std::normal_distribution<float> normal(0.0f, 1e3f);
      for (float& v : values) {
        const std::uint32_t draw = generator() % 8;
        if (draw == 0) {
          v = specials[generator() % specials.size()];
        } else {
          v = static_cast<float>(static_cast<std::int64_t>(generator() % levels) - levels / 2) * 0.37f;
          if (levels == 1000000u) v = normal(generator);
        }
      }
      std::vector<std::uint64_t> entries;
      for (std::uint32_t i = 0; i < n; ++i) entries.push_back(KeyIndexSorter::pack(values[i], i));
      sorter.sortIndexOrdered(entries);
      std::vector<std::uint32_t> order;
      for (const std::uint64_t entry : entries) order.push_back(KeyIndexSorter::indexOf(entry));
      EXPECT_EQ(order, bruteForceOrder(values)) << "n=" << n << " levels=" << levels;
    }
  }
}

}  // namespace
}  // namespace qvx
