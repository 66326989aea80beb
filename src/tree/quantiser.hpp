// Histogram mode: the continuous columns of X quantised once, before a fit, into at most
// maxBins bins each, every value replaced by the largest training value of its bin.
#pragma once

#include <cstdint>
#include <vector>

#include "common/types.hpp"

namespace qvx {

// Bins allowed per column in histogram mode; 0 is exact mode.
inline constexpr std::uint32_t kMaxHistogramBins = 255;

// The upper edges of the bins of one column's finite values: the distinct values when there are
// at most maxBins of them, else quantile cut points of the sorted values (each edge a training
// value, ascending, the last the largest value). Empty when no value is finite.
std::vector<float> histogramEdges(std::vector<float> finiteValues, std::uint32_t maxBins);

// X quantised, and every value's bin code (X's shape): the index of its edge among the column's
// ascending edges, kNoBinCode for values left unchanged. Codes ascend with the quantised values,
// so sorting a column by code sorts it by value.
struct QuantisedColumns {
  FloatMatrix X;
  BinCodeMatrix codes;
};

// X with every single-column continuous feature's finite values replaced by the edge of their
// bin (the smallest edge >= the value); categorical features, multi-column features and
// non-finite values are copied unchanged. A cut the inner trees place between two edges is
// then one between training values, so a threshold at the lower edge routes raw X exactly as
// the quantised training data.
QuantisedColumns quantiseContinuousColumns(const FloatMatrix& X, const std::vector<FeatureInfo>& features,
                                           std::uint32_t maxBins);

}  // namespace qvx
