// The shared cut scan of the univariate splitters and the criteria that accumulate statistics:
// Gini, entropy and squared error (incremental sums).
#include "discretizers/univariate_splitter.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/constants.hpp"
#include "criteria/impurity.hpp"
#include "discretizers/absolute_error_splitter.hpp"

namespace qvx {

namespace {

[[noreturn]] void throwMissingPartitionStats() {
  throw std::runtime_error("stats for the given split partition does not exist");
}

// Threshold of a cut between the float values `lower` < `upper`: their midpoint in double
// precision, or `lower` when the midpoint rounds onto `upper` or overflows, so that values
// <= threshold are exactly those on the left.
double cutThreshold(double lower, double upper) {
  const double mid = 0.5 * lower + 0.5 * upper;
  return (mid == upper || !std::isfinite(mid)) ? lower : mid;
}

}  // namespace

// ---- Splitter ------------------------------------------------------------------------------

template <typename LeafStats, typename LeafValue>
Splitter<LeafStats, LeafValue>::Splitter(const arma::Row<float>& values, const arma::Row<float>& weights,
                                         std::uint32_t numOutputs)
    : values_(values),
      weights_(weights),
      numOutputs_(numOutputs),
      childStatsByRange_(values.n_elem),
      partitionStatsByRange_(values.n_elem),
      cumulativeWeights_(weights.n_elem + 1, 0.0) {
  for (arma::uword k = 0; k < weights.n_elem; ++k) {
    cumulativeWeights_[k + 1] = cumulativeWeights_[k] + static_cast<double>(weights[k]);
  }
}

template <typename LeafStats, typename LeafValue>
Splitter<LeafStats, LeafValue>::~Splitter() = default;

template <typename LeafStats, typename LeafValue>
double Splitter<LeafStats, LeafValue>::rangeWeight(std::uint32_t start, std::uint32_t end) const {
  if (end < start) return 0.0;
  return cumulativeWeights_[static_cast<std::size_t>(end) + 1] - cumulativeWeights_[start];
}

template <typename LeafStats, typename LeafValue>
const typename Splitter<LeafStats, LeafValue>::Statistics& Splitter<LeafStats, LeafValue>::splitPartitionStats(
    const UnivariateSplitCandidate& candidate) const {
  const Statistics* stats = partitionStatsByRange_.find(candidate.start, candidate.end);
  if (stats == nullptr) throwMissingPartitionStats();
  return *stats;
}

template <typename LeafStats, typename LeafValue>
typename Splitter<LeafStats, LeafValue>::Statistics Splitter<LeafStats, LeafValue>::emptyStats() const {
  return Statistics(numOutputs_);
}

template <typename LeafStats, typename LeafValue>
void Splitter<LeafStats, LeafValue>::storePartitionStats(std::uint32_t start, std::uint32_t end, Statistics stats) {
  partitionStatsByRange_.assign(start, end, std::move(stats));
}

template <typename LeafStats, typename LeafValue>
bool Splitter<LeafStats, LeafValue>::findBestSplit(UnivariateSplitCandidate& candidate, std::uint32_t minLeafSize) {
  return scanBestSplit(*this, candidate, minLeafSize);
}

template <typename LeafStats, typename LeafValue>
template <typename Self>
bool Splitter<LeafStats, LeafValue>::scanBestSplit(const Self& self, UnivariateSplitCandidate& candidate,
                                                   std::uint32_t minLeafSize) {
  if (!zeroStatsReady_) {
    zeroStats_ = self.emptyStats();
    zeroStatsReady_ = true;
  }
  Statistics& right = scanRight_;
  Statistics& left = scanLeft_;
  right = self.splitPartitionStats(candidate);
  left = zeroStats_;
  if (static_cast<std::uint64_t>(candidate.count) < 2 * static_cast<std::uint64_t>(minLeafSize) ||
      candidate.weight <= 0.0) {
    return false;
  }

  const std::uint32_t start = candidate.start, end = candidate.end;
  const float* values = values_.memptr();
  const double* cumulative = cumulativeWeights_.data();
  double best = -std::numeric_limits<double>::infinity();
  bool found = false;

  for (std::uint32_t i = start + 1; i <= end; ++i) {
    const float upper = values[i];
    if (!std::isfinite(upper)) break;
    self.moveSample(right, left, i - 1);
    const std::uint32_t leftCount = i - start, rightCount = end - i + 1;
    if (leftCount < minLeafSize) continue;
    // The right half only shrinks from here on.
    if (rightCount < minLeafSize) break;
    const float lower = values[i - 1];
    if (!std::isfinite(lower)) throw std::runtime_error("NaN value passed to findBestSplit");
    const float shiftedLower = lower + kValueGap;
    if (shiftedLower >= upper) continue;

    const double leftWeight = cumulative[i] - cumulative[start];
    const double rightWeight = cumulative[static_cast<std::size_t>(end) + 1] - cumulative[i];
    const double leftImpurity = self.impurity(left, start, i - 1);
    const double rightImpurity = self.impurity(right, i, end);
    const double score = -rightWeight * rightImpurity - leftImpurity * leftWeight;
    // Ties keep the earlier, lower cut.
    if (score <= best) continue;

    best = score;
    found = true;
    recordCut(candidate, {i, leftWeight, rightWeight, leftImpurity, rightImpurity, score});
    bestLeft_ = left;
    bestRight_ = right;
  }

  if (found) childStatsByRange_.assign(start, end, {bestLeft_, bestRight_});
  return found;
}

// The gain is the node's share of the total weight (of the sample count when the total weight
// is 0) times its impurity decrease.
template <typename LeafStats, typename LeafValue>
void Splitter<LeafStats, LeafValue>::recordCut(UnivariateSplitCandidate& candidate, const CutScore& cut) const {
  const std::uint32_t i = cut.position;
  const double totalWeight = cumulativeWeights_.back();
  const double ratio = totalWeight > 0.0 ? candidate.weight / totalWeight
                                         : static_cast<double>(candidate.count) / static_cast<double>(values_.n_elem);
  candidate.threshold = cutThreshold(static_cast<double>(values_[i - 1]), static_cast<double>(values_[i]));
  candidate.leftStart = candidate.start;
  candidate.leftEnd = i - 1;
  candidate.leftCount = i - candidate.start;
  candidate.leftWeight = cut.leftWeight;
  candidate.leftImpurity = cut.leftImpurity;
  candidate.rightStart = i;
  candidate.rightEnd = candidate.end;
  candidate.rightCount = candidate.end - i + 1;
  candidate.rightWeight = cut.rightWeight;
  candidate.rightImpurity = cut.rightImpurity;
  candidate.gain = ratio * (candidate.impurity - (cut.rightWeight / candidate.weight * cut.rightImpurity +
                                                  cut.leftWeight / candidate.weight * cut.leftImpurity));
}

template <typename LeafStats, typename LeafValue>
std::vector<UnivariateSplitCandidate> Splitter<LeafStats, LeafValue>::makeChildren(
    const UnivariateSplitCandidate& candidate) {
  std::array<Statistics, 2>* kept = childStatsByRange_.find(candidate.start, candidate.end);
  if (kept == nullptr) {
    throw std::runtime_error("Cannot make children for a class that has not found a best split");
  }
  storePartitionStats(candidate.leftStart, candidate.leftEnd, std::move((*kept)[0]));
  storePartitionStats(candidate.rightStart, candidate.rightEnd, std::move((*kept)[1]));

  std::vector<UnivariateSplitCandidate> children(2);
  UnivariateSplitCandidate& left = children[0];
  left.depth = candidate.depth + 1;
  left.start = candidate.leftStart;
  left.end = candidate.leftEnd;
  left.count = candidate.leftCount;
  left.weight = candidate.leftWeight;
  left.impurity = candidate.leftImpurity;
  left.upperBound = candidate.threshold;
  UnivariateSplitCandidate& right = children[1];
  right.depth = candidate.depth + 1;
  right.start = candidate.rightStart;
  right.end = candidate.rightEnd;
  right.count = candidate.rightCount;
  right.weight = candidate.rightWeight;
  right.impurity = candidate.rightImpurity;
  right.upperBound = candidate.upperBound;
  return children;
}

template class Splitter<OutputStats, std::vector<std::uint32_t>>;
template class Splitter<OutputStats, std::vector<float>>;
// The absolute-error splitter falls back to this scan when its range holds non-finite values.
template bool RegressionSplitterBase::scanBestSplit<AbsoluteErrorSplitter>(const AbsoluteErrorSplitter&,
                                                                           UnivariateSplitCandidate&, std::uint32_t);

UnivariateSplitCandidate rootCandidate(std::uint32_t n, double weight, double impurity) {
  UnivariateSplitCandidate root;
  root.end = n - 1;
  root.count = n;
  root.weight = weight;
  root.impurity = impurity;
  root.upperBound = std::numeric_limits<double>::infinity();
  return root;
}

// ---- Classification ------------------------------------------------------------------------

ClassificationSplitter::ClassificationSplitter(const arma::Row<float>& values, const arma::Row<float>& weights,
                                               const LabelMatrix& y, std::vector<std::uint32_t> nClassesPerOutput)
    : ClassificationSplitterBase(values, weights, static_cast<std::uint32_t>(nClassesPerOutput.size())),
      y_(y),
      nClassesPerOutput_(std::move(nClassesPerOutput)) {}

ClassificationSplitter::Statistics ClassificationSplitter::emptyStats() const {
  Statistics stats(numOutputs_);
  for (std::uint32_t o = 0; o < numOutputs_; ++o) stats[o].assign(nClassesPerOutput_[o], 0.0);
  return stats;
}

UnivariateSplitCandidate ClassificationSplitter::makeRoot() {
  const auto n = static_cast<std::uint32_t>(y_.n_cols);
  Statistics stats = emptyStats();
  for (std::uint32_t k = 0; k < n; ++k) {
    const double w = weights_[k];
    for (std::uint32_t o = 0; o < numOutputs_; ++o) stats[o][y_.at(o, k)] += w;
  }
  const double rootImpurity = impurity(stats, 0, n - 1);
  storePartitionStats(0, n - 1, std::move(stats));
  return rootCandidate(n, rangeWeight(0, n - 1), rootImpurity);
}

std::vector<std::uint32_t> ClassificationSplitter::leafValue(const UnivariateSplitCandidate& candidate) const {
  const Statistics& stats = splitPartitionStats(candidate);
  std::vector<std::uint32_t> classes(numOutputs_, 0);
  for (std::uint32_t o = 0; o < numOutputs_; ++o) {
    for (std::size_t c = 1; c < stats[o].size(); ++c) {
      if (stats[o][c] > stats[o][classes[o]]) classes[o] = static_cast<std::uint32_t>(c);
    }
  }
  return classes;
}

void ClassificationSplitter::moveSample(Statistics& from, Statistics& to, std::uint32_t position) const {
  const double w = weights_[position];
  for (std::uint32_t o = 0; o < numOutputs_; ++o) {
    const std::uint32_t label = y_.at(o, position);
    assert(label < from[o].size());
    from[o][label] -= w;
    to[o][label] += w;
  }
}

double GiniSplitter::impurity(const UnivariateSplitCandidate& candidate) const {
  return impurity(splitPartitionStats(candidate), candidate.start, candidate.end);
}

double GiniSplitter::impurity(const Statistics& stats, std::uint32_t, std::uint32_t) const {
  return giniImpurity(stats);
}

bool ClassificationSplitter::keptCountsNonNegative(const UnivariateSplitCandidate& candidate, bool found) {
  if (!found) return false;
  // The scan's right side is its total minus what moved left: with weights of very different
  // sizes a class with nothing left can round below zero. Clamped once here, for the split
  // kept, rather than on every move of the scan.
  for (Statistics& side : *childStatsByRange_.find(candidate.start, candidate.end)) {
    for (OutputStats& counts : side) {
      for (double& count : counts) count = std::max(count, 0.0);
    }
  }
  return true;
}

bool GiniSplitter::findBestSplit(UnivariateSplitCandidate& candidate, std::uint32_t minLeafSize) {
  return keptCountsNonNegative(candidate, scanBestSplit(*this, candidate, minLeafSize));
}

double EntropySplitter::impurity(const UnivariateSplitCandidate& candidate) const {
  return impurity(splitPartitionStats(candidate), candidate.start, candidate.end);
}

double EntropySplitter::impurity(const Statistics& stats, std::uint32_t, std::uint32_t) const {
  return entropyImpurity(stats);
}

bool EntropySplitter::findBestSplit(UnivariateSplitCandidate& candidate, std::uint32_t minLeafSize) {
  return keptCountsNonNegative(candidate, scanBestSplit(*this, candidate, minLeafSize));
}

// ---- Squared error -------------------------------------------------------------------------

SquaredErrorSplitter::SquaredErrorSplitter(const arma::Row<float>& values, const arma::Row<float>& weights,
                                           const FloatMatrix& y)
    : RegressionSplitterBase(values, weights, static_cast<std::uint32_t>(y.n_rows)), y_(y) {}

SquaredErrorSplitter::Statistics SquaredErrorSplitter::emptyStats() const {
  return Statistics(numOutputs_, OutputStats(2, 0.0));
}

UnivariateSplitCandidate SquaredErrorSplitter::makeRoot() {
  const auto n = static_cast<std::uint32_t>(y_.n_cols);
  Statistics stats = emptyStats();
  for (std::uint32_t k = 0; k < n; ++k) {
    const double w = weights_[k];
    for (std::uint32_t o = 0; o < numOutputs_; ++o) {
      const double t = y_.at(o, k);
      stats[o][0] += w * t;
      stats[o][1] += w * t * t;
    }
  }
  const double rootImpurity = impurity(stats, 0, n - 1);
  storePartitionStats(0, n - 1, std::move(stats));
  return rootCandidate(n, rangeWeight(0, n - 1), rootImpurity);
}

std::vector<float> SquaredErrorSplitter::leafValue(const UnivariateSplitCandidate& candidate) const {
  // A leaf of zero weight (only zero-weight samples) predicts 0 rather than failing the whole fit:
  // zero sample weights are valid input.
  std::vector<float> means(numOutputs_, 0.0f);
  if (candidate.weight <= 0.0) return means;
  const Statistics& stats = splitPartitionStats(candidate);
  for (std::uint32_t o = 0; o < numOutputs_; ++o) means[o] = static_cast<float>(stats[o][0] / candidate.weight);
  return means;
}

double SquaredErrorSplitter::impurity(const UnivariateSplitCandidate& candidate) const {
  return impurity(splitPartitionStats(candidate), candidate.start, candidate.end);
}

double SquaredErrorSplitter::impurity(const Statistics& stats, std::uint32_t start, std::uint32_t end) const {
  return squaredErrorImpurity(stats, rangeWeight(start, end));
}

bool SquaredErrorSplitter::findBestSplit(UnivariateSplitCandidate& candidate, std::uint32_t minLeafSize) {
  return scanBestSplit(*this, candidate, minLeafSize);
}

void SquaredErrorSplitter::moveSample(Statistics& from, Statistics& to, std::uint32_t position) const {
  const double w = weights_[position];
  for (std::uint32_t o = 0; o < numOutputs_; ++o) {
    const double t = y_.at(o, position);
    const double wt = w * t;
    const double wtt = w * t * t;
    from[o][0] -= wt;
    to[o][0] += wt;
    from[o][1] -= wtt;
    to[o][1] += wtt;
  }
}

}  // namespace qvx
