// A split node's per-bin statistics in one array: a fitted tree with unlimited inner trees has
// hundreds of thousands of bins, and a vector per output per bin would cost more than the values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/types.hpp"

namespace qvx {

class FlatBinStats {
 public:
  FlatBinStats() = default;

  // From the nested form the learners produce (implicit, so a learner's `node.stats = binStats`
  // stores it flat). Every bin has the same number of values per output.
  FlatBinStats(const BinStats& perBin) {  // NOLINT(google-explicit-constructor)
    numBins_ = perBin.size();
    offsets_.assign(1, 0);
    if (perBin.empty()) return;
    for (const OutputStats& output : perBin.front()) {
      offsets_.push_back(offsets_.back() + static_cast<std::uint32_t>(output.size()));
    }
    values_.reserve(numBins_ * stride());
    for (const std::vector<OutputStats>& outputs : perBin) {
      if (outputs.size() != numOutputs()) throwInternal("FlatBinStats: bins differ in their outputs");
      for (std::size_t o = 0; o < outputs.size(); ++o) {
        if (outputs[o].size() != offsets_[o + 1] - offsets_[o]) {
          throwInternal("FlatBinStats: bins differ in their statistics' lengths");
        }
        values_.insert(values_.end(), outputs[o].begin(), outputs[o].end());
      }
    }
  }

  // `numBins` bins of `widths[o]` values per output, read from `values` (bin after bin).
  FlatBinStats(const double* values, std::size_t numBins, const std::vector<std::uint32_t>& widths)
      : numBins_(numBins) {
    offsets_.assign(1, 0);
    for (const std::uint32_t width : widths) offsets_.push_back(offsets_.back() + width);
    values_.assign(values, values + numBins * stride());
  }

  std::size_t size() const { return numBins_; }  // number of bins
  bool empty() const { return numBins_ == 0; }
  std::size_t numOutputs() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }

  // Frees the storage (clear() alone would keep the capacity).
  void clear() { *this = FlatBinStats(); }

  std::span<const double> output(std::size_t bin, std::size_t o) const {
    return {values_.data() + bin * stride() + offsets_[o], offsets_[o + 1] - offsets_[o]};
  }

  // Bin `bin` in the nested form (one vector per output).
  std::vector<OutputStats> operator[](std::size_t bin) const {
    std::vector<OutputStats> outputs(numOutputs());
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      const std::span<const double> values = output(bin, o);
      outputs[o].assign(values.begin(), values.end());
    }
    return outputs;
  }

  BinStats nested() const {
    BinStats perBin(numBins_);
    for (std::size_t b = 0; b < numBins_; ++b) perBin[b] = (*this)[b];
    return perBin;
  }

  // Every value, bin after bin, each bin its outputs in order.
  const std::vector<double>& values() const { return values_; }

 private:
  std::size_t stride() const { return offsets_.empty() ? 0 : offsets_.back(); }

  std::vector<double> values_;
  std::vector<std::uint32_t> offsets_;  // output o of a bin spans [offsets_[o], offsets_[o + 1])
  std::size_t numBins_ = 0;
};

}  // namespace qvx
