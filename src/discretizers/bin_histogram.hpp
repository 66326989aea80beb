// Histogram mode: one column's per-bin statistics over a node's samples, as the univariate
// splitter's bin scan reads them, and the sibling subtraction that derives a child's from its
// parent's and its siblings'.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "common/errors.hpp"
#include "criteria/statistics.hpp"

namespace qvx {

// The non-empty bins of one column over a node's finite samples, in ascending code order: per bin
// its code, its sample count and its statistics (Stats::data(), `stride` values, and
// Stats::weight()). Flat, so that holding one costs no allocation per bin.
template <typename Stats>
struct BinHistogram {
  std::vector<std::uint8_t> codes;
  std::vector<std::uint32_t> counts;
  std::vector<double> weights;
  std::vector<double> values;  // bin b's statistics at [b * stride, (b + 1) * stride)
  std::size_t stride = 0;
  Stats zero;  // empty statistics of the bins' layout

  bool empty() const { return codes.empty(); }
  std::size_t numBins() const { return codes.size(); }
  std::span<const double> valuesOf(std::size_t bin) const { return {values.data() + bin * stride, stride}; }
  std::uint64_t bytes() const {
    return codes.size() * (sizeof(std::uint8_t) + sizeof(std::uint32_t) + sizeof(double)) +
           values.size() * sizeof(double);
  }
  void append(std::uint8_t code, std::uint32_t count, const Stats& stats) {
    stride = stats.data().size();
    append(code, count, stats.weight(), stats.data().data());
  }
  // A bin of `stride` values read from `binValues`.
  void append(std::uint8_t code, std::uint32_t count, double weight, const double* binValues) {
    codes.push_back(code);
    counts.push_back(count);
    weights.push_back(weight);
    values.insert(values.end(), binValues, binValues + stride);
  }
};

namespace bin_histogram_detail {
// Whether component i of Stats::data() is a sum of non-negative terms (a class weight, a sum of
// squares), which a subtraction may leave a rounding residue away from zero.
template <typename Stats>
bool nonNegativeComponent(std::size_t i) {
  if constexpr (std::is_same_v<Stats, SquaredErrorSums>) {
    return i % 2 == 1;  // {sum w*y, sum w*y^2} per output
  } else {
    return true;
  }
}
}  // namespace bin_histogram_detail

// The histogram of the child of `parent` whose siblings' histograms are `siblings` (the parent's
// samples are the union of the children's): per bin the parent's count less the siblings' exactly,
// its statistics the parent's less each sibling's in order, as Stats::subtract does. A bin left
// without samples is dropped. Rounding leaves sums of non-negative terms whose true value is 0 (a
// class absent from the bin in this child) at +-1e-17 or so: such a residue, or any component
// below the rounding error of the parent's bin sum (2 * count * DBL_EPSILON of the parent's
// value), is set to 0, so a pure child stays pure and no class weight is negative.
template <typename Stats>
BinHistogram<Stats> subtractSiblings(const BinHistogram<Stats>& parent,
                                     const std::vector<const BinHistogram<Stats>*>& siblings) {
  BinHistogram<Stats> child;
  child.stride = parent.stride;
  child.zero = parent.zero;
  std::vector<std::size_t> next(siblings.size(), 0);  // each sibling's first bin not yet matched
  std::vector<double> values(parent.stride);
  for (std::size_t b = 0; b < parent.numBins(); ++b) {
    const std::uint8_t code = parent.codes[b];
    std::int64_t count = parent.counts[b];
    double weight = parent.weights[b];
    const std::span<const double> parentValues = parent.valuesOf(b);
    values.assign(parentValues.begin(), parentValues.end());
    for (std::size_t s = 0; s < siblings.size(); ++s) {
      const BinHistogram<Stats>& sibling = *siblings[s];
      std::size_t& k = next[s];
      if (k < sibling.numBins() && sibling.codes[k] < code) throwInternal("a child holds a bin its parent lacks");
      if (k == sibling.numBins() || sibling.codes[k] != code) continue;
      count -= sibling.counts[k];
      weight -= sibling.weights[k];
      const std::span<const double> siblingValues = sibling.valuesOf(k);
      for (std::size_t i = 0; i < values.size(); ++i) values[i] -= siblingValues[i];
      ++k;
    }
    if (count < 0) throwInternal("children hold more samples of a bin than their parent");
    if (count == 0) continue;
    const double tolerance = 2.0 * static_cast<double>(parent.counts[b]) * DBL_EPSILON;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (bin_histogram_detail::nonNegativeComponent<Stats>(i) && values[i] <= tolerance * parentValues[i]) {
        values[i] = 0.0;
      }
    }
    if (weight <= tolerance * parent.weights[b]) weight = 0.0;
    child.append(code, static_cast<std::uint32_t>(count), weight, values.data());
  }
  for (std::size_t s = 0; s < siblings.size(); ++s) {
    if (next[s] != siblings[s]->numBins()) throwInternal("a child holds a bin its parent lacks");
  }
  return child;
}

}  // namespace qvx
