// Sorting finite float keys with their indices: ascending values, equal values by ascending index
// (-0 and +0 are equal). Linear-time radix passes for long inputs, a comparison sort for short
// ones; both give that one order, so the order never depends on the input's length or on how a
// library sort breaks ties.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

namespace qvx {

// Unsigned integers ordered as the floats are: flips the sign bit of positives and every bit of
// negatives. -0 is first turned into +0 so that the two compare equal, as floats do.
inline std::uint32_t orderedFloatKey(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value == 0.0f ? 0.0f : value);
  return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

// Sorts `entries` (key in the high 32 bits, index in the low 32) by key, then index. `scratch` is
// reused between calls. Entries whose indices ascend on entry stay in that order within a key,
// which is the case the radix passes rely on: they only look at the key.
class KeyIndexSorter {
 public:
  static std::uint64_t pack(float value, std::uint32_t index) {
    return (static_cast<std::uint64_t>(orderedFloatKey(value)) << 32) | index;
  }
  static std::uint32_t indexOf(std::uint64_t entry) { return static_cast<std::uint32_t>(entry); }

  // `entries` must hold ascending indices on entry (built in index order).
  void sortIndexOrdered(std::vector<std::uint64_t>& entries) {
    const std::size_t n = entries.size();
    if (n < kRadixMinimum) {
      std::sort(entries.begin(), entries.end());
      return;
    }
    // One counting pass for every digit; a digit all keys share needs no pass.
    std::array<std::array<std::uint32_t, kBuckets>, kPasses> counts{};
    for (const std::uint64_t entry : entries) {
      const auto key = static_cast<std::uint32_t>(entry >> 32);
      for (unsigned p = 0; p < kPasses; ++p) ++counts[p][(key >> (p * kDigitBits)) & kDigitMask];
    }
    scratch_.resize(n);
    std::uint64_t* from = entries.data();
    std::uint64_t* to = scratch_.data();
    for (unsigned p = 0; p < kPasses; ++p) {
      auto& count = counts[p];
      const std::uint32_t firstDigit = (static_cast<std::uint32_t>(from[0] >> 32) >> (p * kDigitBits)) & kDigitMask;
      if (count[firstDigit] == n) continue;
      std::uint32_t offset = 0;
      for (std::uint32_t& c : count) {
        const std::uint32_t size = c;
        c = offset;
        offset += size;
      }
      const unsigned shift = 32 + p * kDigitBits;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t entry = from[i];
        to[count[(entry >> shift) & kDigitMask]++] = entry;
      }
      std::swap(from, to);
    }
    if (from != entries.data()) std::copy(from, from + n, entries.data());
  }

 private:
  static constexpr unsigned kDigitBits = 11;
  static constexpr unsigned kPasses = 3;  // 33 bits cover the 32-bit key
  static constexpr std::uint32_t kBuckets = 1u << kDigitBits;
  static constexpr std::uint32_t kDigitMask = kBuckets - 1;
  // Below this the counting tables cost more than comparisons.
  static constexpr std::size_t kRadixMinimum = 512;

  std::vector<std::uint64_t> scratch_;
};

}  // namespace qvx
