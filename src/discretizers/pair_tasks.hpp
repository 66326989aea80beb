// The tasks of pair-tree growth, one per criterion family: a node's statistics, the impurity of
// a sample list, and the threshold scan over a node's present samples sorted by value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/types.hpp"
#include "criteria/statistics.hpp"
#include "criteria/weighted_mae_estimates.hpp"
#include "criteria/weighted_mae_summary.hpp"
#include "discretizers/pair_tree_builder.hpp"

namespace qvx::pair_growth {

// Sample count, weight and impurity of both sides of one threshold.
struct SideSummary {
  double leftWeight = 0.0;
  double leftImpurity = 0.0;
  double rightWeight = 0.0;
  double rightImpurity = 0.0;
};

// Each task offers buildNode(node), listImpurity(samples, weight), beginScan(sorted),
// sidesAt(leftSize), the latter called with increasing left sizes after one beginScan, and
// sampleWeight(s). The sums
// are the criterion statistics types' (criteria/statistics.hpp), added in the orders noted.

// Gini or entropy of class weights, chosen once per training.
using ClassImpurity = double (ClassWeights::*)() const;

class ClassificationTask {
 public:
  static constexpr bool kEstimatesScores = false;
  ClassificationTask(const LabelMatrix& y, const std::vector<std::uint32_t>& nClassesPerOutput,
                     const std::vector<float>& weights, ClassImpurity impurity)
      : y_(y),
        weights_(weights),
        impurity_(impurity),
        scratch_(nClassesPerOutput),
        left_(nClassesPerOutput),
        right_(nClassesPerOutput) {}

  void buildNode(PairGrowthNode& node) {
    node.impurity = listImpurity(node.samples, node.weight);
    scratch_.toOutputStats(node.stats);
  }

  // Weights added in list order.
  double listImpurity(std::span<const std::uint32_t> samples, double& weight) {
    accumulate(samples, scratch_);
    weight = scratch_.weight();
    return (scratch_.*impurity_)();
  }

  // Left starts empty and right holds every present sample (added in sorted order); samples
  // move across as L grows.
  void beginScan(std::span<const std::uint32_t> sorted) {
    sorted_ = sorted;
    moved_ = 0;
    left_.reset();
    accumulate(sorted, right_);
  }

  SideSummary sidesAt(std::size_t leftSize) {
    for (; moved_ < leftSize; ++moved_) {
      const std::uint32_t s = sorted_[moved_];
      moveSample(right_, left_, y_, s, weights_[s]);
    }
    return {left_.weight(), (left_.*impurity_)(), right_.weight(), (right_.*impurity_)()};
  }
  float sampleWeight(std::uint32_t s) const { return weights_[s]; }

 private:
  void accumulate(std::span<const std::uint32_t> samples, ClassWeights& stats) const {
    stats.reset();
    for (const std::uint32_t s : samples) stats.add(y_, s, weights_[s]);
  }

  const LabelMatrix& y_;
  const std::vector<float>& weights_;
  ClassImpurity impurity_;
  ClassWeights scratch_, left_, right_;
  std::span<const std::uint32_t> sorted_;
  std::size_t moved_ = 0;
};

// Regression node statistics are {sum w*y, sum w*y^2} per output under both criteria, added in
// node order.
class RegressionTaskBase {
 public:
  float sampleWeight(std::uint32_t s) const { return weights_[s]; }

 protected:
  RegressionTaskBase(const FloatMatrix& y, const std::vector<float>& weights)
      : y_(y), weights_(weights), outputs_(y.n_rows), sums_(static_cast<std::uint32_t>(y.n_rows)) {}

  // The node's sums as its statistics, and its weight.
  void buildNodeStats(PairGrowthNode& node) {
    accumulate(node.samples, sums_);
    sums_.toOutputStats(node.stats);
    node.weight = sums_.weight();
  }

  void accumulate(std::span<const std::uint32_t> samples, SquaredErrorSums& sums) const {
    sums.reset();
    for (const std::uint32_t s : samples) sums.add(y_, s, weights_[s]);
  }

  const FloatMatrix& y_;
  const std::vector<float>& weights_;
  std::size_t outputs_;
  SquaredErrorSums sums_;
};

// Squared error: the left side's sums grow in sorted order, exactly as a recomputation over the
// left list would add them; the right side's sums are suffix sums accumulated from the end.
class SquaredErrorTask : RegressionTaskBase {
 public:
  static constexpr bool kEstimatesScores = false;
  using RegressionTaskBase::sampleWeight;
  SquaredErrorTask(const FloatMatrix& y, const std::vector<float>& weights)
      : RegressionTaskBase(y, weights), left_(static_cast<std::uint32_t>(y.n_rows)), right_(left_) {}

  void buildNode(PairGrowthNode& node) {
    buildNodeStats(node);
    node.impurity = node.samples.empty() ? 0.0 : sums_.impurity(node.weight);
  }

  double listImpurity(std::span<const std::uint32_t> samples, double& weight) {
    accumulate(samples, sums_);
    weight = sums_.weight();
    return samples.empty() ? 0.0 : sums_.impurity(weight);
  }

  void beginScan(std::span<const std::uint32_t> sorted) {
    sorted_ = sorted;
    moved_ = 0;
    left_.reset();
    const std::size_t m = sorted.size();
    const std::size_t width = 2 * outputs_;
    suffixWeight_.assign(m + 1, 0.0);
    suffixSums_.assign((m + 1) * width, 0.0);
    right_.reset();
    for (std::size_t i = m; i-- > 0;) {
      const std::uint32_t s = sorted[i];
      right_.add(y_, s, weights_[s]);
      suffixWeight_[i] = right_.weight();
      std::copy(right_.data().begin(), right_.data().end(), suffixSums_.begin() + static_cast<std::ptrdiff_t>(i * width));
    }
  }

  SideSummary sidesAt(std::size_t leftSize) {
    for (; moved_ < leftSize; ++moved_) {
      const std::uint32_t s = sorted_[moved_];
      left_.add(y_, s, weights_[s]);
    }
    const std::size_t width = 2 * outputs_;
    const double rightWeight = suffixWeight_[leftSize];
    right_.assign(std::span<const double>(&suffixSums_[leftSize * width], width), rightWeight);
    return {left_.weight(), left_.impurity(), rightWeight, right_.impurity()};
  }

 private:
  SquaredErrorSums left_, right_;
  std::span<const std::uint32_t> sorted_;
  std::size_t moved_ = 0;
  std::vector<double> suffixWeight_, suffixSums_;  // of the samples from position i on, per i
};

// Absolute error: the exact sides of a cut are summarised afresh from their (target, weight)
// lists, a pass over the node; so the scan ranks the cuts by estimates (kEstimatesScores) and
// asks for the exact sides of the few cuts the estimates cannot rank.
class AbsoluteErrorTask : RegressionTaskBase {
 public:
  static constexpr bool kEstimatesScores = true;
  using RegressionTaskBase::sampleWeight;
  AbsoluteErrorTask(const FloatMatrix& y, const std::vector<float>& weights)
      : RegressionTaskBase(y, weights), list_(static_cast<std::uint32_t>(y.n_rows)) {}

  void buildNode(PairGrowthNode& node);
  double listImpurity(std::span<const std::uint32_t> samples, double& weight);

  // Lays out targets and weights in sorted order (each side is a contiguous range of them) and
  // estimates the total absolute deviation of every prefix and suffix.
  void beginScan(std::span<const std::uint32_t> sorted);
  // Exactly the sides a recomputation from the two lists gives: weights summed in list order,
  // deviations by summarizeWeightedMae.
  SideSummary sidesAt(std::size_t leftSize);

  // Estimated leftWeight * leftImpurity + rightWeight * rightImpurity of the cut.
  double estimatedTotal(std::size_t leftSize) const { return prefixTotals_[leftSize] + suffixTotals_[leftSize]; }
  // A bound on the distance between that estimate and the exact sides' value, the same for
  // every cut of the scan; infinite when targets or weights are not finite or not usable.
  double estimateErrorBound() const { return errorBound_; }
  // A bound on the magnitude of both the estimate and the exact value.
  double totalScale() const { return totalScale_; }

 private:
  void gatherWeights(std::span<const std::uint32_t> samples);
  void estimateTotals();
  void sortTargets();

  WeightedMedianSamples list_;
  std::vector<float> listWeights_, sortedValues_, sortedWeights_;
  std::size_t count_ = 0;
  double errorBound_ = 0.0;
  double totalScale_ = 0.0;
  // Estimated totals of all outputs: prefixTotals_[k] of the first k samples, suffixTotals_[k]
  // of those from k on.
  std::vector<double> prefixTotals_, suffixTotals_;
  // Per output, the positions in target order as summarizeWeightedMae sorts them (NaN last,
  // equal targets by position); filtering it to one side gives that side's sorted list.
  std::vector<std::uint32_t> targetOrder_;
  bool targetOrderReady_ = false;
  std::vector<float> sideValues_[2], sideWeights_[2];
  WeightedMaeHalfTotals halfTotals_;
};

}  // namespace qvx::pair_growth
