// Feature samplers: every feature, a fixed cap, sqrt, log2 or a fraction of the feature count.
// A sampler that keeps fewer than all features shuffles a copy and keeps its prefix.
#include "tree/feature_bagging.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/errors.hpp"

namespace qvx {
namespace {

// Clamps k into 1 .. n; returns the input order when k covers every feature, which leaves the
// generator untouched, otherwise the first k entries of a shuffled copy.
std::vector<std::uint32_t> samplePrefix(std::span<const std::uint32_t> features, std::uint32_t k, Rng& rng) {
  const auto n = static_cast<std::uint32_t>(features.size());
  k = std::max<std::uint32_t>(1, std::min(k, n));
  std::vector<std::uint32_t> chosen(features.begin(), features.end());
  if (k >= n) return chosen;
  shuffleFromFront(std::span<std::uint32_t>(chosen), rng);
  chosen.resize(k);
  return chosen;
}

std::uint32_t floorToCount(double value) {
  const double floored = std::floor(value);
  return floored > 0.0 ? static_cast<std::uint32_t>(floored) : 0u;
}

}  // namespace

std::vector<std::uint32_t> allFeatures(std::span<const std::uint32_t> features, Rng& /*rng*/) {
  return {features.begin(), features.end()};
}

FeatureSampler makeFeatureBaggingCap(std::uint32_t cap) {
  return [cap](std::span<const std::uint32_t> features, Rng& rng) -> std::vector<std::uint32_t> {
    if (features.empty()) return {};
    const auto n = static_cast<std::uint32_t>(features.size());
    return samplePrefix(features, std::max<std::uint32_t>(1, std::min(cap, n)), rng);
  };
}

FeatureSampler makeFeatureBaggingSqrt() {
  return [](std::span<const std::uint32_t> features, Rng& rng) -> std::vector<std::uint32_t> {
    if (features.empty()) return {};
    const double n = static_cast<double>(features.size());
    return samplePrefix(features, std::max<std::uint32_t>(1, floorToCount(std::sqrt(n))), rng);
  };
}

FeatureSampler makeFeatureBaggingLog2() {
  return [](std::span<const std::uint32_t> features, Rng& rng) -> std::vector<std::uint32_t> {
    if (features.empty()) return {};
    const double n = static_cast<double>(features.size());
    return samplePrefix(features, std::max<std::uint32_t>(1, floorToCount(std::log2(n))), rng);
  };
}

FeatureSampler makeFeatureBaggingFraction(double fraction) {
  return [fraction](std::span<const std::uint32_t> features, Rng& rng) -> std::vector<std::uint32_t> {
    if (features.empty()) return {};
    // Written so that NaN fails too.
    if (!(fraction > 0.0 && fraction <= 1.0)) {
      throwInvalid("feature bagging fraction must satisfy 0 < c <= 1");
    }
    const auto n = static_cast<std::uint32_t>(features.size());
    const std::uint32_t k = std::min(floorToCount(fraction * static_cast<double>(n)), n);
    return samplePrefix(features, std::max<std::uint32_t>(1, k), rng);
  };
}

}  // namespace qvx
