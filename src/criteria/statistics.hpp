// The statistics of each criterion family as accumulators: reset / add / remove (or move a sample
// between two) / impurity, in one flat array each, with no allocation after construction.
#pragma once

#include <algorithm>
#include <cassert>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/types.hpp"
#include "criteria/wavelet_tree_mae.hpp"
#include "criteria/weighted_mae_summary.hpp"
#include "criteria/weighted_mae_tree.hpp"

namespace qvx {

// The shape shared by the accumulating types (class weights, squared-error sums).
template <typename S>
concept CriterionStatistics = requires(S s, const S cs, const S other) {
  s.reset();
  s.merge(other);
  s.subtract(other);
  { cs.weight() } -> std::convertible_to<double>;
  { cs.numOutputs() } -> std::convertible_to<std::uint32_t>;
  { cs.data() } -> std::convertible_to<std::span<const double>>;
};

namespace statistics_detail {
// Element-wise sum (Add) or difference of two accumulators of one layout, their weights alike.
template <bool Add>
void combine(std::vector<double>& into, double& weight, const std::vector<double>& from, double fromWeight) {
  assert(from.size() == into.size());
  for (std::size_t i = 0; i < into.size(); ++i) {
    if constexpr (Add) {
      into[i] += from[i];
    } else {
      into[i] -= from[i];
    }
  }
  if constexpr (Add) {
    weight += fromWeight;
  } else {
    weight -= fromWeight;
  }
}
}  // namespace statistics_detail

// ---- Class weights -------------------------------------------------------------------------

// Per output, per class: summed sample weights. Output o holds numClasses(o) doubles from
// offset(o); all outputs lie in one array. weight() is the summed weight of what was added,
// kept in the order of the adds (it is not the sum of one output's classes).
class ClassWeights {
 public:
  ClassWeights() = default;
  explicit ClassWeights(std::span<const std::uint32_t> numClassesPerOutput) {
    offsets_.reserve(numClassesPerOutput.size() + 1);
    offsets_.push_back(0);
    for (std::uint32_t k : numClassesPerOutput) offsets_.push_back(offsets_.back() + k);
    counts_.assign(offsets_.back(), 0.0);
  }

  std::uint32_t numOutputs() const { return offsets_.empty() ? 0 : static_cast<std::uint32_t>(offsets_.size() - 1); }
  std::uint32_t numClasses(std::uint32_t o) const { return offsets_[o + 1] - offsets_[o]; }
  std::uint32_t offset(std::uint32_t o) const { return offsets_[o]; }
  std::span<const double> counts(std::uint32_t o) const { return {counts_.data() + offsets_[o], numClasses(o)}; }
  std::span<double> counts(std::uint32_t o) { return {counts_.data() + offsets_[o], numClasses(o)}; }
  // All outputs' class weights, output-major.
  std::span<const double> data() const { return counts_; }
  std::span<double> data() { return counts_; }
  double weight() const { return weight_; }

  void reset() {
    std::fill(counts_.begin(), counts_.end(), 0.0);
    weight_ = 0.0;
  }
  void add(const LabelMatrix& y, std::uint32_t sample, double w) {
    weight_ += w;
    addToValues(counts_.data(), y, sample, w);
  }
  // What add does to data(), done to `values` laid out as data() is (weight excluded): per-bin
  // sums kept outside an accumulator come out bit for bit as an accumulator's.
  void addToValues(double* values, const LabelMatrix& y, std::uint32_t sample, double w) const {
    for (std::uint32_t o = 0; o < numOutputs(); ++o) {
      assert(y.at(o, sample) < numClasses(o));
      values[offsets_[o] + y.at(o, sample)] += w;
    }
  }
  void remove(const LabelMatrix& y, std::uint32_t sample, double w) {
    weight_ -= w;
    for (std::uint32_t o = 0; o < numOutputs(); ++o) counts_[offsets_[o] + y.at(o, sample)] -= w;
  }
  // The sample leaves `from` and joins `to` (same layout), output by output.
  friend void moveSample(ClassWeights& from, ClassWeights& to, const LabelMatrix& y, std::uint32_t sample, double w) {
    assert(from.counts_.size() == to.counts_.size());
    from.weight_ -= w;
    to.weight_ += w;
    for (std::uint32_t o = 0; o < from.numOutputs(); ++o) {
      const std::uint32_t slot = from.offsets_[o] + y.at(o, sample);
      from.counts_[slot] -= w;
      to.counts_[slot] += w;
    }
  }
  // Element-wise sum or difference of two accumulators of the same layout.
  void merge(const ClassWeights& other) { statistics_detail::combine<true>(counts_, weight_, other.counts_, other.weight_); }
  void subtract(const ClassWeights& other) {
    statistics_detail::combine<false>(counts_, weight_, other.counts_, other.weight_);
  }
  // Adds per-output class sequences (a bin's statistics): output by output, class by class, as
  // far as both hold entries.
  void addOutputStats(const std::vector<OutputStats>& stats, double weight) {
    const std::size_t outputs = std::min<std::size_t>(numOutputs(), stats.size());
    for (std::size_t o = 0; o < outputs; ++o) {
      const std::size_t classes = std::min<std::size_t>(numClasses(static_cast<std::uint32_t>(o)), stats[o].size());
      double* target = counts_.data() + offsets_[o];
      for (std::size_t c = 0; c < classes; ++c) target[c] += stats[o][c];
    }
    weight_ += weight;
  }
  // Overwrites the counts (and the weight) with a copy of `values` laid out as data().
  void assign(std::span<const double> values, double weight) {
    assert(values.size() == counts_.size());
    std::copy(values.begin(), values.end(), counts_.begin());
    weight_ = weight;
  }
  // Rounding of a difference can leave a class slightly below zero.
  void clampNonNegative() {
    for (double& c : counts_) c = std::max(c, 0.0);
  }
  // Per-output sequences, as the discretizers' per-bin statistics hold them.
  void toOutputStats(std::vector<OutputStats>& out) const {
    out.resize(numOutputs());
    for (std::uint32_t o = 0; o < numOutputs(); ++o) out[o].assign(counts(o).begin(), counts(o).end());
  }
  std::vector<OutputStats> toOutputStats() const {
    std::vector<OutputStats> out;
    toOutputStats(out);
    return out;
  }

  // The class of largest weight; the lowest class among equal maxima.
  std::uint32_t argmax(std::uint32_t o) const {
    const std::span<const double> c = counts(o);
    std::uint32_t best = 0;
    for (std::uint32_t k = 1; k < c.size(); ++k) {
      if (c[k] > c[best]) best = k;
    }
    return best;
  }

  // Gini impurity summed over outputs; an output whose classes sum to <= 0 contributes nothing.
  double gini() const {
    double total = 0.0;
    for (std::uint32_t o = 0; o < numOutputs(); ++o) {
      const std::span<const double> c = counts(o);
      if (c.empty()) continue;
      double sum = 0.0;
      for (double v : c) sum += v;
      if (!(sum > 0.0)) continue;
      double squares = 0.0;
      for (double v : c) {
        const double p = v / sum;
        squares += p * p;
      }
      total += 1.0 - squares;
    }
    return total;
  }
  // Base-2 entropy summed over outputs, with the same skipping rule.
  double entropy() const {
    double total = 0.0;
    for (std::uint32_t o = 0; o < numOutputs(); ++o) {
      const std::span<const double> c = counts(o);
      if (c.empty()) continue;
      double sum = 0.0;
      for (double v : c) sum += v;
      if (!(sum > 0.0)) continue;
      for (double v : c) {
        if (v > 0.0) {
          const double p = v / sum;
          total -= p * std::log2(p);
        }
      }
    }
    return total;
  }
  double impurity(Criterion criterion) const { return criterion == Criterion::Gini ? gini() : entropy(); }
  // A cheap value at most gini() and at most entropy() * ln 2 (Shannon entropy is at least the
  // collision entropy -log2(sum p^2) >= (1 - sum p^2) / ln 2), up to rounding: one division per
  // output instead of one per class (and no logarithm). Lets a scan skip cuts that cannot win.
  double giniEstimate() const {
    double total = 0.0;
    for (std::uint32_t o = 0; o < numOutputs(); ++o) {
      const std::span<const double> c = counts(o);
      double sum = 0.0, squares = 0.0;
      for (double v : c) {
        sum += v;
        squares += v * v;
      }
      if (!(sum > 0.0)) continue;
      total += 1.0 - squares / (sum * sum);
    }
    return total;
  }

 private:
  std::vector<double> counts_;          // output-major class weights
  std::vector<std::uint32_t> offsets_;  // numOutputs + 1 entries; output o spans [offsets_[o], offsets_[o + 1])
  double weight_ = 0.0;
};

void moveSample(ClassWeights& from, ClassWeights& to, const LabelMatrix& y, std::uint32_t sample, double w);

// ---- Two-moment sums ----------------------------------------------------------------------

// A second moment for TwoMomentSums: weighted(w, t) is what one sample of target t and weight w
// adds to the second sum; one expression, so add, remove and moveSample round it alike.
template <typename M>
concept SecondMoment = requires(double w, double t) {
  { M::weighted(w, t) } -> std::same_as<double>;
};

// Per output {sum w*y, sum of Moment::weighted(w, y)}, interleaved: output o at 2o and 2o + 1, and
// the summed weight. Targets and weights are widened to double before multiplying. The criteria
// of this shape (squared error, Poisson) derive from it and add only their impurity.
template <SecondMoment Moment>
class TwoMomentSums {
 public:
  TwoMomentSums() = default;
  explicit TwoMomentSums(std::uint32_t numOutputs) : sums_(2 * static_cast<std::size_t>(numOutputs), 0.0) {}

  std::uint32_t numOutputs() const { return static_cast<std::uint32_t>(sums_.size() / 2); }
  std::span<const double> data() const { return sums_; }
  std::span<double> data() { return sums_; }
  double weight() const { return weight_; }

  void reset() {
    std::fill(sums_.begin(), sums_.end(), 0.0);
    weight_ = 0.0;
  }
  void add(const FloatMatrix& y, std::uint32_t sample, double w) {
    weight_ += w;
    addToValues(sums_.data(), y, sample, w);
  }
  // What add does to data(), done to `values` laid out as data() is (weight excluded).
  void addToValues(double* values, const FloatMatrix& y, std::uint32_t sample, double w) const {
    for (std::uint32_t o = 0; o < numOutputs(); ++o) {
      const double t = y.at(o, sample);
      values[2 * o] += w * t;
      values[2 * o + 1] += Moment::weighted(w, t);
    }
  }
  void remove(const FloatMatrix& y, std::uint32_t sample, double w) {
    weight_ -= w;
    for (std::uint32_t o = 0; o < numOutputs(); ++o) {
      const double t = y.at(o, sample);
      sums_[2 * o] -= w * t;
      sums_[2 * o + 1] -= Moment::weighted(w, t);
    }
  }
  template <SecondMoment M>
  friend inline void moveSample(TwoMomentSums<M>& from, TwoMomentSums<M>& to, const FloatMatrix& y,
                                std::uint32_t sample, double w);
  void merge(const TwoMomentSums& other) {
    statistics_detail::combine<true>(sums_, weight_, other.sums_, other.weight_);
  }
  void subtract(const TwoMomentSums& other) {
    statistics_detail::combine<false>(sums_, weight_, other.sums_, other.weight_);
  }
  // Adds per-output {first, second} sum sequences (a bin's statistics); outputs with fewer than
  // two entries are skipped.
  void addOutputStats(const std::vector<OutputStats>& stats, double weight) {
    const std::size_t outputs = std::min<std::size_t>(numOutputs(), stats.size());
    for (std::size_t o = 0; o < outputs; ++o) {
      if (stats[o].size() < 2) continue;
      sums_[2 * o] += stats[o][0];
      sums_[2 * o + 1] += stats[o][1];
    }
    weight_ += weight;
  }
  void assign(std::span<const double> values, double weight) {
    assert(values.size() == sums_.size());
    std::copy(values.begin(), values.end(), sums_.begin());
    weight_ = weight;
  }
  void toOutputStats(std::vector<OutputStats>& out) const {
    out.resize(numOutputs());
    for (std::uint32_t o = 0; o < numOutputs(); ++o) out[o].assign({sums_[2 * o], sums_[2 * o + 1]});
  }
  std::vector<OutputStats> toOutputStats() const {
    std::vector<OutputStats> out;
    toOutputStats(out);
    return out;
  }
  // The weighted mean of output o; 0 when weight <= 0.
  double mean(std::uint32_t o, double weight) const { return weight > 0.0 ? sums_[2 * o] / weight : 0.0; }

 protected:
  std::vector<double> sums_;
  double weight_ = 0.0;
};

// Moves one sample's contribution from `from` to `to`: each product is formed once and applied to both.
// A namespace-scope template (not a hidden friend) so that the qualified calls qvx::moveSample find it
// for the derived criteria too; `inline` as the in-class friend was, so the splitters' loops inline it.
template <SecondMoment M>
inline void moveSample(TwoMomentSums<M>& from, TwoMomentSums<M>& to, const FloatMatrix& y, std::uint32_t sample,
                       double w) {
  assert(from.sums_.size() == to.sums_.size());
  from.weight_ -= w;
  to.weight_ += w;
  for (std::uint32_t o = 0; o < from.numOutputs(); ++o) {
    const double t = y.at(o, sample);
    const double wt = w * t;
    const double wm = M::weighted(w, t);
    from.sums_[2 * o] -= wt;
    to.sums_[2 * o] += wt;
    from.sums_[2 * o + 1] -= wm;
    to.sums_[2 * o + 1] += wm;
  }
}

// ---- Squared-error sums --------------------------------------------------------------------

// w*y*y is (w*y)*y.
struct SquaredMoment {
  static double weighted(double w, double t) { return w * t * t; }
};

// Per output {sum w*y, sum w*y^2}.
class SquaredErrorSums : public TwoMomentSums<SquaredMoment> {
 public:
  using TwoMomentSums::TwoMomentSums;

  double sum(std::uint32_t o) const { return sums_[2 * o]; }
  double sumOfSquares(std::uint32_t o) const { return sums_[2 * o + 1]; }

  // Weighted variance summed over outputs, for a range of weight `weight` (the callers' own sum
  // of the weights, which may be added in another order than weight()); 0 when weight <= 0.
  double impurity(double weight) const {
    if (weight <= 0.0) return 0.0;
    double total = 0.0;
    for (std::uint32_t o = 0; o < numOutputs(); ++o) {
      const double s1 = sums_[2 * o], s2 = sums_[2 * o + 1];
      const double mean = s1 / weight;
      total += (s2 - 2.0 * mean * s1 + mean * weight * mean) / weight;
    }
    return total;
  }
  double impurity() const { return impurity(weight_); }
};

// Per-output target sums whose leaf value is the weighted mean (squared error, and any criterion
// of the same shape): what the sums-generic splitters require.
template <typename S>
concept TargetSums = CriterionStatistics<S> && requires(S s, const S cs, const FloatMatrix& y, std::uint32_t o,
                                                        double w) {
  s.add(y, o, w);
  { cs.impurity(w) } -> std::convertible_to<double>;
  { cs.mean(o, w) } -> std::convertible_to<double>;
};

// ---- Absolute error ------------------------------------------------------------------------

// Per output the (target, weight) pairs added, in the order added (which breaks ties between
// equal targets); impurity and leaf value from their weighted median summaries. Adds only:
// reset() keeps the capacity, so a reused accumulator stops allocating once it has held its
// largest set.
class WeightedMedianSamples {
 public:
  WeightedMedianSamples() = default;
  explicit WeightedMedianSamples(std::uint32_t numOutputs) : values_(numOutputs) {}

  std::uint32_t numOutputs() const { return static_cast<std::uint32_t>(values_.size()); }
  std::size_t size() const { return weights_.size(); }
  double weight() const { return weight_; }

  void reset() {
    for (std::vector<float>& v : values_) v.clear();
    weights_.clear();
    weight_ = 0.0;
  }
  void add(const FloatMatrix& y, std::uint32_t sample, float w) {
    weight_ += w;
    weights_.push_back(w);
    for (std::uint32_t o = 0; o < numOutputs(); ++o) values_[o].push_back(y.at(o, sample));
  }
  // The weighted median summary of output o.
  WeightedMaeSummary summary(std::uint32_t o) const { return summarizeWeightedMae(values_[o], weights_); }
  // Mean absolute deviations summed over outputs.
  double impurity() const {
    double total = 0.0;
    for (std::uint32_t o = 0; o < numOutputs(); ++o) total += summary(o).deviation;
    return total;
  }
  double median(std::uint32_t o) const { return summary(o).median; }

 private:
  std::vector<std::vector<float>> values_;  // per output, in the order added
  std::vector<float> weights_;              // shared by the outputs
  double weight_ = 0.0;
};

// Per output a WeightedMAETree: add / remove in O(log n), median and deviation at any time.
class WeightedMedianTrees {
 public:
  WeightedMedianTrees() = default;
  explicit WeightedMedianTrees(std::uint32_t numOutputs) : trees_(numOutputs) {}

  std::uint32_t numOutputs() const { return static_cast<std::uint32_t>(trees_.size()); }
  double weight() const { return trees_.empty() ? 0.0 : trees_[0].totalWeight(); }
  const WeightedMAETree& tree(std::uint32_t o) const { return trees_[o]; }

  void reset() {
    for (WeightedMAETree& t : trees_) t = WeightedMAETree();
  }
  void add(const FloatMatrix& y, std::uint32_t sample, double w) {
    for (std::uint32_t o = 0; o < numOutputs(); ++o) trees_[o].insert(y.at(o, sample), w);
  }
  void remove(const FloatMatrix& y, std::uint32_t sample, double w) {
    for (std::uint32_t o = 0; o < numOutputs(); ++o) trees_[o].erase(y.at(o, sample), w);
  }
  friend void moveSample(WeightedMedianTrees& from, WeightedMedianTrees& to, const FloatMatrix& y,
                         std::uint32_t sample, double w) {
    from.remove(y, sample, w);
    to.add(y, sample, w);
  }
  double impurity() const {
    double total = 0.0;
    for (const WeightedMAETree& t : trees_) total += t.meanAbsoluteDeviation();
    return total;
  }
  double median(std::uint32_t o) const { return trees_[o].medianAndDeviation().median; }

 private:
  std::vector<WeightedMAETree> trees_;
};

// Per output a WaveletTreeMAE over a fixed sequence (the targets of samples in a sorted order):
// the statistics of any contiguous range of positions without accumulating. The range plays the
// part of add / remove: a scan widens one range and narrows the other.
class WeightedMedianRanges {
 public:
  WeightedMedianRanges() = default;
  // y: outputs x positions, weights: one per position.
  WeightedMedianRanges(const FloatMatrix& y, const arma::Row<float>& weights) {
    trees_.reserve(y.n_rows);
    for (arma::uword o = 0; o < y.n_rows; ++o) {
      trees_.push_back(std::make_unique<WaveletTreeMAE>(arma::Row<float>(y.row(o)), weights));
    }
  }

  std::uint32_t numOutputs() const { return static_cast<std::uint32_t>(trees_.size()); }
  const WaveletTreeMAE& tree(std::uint32_t o) const { return *trees_[o]; }
  // Mean absolute deviations of positions [start, end] summed over outputs (0 when end < start).
  double impurity(std::uint32_t start, std::uint32_t end) const {
    double total = 0.0;
    for (const std::unique_ptr<WaveletTreeMAE>& t : trees_) total += t->rangeMedianAndDeviation(start, end).deviation;
    return total;
  }
  double median(std::uint32_t o, std::uint32_t start, std::uint32_t end) const {
    return trees_[o]->rangeMedianAndDeviation(start, end).median;
  }

 private:
  std::vector<std::unique_ptr<WaveletTreeMAE>> trees_;
};

}  // namespace qvx
