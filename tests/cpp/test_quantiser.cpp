// Histogram-mode binning: edges against a brute-force count on seeded columns with heavy ties,
// and the quantised matrix (continuous single-column features binned, the rest untouched).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "common/constants.hpp"
#include "tree/quantiser.hpp"

namespace qvx {
namespace {

TEST(Quantiser, EdgesAreAscendingTrainingValuesHoldingAboutEqualShares) {
  std::mt19937 generator(7);
  for (const std::uint32_t maxBins : {2u, 5u, 64u, 255u}) {
    for (const std::uint32_t levels : {3u, 40u, 300u, 100000u}) {
      std::vector<float> values(2000);
      for (float& v : values) v = static_cast<float>(generator() % levels) * 0.25f;
      const std::vector<float> edges = histogramEdges(values, maxBins);
      std::vector<float> distinct = values;
      std::sort(distinct.begin(), distinct.end());
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      ASSERT_FALSE(edges.empty());
      EXPECT_LE(edges.size(), maxBins);
      EXPECT_TRUE(std::is_sorted(edges.begin(), edges.end()));
      EXPECT_EQ(std::adjacent_find(edges.begin(), edges.end()), edges.end());
      EXPECT_EQ(edges.back(), distinct.back());
      for (float e : edges) EXPECT_TRUE(std::binary_search(distinct.begin(), distinct.end(), e));
      if (distinct.size() <= maxBins) {
        EXPECT_EQ(edges, distinct);
        continue;
      }
      // A bin holds at most one share plus the ties of its edge value.
      const std::size_t share = (values.size() + maxBins - 1) / maxBins;
      float lower = -std::numeric_limits<float>::infinity();
      for (float e : edges) {
        const auto inBin = std::count_if(values.begin(), values.end(), [&](float v) { return v > lower && v <= e; });
        const auto atEdge = std::count(values.begin(), values.end(), e);
        EXPECT_LE(static_cast<std::size_t>(inBin), share + static_cast<std::size_t>(atEdge));
        lower = e;
      }
    }
  }
  EXPECT_TRUE(histogramEdges({}, 8).empty());
}

TEST(Quantiser, BinsContinuousColumnsOnlyKeepsNonFiniteValuesAndCodesTheBins) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Rows are columns of the data: 0 continuous, 1..2 one categorical feature.
  FloatMatrix X = {{1.0f, 2.0f, 3.0f, 4.0f, nan, -inf}, {1, 0, 1, 0, 1, 0}, {0, 1, 0, 1, 0, 1}};
  std::vector<FeatureInfo> features(2);
  features[0].kind = kContinuousFeature;
  features[0].columns = {0};
  features[1].kind = kCategoricalFeature;
  features[1].columns = {1, 2};
  const QuantisedColumns quantised = quantiseContinuousColumns(X, features, 2);
  const FloatMatrix& out = quantised.X;
  const std::vector<float> expected = {2.0f, 2.0f, 4.0f, 4.0f};
  for (arma::uword j = 0; j < 4; ++j) EXPECT_EQ(out.at(0, j), expected[j]);
  EXPECT_TRUE(std::isnan(out.at(0, 4)));
  EXPECT_EQ(out.at(0, 5), -inf);
  EXPECT_TRUE(arma::approx_equal(out.rows(1, 2), X.rows(1, 2), "absdiff", 0.0));
  // Codes index the edges; every value left unchanged is marked.
  const std::vector<std::uint8_t> codes = {0, 0, 1, 1, kNoBinCode, kNoBinCode};
  for (arma::uword j = 0; j < 6; ++j) EXPECT_EQ(quantised.codes.at(0, j), codes[j]);
  EXPECT_TRUE(arma::all(arma::vectorise(quantised.codes.rows(1, 2)) == kNoBinCode));
}

}  // namespace
}  // namespace qvx
