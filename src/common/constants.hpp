// Named constants shared by several layers, each with the reason for its value, and the feature
// and split kinds that used to be bare 0 / 1.
#pragma once

#include <cstdint>

namespace qvx {

// Logical feature kinds (FeatureInfo::kind); the numbers are stored in the pickled state.
inline constexpr std::uint32_t kContinuousFeature = 0;
inline constexpr std::uint32_t kCategoricalFeature = 1;

// Split kinds of a pair tree node; the numbers are exported as "split_kind".
inline constexpr std::uint32_t kThresholdSplit = 0;
inline constexpr std::uint32_t kCategorySplit = 1;

// Two values closer than this (compared in float arithmetic) are never cut apart: a threshold
// between them would not survive the float round trip of the data.
inline constexpr float kValueGap = 1e-7f;

// Weights within this of half the total count as exactly half: the weighted median is then the
// midpoint of the two values around it, whatever the summation order left in the last bits.
inline constexpr double kHalfTieTolerance = 1e-12;

// A one-hot column is read as "this category is active" from 0.5 up, so 0/1 data stored with
// rounding noise routes the same way.
inline constexpr bool isActiveCategory(float value) { return value >= 0.5f; }

}  // namespace qvx
