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
#include "criteria/impurity.hpp"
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

using ImpurityFn = double (*)(const std::vector<OutputStats>&);

// Each task offers buildNode(node), listImpurity(samples, weight), beginScan(sorted) and
// sidesAt(leftSize), the latter called with increasing left sizes after one beginScan.

class ClassificationTask {
 public:
  static constexpr bool kEstimatesScores = false;
  ClassificationTask(const LabelMatrix& y, const std::vector<std::uint32_t>& nClassesPerOutput,
                     const std::vector<float>& weights, ImpurityFn impurity)
      : y_(y), nClasses_(nClassesPerOutput), weights_(weights), impurity_(impurity) {
    zeroStats_.resize(nClasses_.size());
    for (std::size_t o = 0; o < nClasses_.size(); ++o) zeroStats_[o].assign(nClasses_[o], 0.0);
    scratch_ = zeroStats_;
    left_ = zeroStats_;
    right_ = zeroStats_;
  }

  void buildNode(PairGrowthNode& node) const {
    node.stats = zeroStats_;
    node.weight = accumulate(node.samples, node.stats);
    node.impurity = impurity_(node.stats);
  }

  double listImpurity(std::span<const std::uint32_t> samples, double& weight) {
    resetTo(scratch_, zeroStats_);
    weight = accumulate(samples, scratch_);
    return impurity_(scratch_);
  }

  // Left starts empty and right holds every present sample; samples move across as L grows.
  void beginScan(std::span<const std::uint32_t> sorted) {
    sorted_ = sorted;
    moved_ = 0;
    resetTo(left_, zeroStats_);
    resetTo(right_, zeroStats_);
    leftWeight_ = 0.0;
    rightWeight_ = accumulate(sorted, right_);
  }

  SideSummary sidesAt(std::size_t leftSize) {
    const std::size_t outputs = nClasses_.size();
    for (; moved_ < leftSize; ++moved_) {
      const std::uint32_t s = sorted_[moved_];
      const double w = weights_[s];
      leftWeight_ += w;
      rightWeight_ -= w;
      for (std::size_t o = 0; o < outputs; ++o) {
        const std::uint32_t label = y_.at(o, s);
        left_[o][label] += w;
        right_[o][label] -= w;
      }
    }
    return {leftWeight_, impurity_(left_), rightWeight_, impurity_(right_)};
  }

 private:
  static void resetTo(std::vector<OutputStats>& stats, const std::vector<OutputStats>& zeros) {
    for (std::size_t o = 0; o < stats.size(); ++o) std::copy(zeros[o].begin(), zeros[o].end(), stats[o].begin());
  }

  double accumulate(std::span<const std::uint32_t> samples, std::vector<OutputStats>& stats) const {
    const std::size_t outputs = nClasses_.size();
    double weight = 0.0;
    for (const std::uint32_t s : samples) {
      const double w = weights_[s];
      weight += w;
      for (std::size_t o = 0; o < outputs; ++o) stats[o][y_.at(o, s)] += w;
    }
    return weight;
  }

  const LabelMatrix& y_;
  const std::vector<std::uint32_t>& nClasses_;
  const std::vector<float>& weights_;
  ImpurityFn impurity_;
  std::vector<OutputStats> zeroStats_, scratch_, left_, right_;
  std::span<const std::uint32_t> sorted_;
  std::size_t moved_ = 0;
  double leftWeight_ = 0.0;
  double rightWeight_ = 0.0;
};

// Regression node statistics are {sum w*y, sum w*y^2} per output under both criteria.
class RegressionTaskBase {
 protected:
  RegressionTaskBase(const FloatMatrix& y, const std::vector<float>& weights)
      : y_(y), weights_(weights), outputs_(y.n_rows) {}

  double accumulate(std::span<const std::uint32_t> samples, std::vector<OutputStats>& stats) const {
    stats.assign(outputs_, OutputStats(2, 0.0));
    double weight = 0.0;
    for (const std::uint32_t s : samples) {
      const double w = weights_[s];
      weight += w;
      for (std::size_t o = 0; o < outputs_; ++o) {
        const double v = y_.at(o, s);
        stats[o][0] += w * v;
        stats[o][1] += w * v * v;
      }
    }
    return weight;
  }

  const FloatMatrix& y_;
  const std::vector<float>& weights_;
  std::size_t outputs_;
};

// Squared error: the left side's sums grow in sorted order, exactly as a recomputation over the
// left list would add them; the right side's sums are suffix sums accumulated from the end.
class SquaredErrorTask : RegressionTaskBase {
 public:
  static constexpr bool kEstimatesScores = false;
  SquaredErrorTask(const FloatMatrix& y, const std::vector<float>& weights) : RegressionTaskBase(y, weights) {
    leftStats_.assign(outputs_, OutputStats(2, 0.0));
    rightStats_ = leftStats_;
  }

  void buildNode(PairGrowthNode& node) const {
    node.weight = accumulate(node.samples, node.stats);
    node.impurity = node.samples.empty() ? 0.0 : squaredErrorImpurity(node.stats, node.weight);
  }

  double listImpurity(std::span<const std::uint32_t> samples, double& weight) {
    weight = accumulate(samples, scratch_);
    return samples.empty() ? 0.0 : squaredErrorImpurity(scratch_, weight);
  }

  void beginScan(std::span<const std::uint32_t> sorted) {
    sorted_ = sorted;
    moved_ = 0;
    leftWeight_ = 0.0;
    leftSums_.assign(2 * outputs_, 0.0);
    const std::size_t m = sorted.size();
    suffixWeight_.assign(m + 1, 0.0);
    suffixSums_.assign((m + 1) * 2 * outputs_, 0.0);
    for (std::size_t i = m; i-- > 0;) {
      const std::uint32_t s = sorted[i];
      const double w = weights_[s];
      suffixWeight_[i] = suffixWeight_[i + 1] + w;
      const double* next = &suffixSums_[(i + 1) * 2 * outputs_];
      double* here = &suffixSums_[i * 2 * outputs_];
      for (std::size_t o = 0; o < outputs_; ++o) {
        const double v = y_.at(o, s);
        here[2 * o] = next[2 * o] + w * v;
        here[2 * o + 1] = next[2 * o + 1] + w * v * v;
      }
    }
  }

  SideSummary sidesAt(std::size_t leftSize) {
    for (; moved_ < leftSize; ++moved_) {
      const std::uint32_t s = sorted_[moved_];
      const double w = weights_[s];
      leftWeight_ += w;
      for (std::size_t o = 0; o < outputs_; ++o) {
        const double v = y_.at(o, s);
        leftSums_[2 * o] += w * v;
        leftSums_[2 * o + 1] += w * v * v;
      }
    }
    const double* right = &suffixSums_[leftSize * 2 * outputs_];
    for (std::size_t o = 0; o < outputs_; ++o) {
      leftStats_[o][0] = leftSums_[2 * o];
      leftStats_[o][1] = leftSums_[2 * o + 1];
      rightStats_[o][0] = right[2 * o];
      rightStats_[o][1] = right[2 * o + 1];
    }
    const double rightWeight = suffixWeight_[leftSize];
    return {leftWeight_, squaredErrorImpurity(leftStats_, leftWeight_), rightWeight,
            squaredErrorImpurity(rightStats_, rightWeight)};
  }

 private:
  std::vector<OutputStats> scratch_, leftStats_, rightStats_;
  std::span<const std::uint32_t> sorted_;
  std::size_t moved_ = 0;
  double leftWeight_ = 0.0;
  std::vector<double> leftSums_, suffixWeight_, suffixSums_;
};

// Absolute error: the exact sides of a cut are summarised afresh from their (target, weight)
// lists, a pass over the node; so the scan ranks the cuts by estimates (kEstimatesScores) and
// asks for the exact sides of the few cuts the estimates cannot rank.
class AbsoluteErrorTask : RegressionTaskBase {
 public:
  static constexpr bool kEstimatesScores = true;
  AbsoluteErrorTask(const FloatMatrix& y, const std::vector<float>& weights) : RegressionTaskBase(y, weights) {}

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

  std::vector<float> listValues_, listWeights_, sortedValues_, sortedWeights_;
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
  // Scratch of the estimates.
  std::vector<std::pair<float, std::uint32_t>> byTarget_;
  std::vector<std::uint32_t> rankOf_;
  std::vector<double> fenwickWeight_, fenwickWeighted_;
};

}  // namespace qvx::pair_growth
