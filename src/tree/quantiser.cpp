// Quantile binning of continuous columns for the histogram mode.
#include "tree/quantiser.hpp"

#include <algorithm>
#include <cmath>

#include "common/constants.hpp"

namespace qvx {

static_assert(kMaxHistogramBins <= kNoBinCode, "bin codes 0 .. kMaxHistogramBins - 1 stay below the marker");

std::vector<float> histogramEdges(std::vector<float> finiteValues, std::uint32_t maxBins) {
  maxBins = std::min(maxBins, kMaxHistogramBins);
  std::sort(finiteValues.begin(), finiteValues.end());
  std::vector<float> distinct = finiteValues;
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  if (distinct.size() <= maxBins) return distinct;
  // Quantile k of maxBins closes bin k; ties may merge cut points, so fewer bins can result.
  const std::size_t n = finiteValues.size();
  std::vector<float> edges;
  edges.reserve(maxBins);
  for (std::uint32_t k = 1; k <= maxBins; ++k) {
    const std::size_t rank = (n * k + maxBins - 1) / maxBins;  // ceil(n k / maxBins) >= 1
    const float edge = finiteValues[rank - 1];
    if (edges.empty() || edge > edges.back()) edges.push_back(edge);
  }
  return edges;
}

QuantisedColumns quantiseContinuousColumns(const FloatMatrix& X, const std::vector<FeatureInfo>& features,
                                           std::uint32_t maxBins) {
  QuantisedColumns out{X, BinCodeMatrix(X.n_rows, X.n_cols)};
  out.codes.fill(kNoBinCode);
  std::vector<float> finite;
  for (const FeatureInfo& feature : features) {
    if (feature.kind == kCategoricalFeature || feature.columns.n_elem != 1) continue;
    const arma::uword row = feature.columns[0];
    finite.clear();
    for (arma::uword j = 0; j < X.n_cols; ++j) {
      const float value = X.at(row, j);
      if (std::isfinite(value)) finite.push_back(value);
    }
    const std::vector<float> edges = histogramEdges(finite, maxBins);
    // At most kMaxHistogramBins (< kNoBinCode) edges, so every code fits below the marker.
    for (arma::uword j = 0; j < X.n_cols; ++j) {
      float& value = out.X.at(row, j);
      if (!std::isfinite(value)) continue;
      const auto edge = std::lower_bound(edges.begin(), edges.end(), value);
      value = *edge;
      out.codes.at(row, j) = static_cast<std::uint8_t>(edge - edges.begin());
    }
  }
  return out;
}

}  // namespace qvx
