// Weighted k-means seeding of the branch search over the bins' normalised statistics rows.
#include "branching/kmeans_seeding.hpp"

#include <algorithm>

namespace qvx {
namespace {

// A k-means cluster whose row weight is at most this is treated as empty and re-seeded.
constexpr double kEmptyClusterWeight = 1e-12;
// A re-seeded centroid can keep changing the clusters, so the loop needs a bound. Stopping early
// still leaves a usable map, because every bin has a cluster below k after each iteration.
constexpr int kMaxKMeansIterations = 50;

// Only the order of distances matters to the caller, so no root is taken. `b` must point to at
// least a.size() values.
double squaredDistance(std::span<const double> a, const double* b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double diff = a[i] - b[i];
    d += diff * diff;
  }
  return d;
}

}  // namespace

SmartInitRows buildSmartInitRows(const BinStats& leafStats, const std::vector<double>& leafWeights,
                                 const std::vector<std::uint32_t>& leafSampleCounts) {
  SmartInitRows rows;
  rows.numBins = leafStats.size();
  for (const auto& outputs : leafStats) {
    std::size_t length = 0;
    for (const OutputStats& s : outputs) length += s.size();
    rows.width = std::max(rows.width, length);
  }
  // The zero fill is the padding: with a width of 5, a bin whose outputs hold 2 and 1 values
  // leaves its last two entries at 0.
  rows.values.assign(rows.numBins * rows.width, 0.0);
  rows.weights.assign(rows.numBins, 1.0);
  for (std::size_t b = 0; b < rows.numBins; ++b) {
    double* row = rows.values.data() + b * rows.width;
    std::size_t pos = 0;
    for (const OutputStats& s : leafStats[b]) {
      for (double v : s) row[pos++] = v;
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < rows.width; ++i) sum += row[i];
    // Written as a negation so that a NaN sum takes this branch too, along with zero and negative
    // sums. The fill also covers the padding.
    if (!(sum > 0.0)) {
      std::fill(row, row + rows.width, 1.0 / static_cast<double>(rows.width));
    } else {
      // Bins are compared by proportions, not size: {3, 1} and {30, 10} both become {0.75, 0.25}.
      for (std::size_t i = 0; i < rows.width; ++i) row[i] /= sum;
    }
    double weight = 0.0;
    if (b < leafWeights.size()) {
      weight = leafWeights[b];
    } else if (b < leafSampleCounts.size()) {
      weight = static_cast<double>(leafSampleCounts[b]);
    }
    // With this floor a cluster holding even one empty bin weighs at least 1, far above
    // kEmptyClusterWeight, so only clusters without bins count as empty.
    rows.weights[b] = std::max(weight, 1.0);
  }
  return rows;
}

// Weighted k-means over the bins' normalised rows; the final clusters are the partitions.
// An empty centroid is re-seeded from a uniformly drawn bin (one draw per empty centroid, in
// centroid order), which keeps the generator's consumption reproducible.
void seedWeightedKMeans(const SmartInitRows& rows, std::uint32_t k, Rng& rng, std::vector<std::uint32_t>& clusters,
                        StopPoller& stop) {
  const std::size_t numBins = rows.numBins;
  const std::size_t width = rows.width;
  std::vector<double> centroids(static_cast<std::size_t>(k) * width);
  std::vector<double> sums(centroids.size());
  std::vector<double> clusterWeights(k);
  for (std::uint32_t j = 0; j < k; ++j) {
    // Spreads the starting centroids evenly over the bins: 10 bins and k = 3 give bins 0, 3 and 6.
    // The sources are distinct while k <= numBins, but their rows may be equal; the later of two
    // equal centroids then attracts no bin.
    const std::size_t source = numBins * j / k;
    std::copy_n(rows.row(source).data(), width, centroids.data() + j * width);
  }
  clusters.assign(numBins, 0);
  for (int iteration = 0; iteration < kMaxKMeansIterations; ++iteration) {
    stop.advance(static_cast<std::uint64_t>(numBins) * k * std::max<std::size_t>(width, 1));
    bool changed = false;
    for (std::size_t b = 0; b < numBins; ++b) {
      const auto row = rows.row(b);
      std::uint32_t best = 0;
      double bestDistance = squaredDistance(row, centroids.data());
      for (std::uint32_t j = 1; j < k; ++j) {
        const double d = squaredDistance(row, centroids.data() + j * width);
        if (d < bestDistance) {  // strict: the lowest centroid index wins ties
          bestDistance = d;
          best = j;
        }
      }
      if (clusters[b] != best) changed = true;
      clusters[b] = best;
    }
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(clusterWeights.begin(), clusterWeights.end(), 0.0);
    for (std::size_t b = 0; b < numBins; ++b) {
      const std::uint32_t c = clusters[b];
      const double w = rows.weights[b];
      clusterWeights[c] += w;
      const auto row = rows.row(b);
      double* sum = sums.data() + c * width;
      for (std::size_t i = 0; i < width; ++i) sum[i] += w * row[i];
    }
    for (std::uint32_t j = 0; j < k; ++j) {
      double* centroid = centroids.data() + j * width;
      // Also guards the division below. The re-seeded centroid first competes for bins in the next
      // iteration.
      if (clusterWeights[j] <= kEmptyClusterWeight) {
        const auto source = static_cast<std::size_t>(uniformBelow(rng, numBins));
        std::copy_n(rows.row(source).data(), width, centroid);
      } else {
        const double* sum = sums.data() + j * width;
        for (std::size_t i = 0; i < width; ++i) centroid[i] = sum[i] / clusterWeights[j];
      }
    }
    // Clusters start at all 0, so an unchanged first iteration may only mean that every bin chose
    // centroid 0, perhaps with other centroids just re-seeded; at least one more iteration
    // follows. The result can leave a partition without bins.
    if (!changed && iteration > 0) break;
  }
}

}  // namespace qvx
