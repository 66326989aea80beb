// The branch search: seeding (rotation or weighted k-means), randomised coordinate descent over
// bins, the acceptance rule over child counts, adoption into the node's record, and routing.
#include "branching/branch_search.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>
#include <stdexcept>

#include "branching/branch_assignment_factory.hpp"
#include "branching/leaf_aggregate.hpp"
#include "common/errors.hpp"

namespace qvx {
namespace {

// A refined map may be worse than its seed by this much (rounding of the incremental aggregates).
constexpr double kRefinementSlack = 1e-10;
// A k-means cluster whose row weight is at most this is treated as empty and re-seeded.
constexpr double kEmptyClusterWeight = 1e-12;
constexpr int kMaxKMeansIterations = 50;

// One normalised row per bin (its statistics concatenated over outputs, zero-padded to the
// longest row) with its k-means weight.
struct SmartInitRows {
  std::size_t numBins = 0;
  std::size_t width = 0;
  std::vector<double> values;   // numBins x width, row-major
  std::vector<double> weights;  // per bin, at least 1

  std::span<const double> row(std::size_t b) const { return {values.data() + b * width, width}; }
};

SmartInitRows buildSmartInitRows(const BinStats& leafStats, const std::vector<double>& leafWeights,
                                 const std::vector<std::uint32_t>& leafSampleCounts) {
  SmartInitRows rows;
  rows.numBins = leafStats.size();
  for (const auto& outputs : leafStats) {
    std::size_t length = 0;
    for (const OutputStats& s : outputs) length += s.size();
    rows.width = std::max(rows.width, length);
  }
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
    if (!(sum > 0.0)) {
      std::fill(row, row + rows.width, 1.0 / static_cast<double>(rows.width));
    } else {
      for (std::size_t i = 0; i < rows.width; ++i) row[i] /= sum;
    }
    double weight = 0.0;
    if (b < leafWeights.size()) {
      weight = leafWeights[b];
    } else if (b < leafSampleCounts.size()) {
      weight = static_cast<double>(leafSampleCounts[b]);
    }
    rows.weights[b] = std::max(weight, 1.0);
  }
  return rows;
}

double squaredDistance(std::span<const double> a, const double* b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double diff = a[i] - b[i];
    d += diff * diff;
  }
  return d;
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
      if (clusterWeights[j] <= kEmptyClusterWeight) {
        const auto source = static_cast<std::size_t>(uniformBelow(rng, numBins));
        std::copy_n(rows.row(source).data(), width, centroid);
      } else {
        const double* sum = sums.data() + j * width;
        for (std::size_t i = 0; i < width; ++i) centroid[i] = sum[i] / clusterWeights[j];
      }
    }
    if (!changed && iteration > 0) break;
  }
}

// Randomised coordinate descent over bins. `order` is scratch reused across calls, so a pass
// allocates nothing; every move is one removeLeaf / addLeaf pair per candidate partition. With
// limits near 2^32 a pass count has no practical end: only `stop` ends such a search.
void coordinateDescent(BranchAssignment& assignment, Rng& rng, std::uint32_t maxIters, std::uint32_t patience,
                       bool holdOutLastBin, std::vector<std::uint32_t>& order, StopPoller& stop) {
  const auto numBins = static_cast<std::uint32_t>(assignment.assignments.size());
  const std::uint32_t k = assignment.numPartitions;
  if (numBins < 2) return;
  const std::uint32_t lastBin = numBins - 1;
  const std::uint32_t active = holdOutLastBin ? numBins - 1 : numBins;
  if (holdOutLastBin) assignment.removeLeaf(lastBin);

  if (maxIters > 0) {
    std::uint32_t passes = 0;
    std::uint32_t unchangedPasses = 0;
    while (true) {
      order.resize(active);
      std::iota(order.begin(), order.end(), 0u);
      shuffleFromFront(std::span<std::uint32_t>(order), rng);
      bool changed = false;
      stop.advance(active);
      for (const std::uint32_t bin : order) {
        // A move costs at least one update per partition; the absolute-error backends also
        // visit the bin's samples.
        stop.advance(static_cast<std::uint64_t>(k) * (1 + assignment.leafSampleCounts[bin]));
        double best = assignment.objective();
        const std::uint32_t current = assignment.assignments[bin];
        std::uint32_t target = current;
        assignment.removeLeaf(bin);
        for (std::uint32_t p = 0; p < k; ++p) {
          if (p == current) continue;
          assignment.addLeaf(bin, p);
          const double value = assignment.objective();
          // Strict improvement only: a bin never moves on a tie, and the first best partition wins.
          if (value < best) {
            best = value;
            target = p;
            changed = true;
          }
          assignment.removeLeaf(bin);
        }
        assignment.addLeaf(bin, target);
      }
      ++passes;
      unchangedPasses = changed ? 0 : unchangedPasses + 1;
      if (unchangedPasses >= patience || passes >= maxIters) break;
    }
  }

  if (holdOutLastBin) {
    // Start from the largest partition (lowest index among equals), then take the first strictly better one.
    const auto& counts = assignment.partitionSampleCounts;
    const auto start = static_cast<std::uint32_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    assignment.addLeaf(lastBin, start);
    double best = assignment.objective();
    assignment.removeLeaf(lastBin);
    std::uint32_t keep = start;
    for (std::uint32_t p = 0; p < k; ++p) {
      assignment.addLeaf(lastBin, p);
      const double value = assignment.objective();
      if (value < best) {
        best = value;
        keep = p;
      }
      assignment.removeLeaf(lastBin);
    }
    assignment.addLeaf(lastBin, keep);
  }
}

}  // namespace

void searchShapeBranchAssignmentFromDiscretizer(
    ShapeBranchAssignmentSearchResult& result, const InnerDiscretizer& discretizer, Criterion criterion,
    double parentImpurity, std::uint32_t maxPartitions, const GrowthLimits& limits,
    const CoordinateDescentSettings& descent, double eps, Rng& rng, bool allowSmartInit,
    const std::vector<std::uint32_t>& classesPerOutput, std::uint32_t numOutputs, const FloatMatrix* ysub,
    const WeightRow* wsub, std::uint32_t numSamples, bool holdOutLastBin, StopPoller* stop,
    const AbsoluteErrorSettings& absoluteError) {
  if (!discretizer.isTrained()) throwUntrained();
  StopPoller neverStops;
  StopPoller& poller = stop != nullptr ? *stop : neverStops;
  const std::vector<std::uint32_t>& leafSampleCounts = discretizer.leafSampleCounts();
  const std::vector<double>& leafWeights = discretizer.leafWeights();
  const BinStats& leafStats = discretizer.leafStats();
  const auto numBins = static_cast<std::uint32_t>(leafStats.size());
  const bool absoluteErrorCriterion = criterion == Criterion::AbsoluteError;

  // Per bin, per output, the targets of the bin's samples (and their weights), in sample order.
  std::vector<std::vector<std::vector<float>>> leafYs;
  std::vector<std::vector<float>> leafWs;
  if (absoluteErrorCriterion) {
    if (ysub == nullptr || wsub == nullptr) {
      throwInvalid(
          "searchShapeBranchAssignmentFromDiscretizer(AbsoluteError): ysub and wsub required");
    }
    const std::uint32_t outputs = ysub->n_rows > 0 ? ysub->n_rows : 1;
    const auto& leafSamples = discretizer.leafSamples();
    leafYs.resize(leafSamples.size());
    leafWs.resize(leafSamples.size());
    for (std::size_t b = 0; b < leafSamples.size(); ++b) {
      leafYs[b].resize(outputs);
      for (const std::uint32_t s : leafSamples[b]) {
        if (s >= numSamples) {
          throw std::runtime_error(
              "searchShapeBranchAssignmentFromDiscretizer: discretizer sample index >= Xsub columns");
        }
        // Bounds-checked: a sample outside ysub / wsub fails with the matrix library's index error.
        for (std::uint32_t o = 0; o < outputs; ++o) leafYs[b][o].push_back((*ysub)(o, s));
        leafWs[b].push_back((*wsub)(s));
      }
    }
  }

  result = ShapeBranchAssignmentSearchResult{};

  const bool smartInit = allowSmartInit && descent.smartInit;
  SmartInitRows smartRows;
  bool smartRowsBuilt = false;
  const std::vector<std::vector<double>> unusedFlatStats;
  auto build = [&](std::vector<std::uint32_t>& assignment, std::uint32_t k) {
    if (absoluteErrorCriterion) {
      return makeBranchAssignment(criterion, assignment, k, unusedFlatStats, leafWeights, leafSampleCounts, &leafYs,
                                  &leafWs, absoluteError.backend);
    }
    return makeBranchAssignment(criterion, assignment, k, leafStats, leafWeights, leafSampleCounts, classesPerOutput,
                                numOutputs);
  };

  std::vector<std::uint32_t> assignment;
  std::vector<std::uint32_t> remembered;
  std::vector<std::uint32_t> order;
  const std::uint32_t maxK = std::min(maxPartitions, numBins);
  for (std::uint32_t k = 2; k <= maxK; ++k) {
    poller.advance(numBins);
    if (k == numBins) {
      assignment.resize(numBins);
      std::iota(assignment.begin(), assignment.end(), 0u);
    } else if (smartInit) {
      if (!smartRowsBuilt) {
        smartRows = buildSmartInitRows(leafStats, leafWeights, leafSampleCounts);
        smartRowsBuilt = true;
      }
      seedWeightedKMeans(smartRows, k, rng, assignment, poller);
    } else {
      assignment.resize(numBins);
      for (std::uint32_t b = 0; b < numBins; ++b) assignment[b] = b % k;
    }

    std::unique_ptr<BranchAssignment> branchAssignment = build(assignment, k);
    if (k < numBins && (!absoluteErrorCriterion || absoluteError.refine)) {
      const double seeded = branchAssignment->objective();
      remembered = assignment;
      coordinateDescent(*branchAssignment, rng, descent.maxIters, descent.patience, holdOutLastBin, order, poller);
      const double refined = branchAssignment->objective();
      if (!(std::isfinite(refined) && refined <= seeded + kRefinementSlack)) {
        branchAssignment.reset();
        assignment = remembered;
        branchAssignment = build(assignment, k);
      }
    }

    const auto& counts = branchAssignment->partitionSampleCounts;
    if (std::any_of(counts.begin(), counts.end(), [&](std::uint32_t c) { return c < limits.minLeafSize; })) continue;
    const double objective = branchAssignment->objective();
    const double gain = parentImpurity - objective;
    if (gain < limits.minGainSplit - eps) continue;
    const double score = objective + static_cast<double>(k - 1) * limits.partitionPenalty;
    // Strictly better by more than eps: ties and near-ties keep the smaller k.
    if (!(score < result.score - eps)) continue;

    result.score = score;
    result.numPartitions = k;
    result.binToPartition = assignment;
    result.partitionSampleCounts = counts;
    result.gain = gain;
    result.found = true;
    using Aggregation = leaf_aggregate::LeafAggregationBranchAssignment<OutputStats>;
    if (const auto* aggregation = dynamic_cast<const Aggregation*>(branchAssignment.get())) {
      if (criterion == Criterion::SquaredError) {
        result.partitionRegressionStats = aggregation->partitionStats();
      } else {
        result.partitionClassStats = aggregation->partitionStats();
      }
      result.partitionWeights = aggregation->partitionWeights();
    }
  }
}

bool adoptSearchResult(const ShapeBranchAssignmentSearchResult& result, ShapeBestBranchingState& state,
                       std::uint32_t featureIndex, std::uint32_t numSamples, const IndexColumn& columns,
                       std::unique_ptr<InnerDiscretizer> discretizer, double eps, const AdoptionCallback& callback) {
  // Among candidates within eps of each other the earliest offered stays.
  if (!result.found || result.binToPartition.empty() || !(result.score < state.score - eps)) return false;
  // Everything that can fail before the callback is checked first, so a failure leaves the state as it was.
  if (!discretizer || !discretizer->isTrained()) throwUntrained();
  if (!callback) throw std::bad_function_call();
  std::vector<std::uint32_t> sampleBins;
  fillSampleBinsFromDiscretizer(numSamples, discretizer->leafSamples(), sampleBins);
  state.score = result.score;
  state.feature = featureIndex;
  state.binToPartition = result.binToPartition;
  state.gain = result.gain;
  state.numPartitions = result.numPartitions;
  state.partitionSampleCounts = result.partitionSampleCounts;
  state.sampleBins = std::move(sampleBins);
  state.splitBinSampleCounts = discretizer->leafSampleCounts();
  state.splitBinWeights = discretizer->leafWeights();
  callback(state, result, discretizer->leafStats());
  state.routingFeatures = columns;
  state.features.assign(1, featureIndex);
  state.innerDiscretizer = std::shared_ptr<InnerDiscretizer>(std::move(discretizer));
  return true;
}

void fillSampleBinsFromDiscretizer(std::uint32_t numSamples,
                                   const std::vector<std::vector<std::uint32_t>>& leafSamples,
                                   std::vector<std::uint32_t>& sampleBins) {
  sampleBins.assign(numSamples, 0);
  for (std::size_t b = 0; b < leafSamples.size(); ++b) {
    for (const std::uint32_t s : leafSamples[b]) {
      if (s >= numSamples) throw std::runtime_error("fillSampleBinsFromDiscretizer: sample index >= Xsub columns");
      sampleBins[s] = static_cast<std::uint32_t>(b);
    }
  }
}

std::vector<std::vector<std::uint32_t>> routeSamplesToPartitions(const IndexColumn& sampleIndices,
                                                                 const std::vector<std::uint32_t>& sampleBins,
                                                                 const std::vector<std::uint32_t>& binToPartition,
                                                                 std::uint32_t numPartitions) {
  if (sampleBins.size() != sampleIndices.n_elem) {
    throw std::runtime_error("routeSamplesToPartitions: sampleBins length mismatch");
  }
  std::vector<std::vector<std::uint32_t>> children(numPartitions);
  for (std::size_t i = 0; i < sampleBins.size(); ++i) {
    const std::uint32_t b = sampleBins[i];
    if (b >= binToPartition.size()) throw std::runtime_error("routeSamplesToPartitions: bin id out of range");
    const std::uint32_t p = binToPartition[b];
    if (p >= numPartitions) throw std::runtime_error("routeSamplesToPartitions: partition out of range");
    children[p].push_back(sampleIndices[i]);
  }
  return children;
}

}  // namespace qvx
