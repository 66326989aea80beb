// Impurity of per-output statistics: the formulas behind the impurity processors, the
// splitters, the discretizers and the learners' node impurities. Outputs are summed.
#pragma once

#include <cmath>
#include <vector>

#include "common/types.hpp"

namespace qvx {

// Base-2 entropy summed over outputs; outputs that are empty or sum to <= 0 contribute nothing.
inline double entropyImpurity(const std::vector<OutputStats>& stats) {
  double total = 0.0;
  for (const OutputStats& counts : stats) {
    if (counts.empty()) continue;
    double sum = 0.0;
    for (double c : counts) sum += c;
    if (!(sum > 0.0)) continue;
    for (double c : counts) {
      if (c > 0.0) {
        const double p = c / sum;
        total -= p * std::log2(p);
      }
    }
  }
  return total;
}

// Gini impurity summed over outputs, with the same skipping rule as entropy.
inline double giniImpurity(const std::vector<OutputStats>& stats) {
  double total = 0.0;
  for (const OutputStats& counts : stats) {
    if (counts.empty()) continue;
    double sum = 0.0;
    for (double c : counts) sum += c;
    if (!(sum > 0.0)) continue;
    double squares = 0.0;
    for (double c : counts) {
      const double p = c / sum;
      squares += p * p;
    }
    total += 1.0 - squares;
  }
  return total;
}

// Weighted variance summed over outputs from {sum w*y, sum w*y^2}; 0 when weight <= 0.
inline double squaredErrorImpurity(const std::vector<OutputStats>& stats, double weight) {
  if (weight <= 0.0) return 0.0;
  double total = 0.0;
  for (const OutputStats& s : stats) {
    if (s.size() < 2) continue;
    const double s1 = s[0], s2 = s[1];
    const double mean = s1 / weight;
    total += (s2 - 2.0 * mean * s1 + mean * weight * mean) / weight;
  }
  return total;
}

// Gini or Entropy by criterion (classification only).
inline double classificationImpurity(Criterion criterion, const std::vector<OutputStats>& stats) {
  return criterion == Criterion::Gini ? giniImpurity(stats) : entropyImpurity(stats);
}

}  // namespace qvx
