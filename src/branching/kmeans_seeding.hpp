// The smart seeding of the branch search: one normalised row of statistics per bin, grouped
// into k partitions by weighted k-means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/fit_control.hpp"
#include "common/random.hpp"
#include "common/types.hpp"

namespace qvx {

// One normalised row per bin (its statistics concatenated over outputs, zero-padded to the
// longest row) with its k-means weight.
struct SmartInitRows {
  std::size_t numBins = 0;
  std::size_t width = 0;
  std::vector<double> values;   // numBins x width, row-major
  std::vector<double> weights;  // per bin, at least 1

  std::span<const double> row(std::size_t b) const { return {values.data() + b * width, width}; }
};

// The rows of `leafStats`, each normalised to sum 1 (uniform when its sum is not positive), weighted
// by the bin's weight, else its sample count, raised to at least 1.
SmartInitRows buildSmartInitRows(const BinStats& leafStats, const std::vector<double>& leafWeights,
                                 const std::vector<std::uint32_t>& leafSampleCounts);

// Weighted k-means over the bins' rows; `clusters` receives the partition of every bin. Draws
// from `rng` only to re-seed an empty centroid (one draw each, in centroid order).
void seedWeightedKMeans(const SmartInitRows& rows, std::uint32_t k, Rng& rng, std::vector<std::uint32_t>& clusters,
                        StopPoller& stop);

}  // namespace qvx
