// Feature samplers: which logical features a node tries. A sampler that keeps fewer than all
// features shuffles the list with the estimator's generator and keeps a prefix.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/random.hpp"

namespace qvx {

using FeatureSampler = std::function<std::vector<std::uint32_t>(std::span<const std::uint32_t>, Rng&)>;

// Every index, in input order, without drawing (the default sampler).
std::vector<std::uint32_t> allFeatures(std::span<const std::uint32_t> features, Rng& rng);

FeatureSampler makeFeatureBaggingCap(std::uint32_t cap);
FeatureSampler makeFeatureBaggingSqrt();
FeatureSampler makeFeatureBaggingLog2();
FeatureSampler makeFeatureBaggingFraction(double fraction);

}  // namespace qvx
