// The Poisson criterion's statistics: per output the weighted target sum and the weighted sum of
// y log y, from which the weighted mean (the leaf value) and the half Poisson deviance follow.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/types.hpp"
#include "criteria/statistics.hpp"

namespace qvx {

// y log y, 0 at y = 0 (its limit); targets are non-negative (checked where the fit starts).
inline double poissonYLogY(double y) { return y > 0.0 ? y * std::log(y) : 0.0; }

struct YLogYMoment {
  static double weighted(double w, double t) { return w * poissonYLogY(t); }
};

// Per output {sum w*y, sum w*y*log y}, in the layout of SquaredErrorSums (the shared
// TwoMomentSums), so bins and partitions keep two doubles per output alike.
class PoissonSums : public TwoMomentSums<YLogYMoment> {
 public:
  using TwoMomentSums::TwoMomentSums;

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

 private:
  // A weighted mean at most this is taken as zero (scikit-learn's EPSILON), so that a sum left by
  // rounding after its positive targets moved away still counts as empty.
  static constexpr double kZeroTargetMean = kEpsilon;
};

static_assert(TargetSums<PoissonSums>);

}  // namespace qvx
