// Weighted median (first value whose cumulative weight exceeds half; the midpoint with the
// previous value when the weight before it is within 1e-12 of half) and deviation around it.
#include "criteria/weighted_mae_summary.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "common/constants.hpp"

namespace qvx {

WeightedMaeSummary summarizeSortedWeightedMae(std::span<const float> y, std::span<const float> w) {
  const std::size_t n = y.size();
  if (n == 0 || w.size() != n) return {};
  double total = 0.0;
  double weightedSum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (w[i] < 0.0f) return {};
    total += w[i];
  }
  if (total <= 0.0) return {0.0, 0.0, total};
  for (std::size_t i = 0; i < n; ++i) weightedSum += static_cast<double>(w[i]) * static_cast<double>(y[i]);

  const double half = total / 2.0;
  double before = 0.0;     // weight before k
  double sumBefore = 0.0;  // weighted sum before k
  std::size_t k = 0;
  bool found = false;
  for (; k < n; ++k) {
    if (before + w[k] > half) {
      found = true;
      break;
    }
    before += w[k];
    sumBefore += static_cast<double>(w[k]) * static_cast<double>(y[k]);
  }
  if (!found) {  // only through rounding
    k = n - 1;
    before = total - w[k];
    sumBefore = weightedSum - static_cast<double>(y[k]) * static_cast<double>(w[k]);
  }
  double median = y[k];
  if (k >= 1 && std::abs(before - half) <= kHalfTieTolerance) {
    median = (static_cast<double>(y[k - 1]) + static_cast<double>(y[k])) / 2.0;
  }
  const double deviation =
      (weightedSum - sumBefore - (total - before) * median + (median * before - sumBefore)) / total;
  return {median, deviation, total};
}

WeightedMaeSummary summarizeWeightedMae(std::span<const float> y, std::span<const float> w) {
  if (y.empty() || y.size() != w.size()) return {};
  std::vector<std::size_t> order(y.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // NaN targets sort last: a comparator that is not a strict weak order would be undefined behaviour.
  // Equal values keep their input order: with zero weights among them, the neighbour taken for a
  // midpoint median depends on that order, so it must not be left to the sort implementation.
  const auto less = [&](std::size_t a, std::size_t b) {
    return y[a] < y[b] || (!std::isnan(y[a]) && std::isnan(y[b]));
  };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (less(a, b)) return true;
    if (less(b, a)) return false;
    return a < b;
  });
  std::vector<float> ys(y.size()), ws(y.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    ys[i] = y[order[i]];
    ws[i] = w[order[i]];
  }
  return summarizeSortedWeightedMae(ys, ws);
}

}  // namespace qvx
