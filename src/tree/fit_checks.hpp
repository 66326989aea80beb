// The argument checks both learners share, run after their own and before the estimator changes.
#pragma once

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace fit_checks

}  // namespace qvx
