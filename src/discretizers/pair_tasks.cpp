// The absolute-error pair task: exact sides from weighted-median summaries, and the estimates of
// every cut's total absolute deviation that let the scan summarise only a few cuts exactly.
#include "discretizers/pair_tasks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace qvx::pair_growth {
namespace {

// An estimate and the exact value both lie within a few times n * epsilon * (weight x largest
// |target|) of the least total absolute deviation of a side: sums of n terms of at most that
// size, and a median picked after rounded cumulative weights, which costs at most the rounding
// of those weights times the targets' spread. Taken with a wide safety factor.
constexpr double kRoundingFactor = 64.0;
// summarizeWeightedMae takes the midpoint of two targets as the median when the weight before
// the upper one is within kHalfTieTolerance (1e-12) of half: its deviation then exceeds the
// least one by at most that tolerance times the targets' spread, per side. Again with room.
constexpr double kHalfTieAllowance = 16e-12;

}  // namespace

void AbsoluteErrorTask::buildNode(PairGrowthNode& node) {
  buildNodeStats(node);
  double unused = 0.0;
  node.impurity = listImpurity(node.samples, unused);
}

// The samples added in list order: the weight and the summaries' tie order are the list's.
double AbsoluteErrorTask::listImpurity(std::span<const std::uint32_t> samples, double& weight) {
  list_.reset();
  for (const std::uint32_t s : samples) list_.add(y_, s, weights_[s]);
  weight = list_.weight();
  return list_.impurity();
}

void AbsoluteErrorTask::gatherWeights(std::span<const std::uint32_t> samples) {
  listWeights_.resize(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) listWeights_[i] = weights_[samples[i]];
}

void AbsoluteErrorTask::beginScan(std::span<const std::uint32_t> sorted) {
  const std::size_t m = sorted.size();
  gatherWeights(sorted);
  sortedWeights_.swap(listWeights_);
  sortedValues_.resize(outputs_ * m);
  for (std::size_t o = 0; o < outputs_; ++o) {
    for (std::size_t i = 0; i < m; ++i) sortedValues_[o * m + i] = y_.at(o, sorted[i]);
  }
  count_ = m;
  targetOrderReady_ = false;
  estimateTotals();
}

SideSummary AbsoluteErrorTask::sidesAt(std::size_t leftSize) {
  const std::size_t m = count_;
  SideSummary sides;
  for (std::size_t i = 0; i < leftSize; ++i) sides.leftWeight += sortedWeights_[i];
  for (std::size_t i = leftSize; i < m; ++i) sides.rightWeight += sortedWeights_[i];
  if (!targetOrderReady_) sortTargets();
  for (std::size_t o = 0; o < outputs_; ++o) {
    for (int side = 0; side < 2; ++side) {
      sideValues_[side].clear();
      sideWeights_[side].clear();
    }
    const float* values = sortedValues_.data() + o * m;
    for (std::size_t r = 0; r < m; ++r) {
      const std::uint32_t position = targetOrder_[o * m + r];
      const int side = position < leftSize ? 0 : 1;
      sideValues_[side].push_back(values[position]);
      sideWeights_[side].push_back(sortedWeights_[position]);
    }
    sides.leftImpurity += summarizeSortedWeightedMae(sideValues_[0], sideWeights_[0]).deviation;
    sides.rightImpurity += summarizeSortedWeightedMae(sideValues_[1], sideWeights_[1]).deviation;
  }
  return sides;
}

// The order summarizeWeightedMae sorts a list in, computed once for the whole scan: it compares
// targets only (NaN last) and breaks ties by position in the list, and positions within a side
// keep the order they have in the scan.
void AbsoluteErrorTask::sortTargets() {
  const std::size_t m = count_;
  targetOrder_.resize(outputs_ * m);
  for (std::size_t o = 0; o < outputs_; ++o) {
    const float* values = sortedValues_.data() + o * m;
    const auto begin = targetOrder_.begin() + static_cast<std::ptrdiff_t>(o * m);
    std::iota(begin, begin + static_cast<std::ptrdiff_t>(m), std::uint32_t{0});
    const auto less = [values](std::uint32_t a, std::uint32_t b) {
      return values[a] < values[b] || (!std::isnan(values[a]) && std::isnan(values[b]));
    };
    std::sort(begin, begin + static_cast<std::ptrdiff_t>(m), [&](std::uint32_t a, std::uint32_t b) {
      if (less(a, b)) return true;
      if (less(b, a)) return false;
      return a < b;
    });
  }
  targetOrderReady_ = true;
}

// Per output, the least total absolute deviation of every prefix and suffix of the scan. Only
// rounding separates these from the exact sides (see the bound); when the estimator gives up the
// bound stays infinite and every cut is summarised exactly.
void AbsoluteErrorTask::estimateTotals() {
  const std::size_t m = count_;
  prefixTotals_.assign(m + 1, 0.0);
  suffixTotals_.assign(m + 1, 0.0);
  errorBound_ = std::numeric_limits<double>::infinity();
  totalScale_ = std::numeric_limits<double>::infinity();

  double weight = 0.0;
  for (const float w : sortedWeights_) {
    // A negative weight makes a summary all zeros, a weight that is not finite any bound void.
    if (!(w >= 0.0f) || !std::isfinite(w)) return;
    weight += w;
  }
  double spreadSum = 0.0;  // sum over outputs of the largest |target|
  for (const float v : sortedValues_) {
    if (!std::isfinite(v)) return;
  }
  for (std::size_t o = 0; o < outputs_; ++o) {
    double largest = 0.0;
    for (std::size_t i = 0; i < m; ++i) largest = std::max(largest, std::abs(static_cast<double>(sortedValues_[o * m + i])));
    spreadSum += largest;
  }
  const double scale = 2.0 * weight * spreadSum;
  if (!std::isfinite(scale)) return;

  for (std::size_t o = 0; o < outputs_; ++o) {
    if (!halfTotals_.accumulate(sortedValues_.data() + o * m, 1, sortedWeights_.data(), static_cast<std::uint32_t>(m),
                                prefixTotals_.data(), suffixTotals_.data())) {
      return;
    }
  }
  totalScale_ = scale;
  errorBound_ = 2.0 * (kRoundingFactor * static_cast<double>(m) * kEpsilon * weight * spreadSum +
                       kHalfTieAllowance * spreadSum);
}

}  // namespace qvx::pair_growth
