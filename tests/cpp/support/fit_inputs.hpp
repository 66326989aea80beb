// Test helpers: the feature descriptions and unit sample weights that the fit and discretizer
// tests pass in.
#pragma once

#include <cstdint>
#include <utility>

#include "common/types.hpp"

namespace qvx::testing {

inline FeatureInfo continuous(std::uint32_t column) { return {0, IndexColumn{column}}; }
inline FeatureInfo categorical(IndexColumn columns) { return {1, std::move(columns)}; }
inline WeightRow unitWeights(arma::uword n) { return WeightRow(n, arma::fill::ones); }

}  // namespace qvx::testing
