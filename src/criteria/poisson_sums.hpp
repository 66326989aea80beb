// The Poisson criterion's statistics: per output the weighted target sum and the weighted sum of
// y log y, from which the weighted mean (the leaf value) and the half Poisson deviance follow.
#pragma once

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "common/types.hpp"
#include "criteria/statistics.hpp"

namespace qvx {

// y log y, 0 at y = 0 (its limit); targets are non-negative (checked where the fit starts).
inline double poissonYLogY(double y) { return y > 0.0 ? y * std::log(y) : 0.0; }

// Per output {sum w*y, sum w*y*log y}, interleaved: output o at 2o and 2o + 1, the layout of
// SquaredErrorSums, so bins and partitions keep two doubles per output alike.
class PoissonSums {
 public:
  PoissonSums() = default;
  explicit PoissonSums(std::uint32_t numOutputs) : sums_(2 * static_cast<std::size_t>(numOutputs), 0.0) {}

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
      values[2 * o + 1] += w * poissonYLogY(t);
    }
  }
  void remove(const FloatMatrix& y, std::uint32_t sample, double w) {
    weight_ -= w;
    for (std::uint32_t o = 0; o < numOutputs(); ++o) {
      const double t = y.at(o, sample);
      sums_[2 * o] -= w * t;
      sums_[2 * o + 1] -= w * poissonYLogY(t);
    }
  }
  friend void moveSample(PoissonSums& from, PoissonSums& to, const FloatMatrix& y, std::uint32_t sample, double w) {
    assert(from.sums_.size() == to.sums_.size());
    from.weight_ -= w;
    to.weight_ += w;
    for (std::uint32_t o = 0; o < from.numOutputs(); ++o) {
      const double t = y.at(o, sample);
      const double wt = w * t;
      const double wtl = w * poissonYLogY(t);
      from.sums_[2 * o] -= wt;
      to.sums_[2 * o] += wt;
      from.sums_[2 * o + 1] -= wtl;
      to.sums_[2 * o + 1] += wtl;
    }
  }
  void merge(const PoissonSums& other) { statistics_detail::combine<true>(sums_, weight_, other.sums_, other.weight_); }
  void subtract(const PoissonSums& other) {
    statistics_detail::combine<false>(sums_, weight_, other.sums_, other.weight_);
  }
  // Adds per-output {sum, sum of y log y} sequences (a bin's statistics); outputs with fewer than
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

  // The half Poisson deviance per unit weight, sum w (y log(y / mu) - y + mu) / W with mu the
  // weighted mean, summed over outputs: sum w y log y - S log(S / W), the -y + mu terms cancelling
  // at the mean. 0 when weight <= 0. An output whose targets sum to 0 (all zero) is +inf: a
  // child answering 0 would be log(0) under the log link, so, as scikit-learn does, no split may
  // make one. Rounding below 0 is clipped.
  double impurity(double weight) const {
    if (weight <= 0.0) return 0.0;
    double total = 0.0;
    for (std::uint32_t o = 0; o < numOutputs(); ++o) {
      const double s1 = sums_[2 * o], s2 = sums_[2 * o + 1];
      if (!(s1 / weight > kZeroTargetMean)) return std::numeric_limits<double>::infinity();
      total += std::max(0.0, (s2 - s1 * std::log(s1 / weight)) / weight);
    }
    return total;
  }
  double impurity() const { return impurity(weight_); }
  // The weighted mean of output o; 0 when weight <= 0.
  double mean(std::uint32_t o, double weight) const { return weight > 0.0 ? sums_[2 * o] / weight : 0.0; }

 private:
  // A weighted mean at most this is taken as zero (scikit-learn's EPSILON), so that a sum left by
  // rounding after its positive targets moved away still counts as empty.
  static constexpr double kZeroTargetMean = kEpsilon;

  std::vector<double> sums_;
  double weight_ = 0.0;
};

void moveSample(PoissonSums& from, PoissonSums& to, const FloatMatrix& y, std::uint32_t sample, double w);

static_assert(TargetSums<PoissonSums>);

}  // namespace qvx
