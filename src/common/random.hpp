// The estimator's random generator and the two draws built on it. Standard-library
// distributions and shuffles differ between implementations, so they are never used.
#pragma once

#include <cstdint>
#include <random>
#include <span>

namespace qvx {

using Rng = std::mt19937_64;

// Uniform integer in 0 .. bound - 1 by multiply-and-reject on 64-bit outputs (bound > 0).
inline std::uint64_t uniformBelow(Rng& rng, std::uint64_t bound) {
  unsigned __int128 product = static_cast<unsigned __int128>(rng()) * bound;
  auto low = static_cast<std::uint64_t>(product);
  if (low < bound) {
    const std::uint64_t threshold = (0 - bound) % bound;  // (2^64 - bound) mod bound
    while (low < threshold) {
      product = static_cast<unsigned __int128>(rng()) * bound;
      low = static_cast<std::uint64_t>(product);
    }
  }
  return static_cast<std::uint64_t>(product >> 64);
}

// Shuffle from position 1 upward: swap position i with a uniform j in 0 .. i (one draw per i).
template <typename T>
void shuffleFromFront(std::span<T> values, Rng& rng) {
  for (std::size_t i = 1; i < values.size(); ++i) {
    const auto j = static_cast<std::size_t>(uniformBelow(rng, i + 1));
    if (j != i) std::swap(values[i], values[j]);
  }
}

}  // namespace qvx
