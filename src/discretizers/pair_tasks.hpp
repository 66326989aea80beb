// The tasks of pair-tree growth, one per criterion family: a node's statistics, the impurity of
// a sample list, and the threshold scan over a node's present samples sorted by value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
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
  static constexpr bool kSidesVisitEverySample = false;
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
  static constexpr bool kSidesVisitEverySample = false;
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

// Absolute error: every side is summarised afresh from its (target, weight) list.
class AbsoluteErrorTask : RegressionTaskBase {
 public:
  // sidesAt summarises both sides afresh: a scan is quadratic in the node's size.
  static constexpr bool kSidesVisitEverySample = true;
  AbsoluteErrorTask(const FloatMatrix& y, const std::vector<float>& weights) : RegressionTaskBase(y, weights) {}

  void buildNode(PairGrowthNode& node) {
    node.weight = accumulate(node.samples, node.stats);
    double unused = 0.0;
    node.impurity = listImpurity(node.samples, unused);
  }

  double listImpurity(std::span<const std::uint32_t> samples, double& weight) {
    gatherWeights(samples);
    weight = 0.0;
    for (const float w : listWeights_) weight += w;
    if (samples.empty()) return 0.0;
    double total = 0.0;
    for (std::size_t o = 0; o < outputs_; ++o) {
      listValues_.resize(samples.size());
      for (std::size_t i = 0; i < samples.size(); ++i) listValues_[i] = y_.at(o, samples[i]);
      total += summarizeWeightedMae(listValues_, listWeights_).deviation;
    }
    return total;
  }

  // Targets and weights laid out once in sorted order; each side is a contiguous range of them.
  void beginScan(std::span<const std::uint32_t> sorted) {
    const std::size_t m = sorted.size();
    gatherWeights(sorted);
    sortedWeights_.swap(listWeights_);
    sortedValues_.resize(outputs_ * m);
    for (std::size_t o = 0; o < outputs_; ++o) {
      for (std::size_t i = 0; i < m; ++i) sortedValues_[o * m + i] = y_.at(o, sorted[i]);
    }
    count_ = m;
  }

  SideSummary sidesAt(std::size_t leftSize) {
    SideSummary sides;
    for (std::size_t i = 0; i < leftSize; ++i) sides.leftWeight += sortedWeights_[i];
    for (std::size_t i = leftSize; i < count_; ++i) sides.rightWeight += sortedWeights_[i];
    const std::span<const float> weights(sortedWeights_);
    for (std::size_t o = 0; o < outputs_; ++o) {
      const std::span<const float> values(&sortedValues_[o * count_], count_);
      sides.leftImpurity += summarizeWeightedMae(values.first(leftSize), weights.first(leftSize)).deviation;
      sides.rightImpurity += summarizeWeightedMae(values.subspan(leftSize), weights.subspan(leftSize)).deviation;
    }
    return sides;
  }

 private:
  void gatherWeights(std::span<const std::uint32_t> samples) {
    listWeights_.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) listWeights_[i] = weights_[samples[i]];
  }

  std::vector<float> listValues_, listWeights_, sortedValues_, sortedWeights_;
  std::size_t count_ = 0;
};

}  // namespace qvx::pair_growth
