// Shared types of all subsystems: the learning criterion, logical features, growth limits,
// coordinate-descent settings and the matrix aliases (one column per sample).
#pragma once

#include <armadillo>
#include <cstdint>
#include <vector>

namespace qvx {

// The numeric values are part of the system's contract; 3 is deliberately not a criterion.
enum class Criterion : int { Entropy = 0, Gini = 1, SquaredError = 2, AbsoluteError = 4, Poisson = 5 };

// Double machine epsilon: the tolerance of every growth loop and strict-improvement test.
inline constexpr double kEpsilon = 2.220446049250313e-16;

using FloatMatrix = arma::Mat<float>;           // X (features x samples) and regression y (outputs x samples)
using LabelMatrix = arma::Mat<std::uint32_t>;   // classification y (outputs x samples)
using WeightRow = arma::Row<float>;             // one weight per sample
using IndexColumn = arma::Col<std::uint32_t>;   // physical column indices
// Histogram mode: per value of X its bin code, kNoBinCode where the value is not binned (not
// finite, or not a single-column continuous feature).
using BinCodeMatrix = arma::Mat<std::uint8_t>;
inline constexpr std::uint8_t kNoBinCode = 255;

// Per bin (or partition), per output: a sequence of doubles (class weights, or sum w*y and sum w*y^2).
using OutputStats = std::vector<double>;
using BinStats = std::vector<std::vector<OutputStats>>;

struct FeatureInfo {
  std::uint32_t kind = 0;  // kContinuousFeature or kCategoricalFeature (common/constants.hpp)
  IndexColumn columns;     // physical columns of X, in the order given
};

struct GrowthLimits {
  std::uint32_t minLeafSize = 1;
  double minGainSplit = 1e-7;
  std::uint32_t maxDepth = 0;       // 0 = unlimited
  std::uint32_t maxLeafNodes = 0;   // 0 = unlimited (and depth-first growth)
  double partitionPenalty = 0.0;    // added per child beyond the first
  // Ordered bins only: times the node's impurity, added per run of bins a child takes between bins
  // of another child (beyond one run per child). 0 from QuorvexTrees; the engine sets it.
  double sandwichPenalty = 0.0;
  double minChildWeight = 0.0;      // least summed sample weight of every child of a split
};

struct CoordinateDescentSettings {
  std::uint32_t maxIters = 10;
  std::uint32_t patience = 5;
  bool smartInit = true;
};

struct GrowthConfig {
  std::uint32_t minLeafSize = 1;
  double minGainSplit = 0.0;
  std::uint32_t maxDepth = 0;
  std::uint32_t maxLeafNodes = 0;
  double epsilon = kEpsilon;
  // The root's split is taken whatever its gain, minGainSplit notwithstanding: an inner tree's
  // first cut, so that a column whose cuts gain nothing on their own still offers two bins.
  bool rootAtAnyGain = false;

  static GrowthConfig fromLimits(const GrowthLimits& limits) {
    return {limits.minLeafSize, limits.minGainSplit, limits.maxDepth, limits.maxLeafNodes, kEpsilon};
  }
};

}  // namespace qvx
