// The argument checks both learners share, run after their own and before the estimator changes.
#pragma once

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/constants.hpp"
#include "common/errors.hpp"
#include "common/types.hpp"

namespace qvx {

// The fit checks both learners share, run after their own and before anything changes; `context`
// ("ClassName::fit") starts the message, which names the Python argument at fault.
namespace fit_checks {

inline std::string describe(float value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// A negative, NaN or infinite weight has no meaning as a sample's share and gives nonsense trees.
inline void checkSampleWeights(const char* context, const WeightRow& weights) {
  for (arma::uword i = 0; i < weights.n_elem; ++i) {
    const float w = weights[i];
    if (!(std::isfinite(w) && w >= 0.0f)) {
      throwInvalid(std::string(context) + ": sample_weight must be finite and non-negative; sample " +
                                  std::to_string(i) + " has " + describe(w));
    }
  }
}

// Every listed column must exist in X, not only the one a discretizer reads first: routing reads
// them all.
inline void checkFeatureColumns(const char* context, const std::vector<FeatureInfo>& features, arma::uword numColumns) {
  for (std::size_t f = 0; f < features.size(); ++f) {
    for (const std::uint32_t column : features[f].columns) {
      if (column >= numColumns) {
        throwInvalid(std::string(context) + ": features[" + std::to_string(f) + "] lists column " +
                                    std::to_string(column) + " but X has " + std::to_string(numColumns) + " columns");
      }
    }
  }
}

// Monotonic constraints: one direction per logical feature, each -1, 0 or +1, and any non-zero
// one on a single continuous column of a fit whose answer is one ordered value (`unsupported`
// says why it is not, nullptr when it is).
inline void checkMonotoneConstraints(const char* context, const std::vector<std::int8_t>& directions,
                                     const std::vector<FeatureInfo>& features, const char* unsupported) {
  if (directions.empty()) return;
  const std::string prefix = std::string(context) + ": monotonic_cst ";
  if (directions.size() != features.size()) {
    throwInvalid(prefix + "has " + std::to_string(directions.size()) + " entries but the fit has " +
                 std::to_string(features.size()) + " features");
  }
  bool any = false;
  for (std::size_t f = 0; f < features.size(); ++f) {
    const int d = directions[f];
    if (d < -1 || d > 1) {
      throwInvalid(prefix + "entries must be -1, 0 or 1; features[" + std::to_string(f) + "] has " +
                   std::to_string(d));
    }
    if (d == 0) continue;
    any = true;
    if (features[f].kind != kContinuousFeature || features[f].columns.n_elem != 1) {
      throwInvalid(prefix + "constrains features[" + std::to_string(f) +
                   "], which is not a single continuous column");
    }
  }
  if (any && unsupported != nullptr) throwInvalid(prefix + unsupported);
}

}  // namespace fit_checks

}  // namespace qvx
