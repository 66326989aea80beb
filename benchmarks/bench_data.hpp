// The synthetic node the C++ micro-benchmarks train on: continuous columns in [0, 100), three
// classes in bands of the columns' sum with 10% label noise, and a smooth target with Gaussian
// noise (nearly every target distinct).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "common/types.hpp"

namespace bench {

struct Dataset {
  qvx::FloatMatrix X;
  qvx::LabelMatrix labels;
  qvx::FloatMatrix targets;
};

// `columns` is 1 or 2; the second column, when there is one, has `missingShare` NaN values.
inline Dataset makeDataset(std::size_t n, std::uint32_t seed, std::uint32_t columns, float missingShare = 0.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> xDraw(0.0f, 100.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  Dataset d{qvx::FloatMatrix(columns, n), qvx::LabelMatrix(1, n), qvx::FloatMatrix(1, n)};
  for (std::size_t i = 0; i < n; ++i) {
    const float x0 = xDraw(gen);
    const float x1 = columns > 1 ? xDraw(gen) : 0.0f;
    d.X(0, i) = x0;
    if (columns > 1) d.X(1, i) = unit(gen) < missingShare ? std::numeric_limits<float>::quiet_NaN() : x1;
    const auto band = static_cast<std::uint32_t>((x0 + x1) / (12.5f * static_cast<float>(columns))) % 3;
    d.labels(0, i) = unit(gen) < 0.1f ? static_cast<std::uint32_t>(unit(gen) * 2.999f) : band;
    d.targets(0, i) = 10.0f * std::sin(x0 / 10.0f) + (columns > 1 ? 5.0f * std::cos(x1 / 15.0f) : 0.0f) + noise(gen);
  }
  return d;
}

}  // namespace bench
