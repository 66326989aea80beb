// Weighted median and weighted mean absolute deviation of a list of (value, weight) pairs.
#pragma once

#include <span>

namespace qvx {

struct WeightedMaeSummary {
  double median = 0.0;
  double deviation = 0.0;  // mean absolute deviation around the median
  double totalWeight = 0.0;
};

// Values sorted ascending. A negative weight, an empty list or a length mismatch gives zeros.
WeightedMaeSummary summarizeSortedWeightedMae(std::span<const float> values, std::span<const float> weights);
// Values in any order.
WeightedMaeSummary summarizeWeightedMae(std::span<const float> values, std::span<const float> weights);

}  // namespace qvx
