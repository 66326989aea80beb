// Ascending bound lists laid out for the flat router's lower-bound search: a static B+ tree of
// 16-float groups (one cache line each), so that a search over thousands of bounds reads one
// line per level (four levels for 20,000 bounds) and counts within a line without a branch.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qvx {

class FlatBounds {
 public:
  static constexpr std::uint32_t kGroup = 16;  // floats per group: one 64-byte cache line

  // Where one list lives: its levels, top (one group) first, level 0 (the bounds) last.
  struct List {
    std::uint32_t top = 0;          // into the storage: the top level's one group
    std::uint32_t levelsBegin = 0;  // into levelOffsets_: the levels below the top
    std::uint32_t numLevels = 0;
  };

  // The float that stands for `bound` against float keys: for every float v, `bound < v` holds
  // exactly when `below(bound) < v`. A bound that is a float is itself; any other lies between
  // two neighbouring floats a < bound < b, and bound < v means v >= b, which is v > a.
  static float below(double bound) {
    float rounded = static_cast<float>(bound);
    if (static_cast<double>(rounded) > bound) {
      rounded = std::nextafter(rounded, -std::numeric_limits<float>::infinity());
    }
    return rounded;
  }

  // Adds a list of ascending, non-NaN bounds (not checked here) and returns where it lives.
  List add(const double* bounds, std::size_t count) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // Level 0: the bounds with at least one +inf after them, so the last entry of every level is
    // +inf and no search runs past the end; level l + 1 holds the last entry of every group of
    // level l, until one group remains.
    std::vector<std::vector<float>> levels(1);
    levels[0].reserve(count + kGroup);
    for (std::size_t i = 0; i < count; ++i) levels[0].push_back(below(bounds[i]));
    do levels[0].push_back(kInf);
    while (levels[0].size() % kGroup != 0);
    while (levels.back().size() > kGroup) {
      const std::vector<float>& lower = levels.back();
      std::vector<float> upper;
      for (std::size_t last = kGroup - 1; last < lower.size(); last += kGroup) upper.push_back(lower[last]);
      while (upper.size() % kGroup != 0) upper.push_back(kInf);
      levels.push_back(std::move(upper));
    }
    List list;
    list.top = static_cast<std::uint32_t>(staged_.size());
    list.levelsBegin = static_cast<std::uint32_t>(levelOffsets_.size());
    list.numLevels = static_cast<std::uint32_t>(levels.size());
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
      if (level != levels.rbegin()) levelOffsets_.push_back(static_cast<std::uint32_t>(staged_.size()));
      staged_.insert(staged_.end(), level->begin(), level->end());
    }
    return list;
  }

  // Moves the lists into their final, cache-line aligned storage; call once after every add.
  void seal() {
    storage_.reset(static_cast<float*>(::operator new[]((staged_.size() + kGroup) * sizeof(float), kAlignment)));
    std::copy(staged_.begin(), staged_.end(), storage_.get());
    std::vector<float>().swap(staged_);
  }

  // The number of bounds of `list` below the finite `key`: the discretizer's lower bound.
  std::uint32_t countBelow(const List& list, float key) const {
    const float* const values = storage_.get();
    const std::uint32_t* const offsets = levelOffsets_.data() + list.levelsBegin;
    // Most lists have one level, read without a look-up of its offset.
    std::uint32_t group = countInGroup(values + list.top, key);
    for (std::uint32_t level = 0; level + 1 < list.numLevels; ++level) {
      // The groups of the level below that lie wholly below the key, or within the last level
      // the bounds below it; the first other group holds the lower bound.
      group = group * kGroup + countInGroup(values + offsets[level] + group * kGroup, key);
    }
    return group;
  }

 private:
  // Within a group the entries ascend, so those below the key are a prefix: its length is the
  // number of trailing ones of the comparison mask.
  static std::uint32_t countInGroup(const float* group, float key) {
#if defined(__SSE2__)
    const __m128 k = _mm_set1_ps(key);
    const __m128i low = _mm_packs_epi32(_mm_castps_si128(_mm_cmplt_ps(_mm_load_ps(group), k)),
                                        _mm_castps_si128(_mm_cmplt_ps(_mm_load_ps(group + 4), k)));
    const __m128i high = _mm_packs_epi32(_mm_castps_si128(_mm_cmplt_ps(_mm_load_ps(group + 8), k)),
                                         _mm_castps_si128(_mm_cmplt_ps(_mm_load_ps(group + 12), k)));
    const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
    return static_cast<std::uint32_t>(std::countr_one(mask));
#else
    std::uint32_t below = 0;
    for (std::uint32_t i = 0; i < kGroup; ++i) below += group[i] < key ? 1u : 0u;
    return below;
#endif
  }

  static constexpr std::align_val_t kAlignment{64};
  struct AlignedDelete {
    void operator()(float* p) const { ::operator delete[](p, kAlignment); }
  };

  std::vector<float> staged_;
  std::unique_ptr<float[], AlignedDelete> storage_;
  std::vector<std::uint32_t> levelOffsets_;  // into storage_: the start of every level of every list
};

}  // namespace qvx
