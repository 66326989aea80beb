// A node's per-bin statistics stored flat read back as the nested form they were built from, on
// seeded random shapes; bins that disagree in their shape are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "tree/flat_bin_stats.hpp"

namespace qvx {
namespace {

// Fills nested statistics, ordered by bin, then output, then value, with random numbers and checks
// that FlatBinStats keeps them as one array in that same order. The widths give the number of
// values in each output and are shared by all bins, which is the condition for the flat form. The
// remaining tests cover bins that break this condition and the release of the storage.
BinStats randomBinStats(std::mt19937& gen, std::size_t bins, const std::vector<std::uint32_t>& widths) {
  std::normal_distribution<double> value;
  BinStats perBin(bins, std::vector<OutputStats>(widths.size()));
  for (auto& outputs : perBin) {
    for (std::size_t o = 0; o < widths.size(); ++o) {
      for (std::uint32_t c = 0; c < widths[o]; ++c) outputs[o].push_back(value(gen));
    }
  }
  return perBin;
}

TEST(FlatBinStats, ReadsBackTheNestedForm) {
  std::mt19937 gen(5);
  // Includes no outputs at all and an output without values; the uneven widths would expose
  // mixed-up offsets.
  const std::vector<std::vector<std::uint32_t>> shapes = {{}, {1}, {3}, {2, 2}, {4, 1, 3}, {0, 2}};
  for (const auto& widths : shapes) {
    for (const std::size_t bins : {std::size_t{0}, std::size_t{1}, std::size_t{17}}) {
      const BinStats nested = randomBinStats(gen, bins, widths);
      const FlatBinStats flat(nested);
      ASSERT_EQ(flat.size(), bins);
      EXPECT_EQ(flat.nested(), nested);
      std::vector<double> values;
      for (const auto& outputs : nested) {
        for (const auto& output : outputs) values.insert(values.end(), output.begin(), output.end());
      }
      EXPECT_EQ(flat.values(), values);
      // Builds the same object from a plain pointer, a bin count and the widths. With 0 bins the
      // vector is empty and its pointer may be null.
      const FlatBinStats sliced(values.data(), bins, widths);
      EXPECT_EQ(sliced.nested(), nested);
    }
  }
}

TEST(FlatBinStats, RefusesBinsOfDifferentShapes) {
  // Here the bins differ in the width of their output; the next line has bins with different
  // numbers of outputs.
  EXPECT_THROW(FlatBinStats(BinStats{{{1.0, 2.0}}, {{1.0}}}), std::runtime_error);
  EXPECT_THROW(FlatBinStats(BinStats{{{1.0}}, {{1.0}, {2.0}}}), std::runtime_error);
}

TEST(FlatBinStats, ClearFreesTheValues) {
  FlatBinStats flat(BinStats(100, {{1.0, 2.0, 3.0}}));
  flat.clear();
  EXPECT_TRUE(flat.empty());
  // Checks the capacity because clearing a std::vector keeps its memory.
  EXPECT_EQ(flat.values().capacity(), 0u);
}

}  // namespace
}  // namespace qvx
