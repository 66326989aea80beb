// The shared cut scan of the univariate splitters and the four criteria: Gini, entropy,
// squared error (incremental sums) and absolute error (wavelet-tree range queries).
#include "discretizers/univariate_splitter.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/constants.hpp"
#include "criteria/impurity.hpp"
#include "criteria/wavelet_tree_mae.hpp"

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

namespace {

UnivariateSplitCandidate rootCandidate(std::uint32_t n, double weight, double impurity) {
  UnivariateSplitCandidate root;
  root.end = n - 1;
  root.count = n;
  root.weight = weight;
  root.impurity = impurity;
  root.upperBound = std::numeric_limits<double>::infinity();
  return root;
}

}  // namespace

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

// ---- Absolute error ------------------------------------------------------------------------

AbsoluteErrorSplitter::AbsoluteErrorSplitter(const arma::Row<float>& values, const arma::Row<float>& weights,
                                             const FloatMatrix& y)
    : RegressionSplitterBase(values, weights, static_cast<std::uint32_t>(y.n_rows)),
      y_(y),
      sharedEmptyStats_(y.n_rows),
      cutMedians_(2 * y.n_rows),
      bestMedians_(2 * y.n_rows),
      halfMedians_(values.n_elem) {
  waveletTrees_.reserve(y.n_rows);
  double absoluteWeightedSum = 0.0;
  for (arma::uword o = 0; o < y.n_rows; ++o) {
    const arma::Row<float> targets = y.row(o);
    waveletTrees_.push_back(std::make_unique<WaveletTreeMAE>(targets, weights));
    for (arma::uword k = 0; k < targets.n_elem; ++k) {
      absoluteWeightedSum += std::abs(static_cast<double>(weights[k]) * static_cast<double>(targets[k]));
    }
  }
  // Scores that are not numbers would make the bounds meaningless.
  boundedSearch_ = std::isfinite(absoluteWeightedSum);
  // The deviations come from differences of prefix sums over the whole sequence, whose
  // rounding error is at most about n * epsilon times the sum of |w * y|.
  const double relative = std::max(1e-9, 8.0 * static_cast<double>(y.n_cols) * kEpsilon);
  roundingMargin_ = relative * absoluteWeightedSum;
  estimatedRangeLimit_ = std::max<std::uint32_t>(1024, static_cast<std::uint32_t>(y.n_cols / 256));
}

AbsoluteErrorSplitter::~AbsoluteErrorSplitter() = default;

AbsoluteErrorSplitter::Statistics AbsoluteErrorSplitter::emptyStats() const { return Statistics(numOutputs_); }

const AbsoluteErrorSplitter::Statistics& AbsoluteErrorSplitter::splitPartitionStats(
    const UnivariateSplitCandidate&) const {
  return sharedEmptyStats_;
}

UnivariateSplitCandidate AbsoluteErrorSplitter::makeRoot() {
  const auto n = static_cast<std::uint32_t>(y_.n_cols);
  return rootCandidate(n, rangeWeight(0, n - 1), impurity(sharedEmptyStats_, 0, n - 1));
}

std::vector<float> AbsoluteErrorSplitter::leafValue(const UnivariateSplitCandidate& candidate) const {
  if (const std::vector<float>* medians = halfMedians_.find(candidate.start, candidate.end)) return *medians;
  std::vector<float> medians(numOutputs_);
  for (std::uint32_t o = 0; o < numOutputs_; ++o) {
    medians[o] = static_cast<float>(waveletTrees_[o]->rangeMedianAndDeviation(candidate.start, candidate.end).median);
  }
  return medians;
}

double AbsoluteErrorSplitter::impurity(const UnivariateSplitCandidate& candidate) const {
  return impurity(sharedEmptyStats_, candidate.start, candidate.end);
}

double AbsoluteErrorSplitter::impurity(const Statistics&, std::uint32_t start, std::uint32_t end) const {
  double total = 0.0;
  for (const auto& tree : waveletTrees_) total += tree->rangeMedianAndDeviation(start, end).deviation;
  return total;
}

AbsoluteErrorSplitter::CutScore AbsoluteErrorSplitter::scoreCut(const UnivariateSplitCandidate& candidate,
                                                                 std::uint32_t position) {
  CutScore cut;
  cut.position = position;
  cut.leftWeight = rangeWeight(candidate.start, position - 1);
  cut.rightWeight = rangeWeight(position, candidate.end);
  // Both halves' queries at once, so that their descents overlap; per half the outputs are
  // summed in order, as in impurity().
  const std::array<PositionRange, 2> halves = {
      PositionRange{candidate.start, static_cast<std::int64_t>(position) - 1},
      PositionRange{position, candidate.end}};
  std::array<RangeMedianAndDeviation, 2> answers;
  for (std::uint32_t o = 0; o < numOutputs_; ++o) {
    waveletTrees_[o]->rangeMediansAndDeviations(halves, answers);
    cut.leftImpurity += answers[0].deviation;
    cut.rightImpurity += answers[1].deviation;
    cutMedians_[o] = static_cast<float>(answers[0].median);
    cutMedians_[numOutputs_ + o] = static_cast<float>(answers[1].median);
  }
  cut.score = -cut.rightWeight * cut.rightImpurity - cut.leftImpurity * cut.leftWeight;
  return cut;
}

// Finds the cut the ascending scan would keep (highest score, lowest position among equal
// scores) without scoring every cut with the wavelet trees. Small ranges estimate every cut's
// total absolute deviation directly and score only the cuts whose estimate is within the
// rounding margin of the least; large ranges skip blocks of cuts that provably cannot win.
bool AbsoluteErrorSplitter::findBestSplit(UnivariateSplitCandidate& candidate, std::uint32_t minLeafSize) {
  const std::uint32_t start = candidate.start, end = candidate.end;
  const float* values = values_.memptr();
  if (!boundedSearch_) return scanBestSplit(*this, candidate, minLeafSize);
  for (std::uint32_t k = start; k <= end; ++k) {
    // Non-finite values stop the scan or make it fail at a position that depends on the order.
    if (!std::isfinite(values[k])) return scanBestSplit(*this, candidate, minLeafSize);
  }
  if (static_cast<std::uint64_t>(candidate.count) < 2 * static_cast<std::uint64_t>(minLeafSize) ||
      candidate.weight <= 0.0) {
    return false;
  }

  admissibleCuts_.clear();
  for (std::uint32_t i = start + 1; i <= end; ++i) {
    if (i - start < minLeafSize) continue;
    if (end - i + 1 < minLeafSize) break;
    const float shiftedLower = values[i - 1] + kValueGap;
    if (shiftedLower >= values[i]) continue;
    admissibleCuts_.push_back(i);
  }
  if (admissibleCuts_.empty()) return false;

  const CutScore best =
      candidate.count <= estimatedRangeLimit_ ? bestCutByEstimates(candidate) : bestCutByBounds(candidate);
  recordCut(candidate, best);
  childStatsByRange_.assign(start, end, {sharedEmptyStats_, sharedEmptyStats_});
  // The halves' medians were computed with their scores; a half that ends as a leaf reads them.
  halfMedians_.assign(start, best.position - 1,
                      std::vector<float>(bestMedians_.begin(), bestMedians_.begin() + numOutputs_));
  halfMedians_.assign(best.position, end, std::vector<float>(bestMedians_.begin() + numOutputs_, bestMedians_.end()));
  return true;
}

// Estimates the least total absolute deviation (weight x mean absolute deviation) of every
// prefix and suffix of the range, summed over outputs, with a Fenwick tree over the range's own
// order of targets. Only rounding separates an estimate from the exact value.
void AbsoluteErrorSplitter::estimateHalfTotals(const UnivariateSplitCandidate& candidate) {
  const std::uint32_t m = candidate.count;
  prefixTotals_.assign(m + 1, 0.0);
  suffixTotals_.assign(m + 1, 0.0);
  byTarget_.resize(m);
  rankInRange_.resize(m);
  std::uint32_t topStep = 1;
  while (topStep * 2 <= m) topStep *= 2;

  for (arma::uword o = 0; o < y_.n_rows; ++o) {
    auto target = [&](std::uint32_t k) { return y_.at(o, candidate.start + k); };
    for (std::uint32_t k = 0; k < m; ++k) byTarget_[k] = {target(k), k};
    std::sort(byTarget_.begin(), byTarget_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::uint32_t r = 0; r < m; ++r) rankInRange_[byTarget_[r].second] = r;

    // Adds the elements in the given order; after each, the total deviation around the
    // weighted median of those added so far goes to totals[slot(count added)].
    auto sweep = [&](bool fromEnd, std::vector<double>& totals) {
      fenwickWeight_.assign(m + 1, 0.0);
      fenwickWeighted_.assign(m + 1, 0.0);
      double weight = 0.0, weighted = 0.0;
      for (std::uint32_t added = 1; added <= m; ++added) {
        const std::uint32_t k = fromEnd ? m - added : added - 1;
        const double w = weights_[candidate.start + k];
        const double wy = w * static_cast<double>(target(k));
        for (std::uint32_t i = rankInRange_[k] + 1; i <= m; i += i & (~i + 1)) {
          fenwickWeight_[i] += w;
          fenwickWeighted_[i] += wy;
        }
        weight += w;
        weighted += wy;
        if (weight <= 0.0) continue;
        // The first rank whose cumulative weight exceeds half, and the totals up to it.
        std::uint32_t position = 0;
        double below = 0.0, belowWeighted = 0.0;
        for (std::uint32_t step = topStep; step > 0; step /= 2) {
          if (position + step <= m && below + fenwickWeight_[position + step] <= weight / 2.0) {
            position += step;
            below += fenwickWeight_[position];
            belowWeighted += fenwickWeighted_[position];
          }
        }
        const std::uint32_t medianRank = std::min(position, m - 1);
        const double median = byTarget_[medianRank].first;
        const double medianWeight = position < m ? weights_[candidate.start + byTarget_[medianRank].second] : 0.0;
        const double upToWeight = below + medianWeight;
        const double upToWeighted = belowWeighted + medianWeight * median;
        const double total =
            median * upToWeight - upToWeighted + (weighted - upToWeighted) - median * (weight - upToWeight);
        totals[fromEnd ? m - added : added] += total;
      }
    };
    sweep(false, prefixTotals_);
    sweep(true, suffixTotals_);
  }
}

AbsoluteErrorSplitter::CutScore AbsoluteErrorSplitter::bestCutByEstimates(const UnivariateSplitCandidate& candidate) {
  estimateHalfTotals(candidate);
  auto estimate = [&](std::uint32_t position) {
    const std::uint32_t split = position - candidate.start;
    return prefixTotals_[split] + suffixTotals_[split];
  };
  double least = std::numeric_limits<double>::infinity();
  for (const std::uint32_t position : admissibleCuts_) least = std::min(least, estimate(position));
  // The exact best cut's estimate lies within twice the rounding error of its exact value,
  // which is at most that of the least estimate's cut, itself within twice the error.
  const double threshold = least + 4.0 * roundingMargin_;
  CutScore best;
  bool found = false;
  for (const std::uint32_t position : admissibleCuts_) {
    if (estimate(position) > threshold) continue;
    const CutScore cut = scoreCut(candidate, position);
    if (!found || cut.score > best.score) {
      best = cut;
      bestMedians_ = cutMedians_;
      found = true;
    }
  }
  return best;
}

// Weight x impurity of the left half is the least total absolute deviation of its targets,
// which never decreases as the half grows; that of the right half never increases. So no cut
// strictly between cuts a < b scores better than -(left total at a + right total at b), and
// such blocks are skipped when that bound is worse than the best score by more than the
// rounding margin.
AbsoluteErrorSplitter::CutScore AbsoluteErrorSplitter::bestCutByBounds(const UnivariateSplitCandidate& candidate) {
  const auto numCuts = static_cast<std::uint32_t>(admissibleCuts_.size());
  CutScore best;
  std::uint32_t bestIndex = numCuts;
  auto score = [&](std::uint32_t index) {
    const CutScore cut = scoreCut(candidate, admissibleCuts_[index]);
    if (bestIndex == numCuts || cut.score > best.score || (cut.score == best.score && index < bestIndex)) {
      best = cut;
      bestMedians_ = cutMedians_;
      bestIndex = index;
    }
    return cut;
  };
  auto leftTotal = [](const CutScore& cut) { return cut.leftImpurity * cut.leftWeight; };
  auto rightTotal = [](const CutScore& cut) { return cut.rightWeight * cut.rightImpurity; };

  // A coarse grid of scored cuts, then the blocks between them, most promising first.
  struct Block {
    std::uint32_t first, last;  // scored cut indices; the ones strictly between are not scored
    double leftTotalAtFirst, rightTotalAtLast;
    double bound() const { return leftTotalAtFirst + rightTotalAtLast; }
  };
  const std::uint32_t gridSize = std::min<std::uint32_t>(numCuts, 17);
  std::vector<Block> blocks;
  CutScore previous = score(0);
  std::uint32_t previousIndex = 0;
  for (std::uint32_t g = 1; g < gridSize; ++g) {
    const auto index = static_cast<std::uint32_t>(static_cast<std::uint64_t>(g) * (numCuts - 1) / (gridSize - 1));
    const CutScore cut = score(index);
    if (index - previousIndex >= 2) blocks.push_back({previousIndex, index, leftTotal(previous), rightTotal(cut)});
    previous = cut;
    previousIndex = index;
  }
  std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.bound() > b.bound(); });
  while (!blocks.empty()) {
    const Block block = blocks.back();
    blocks.pop_back();
    if (block.bound() > -best.score + roundingMargin_) continue;
    const std::uint32_t middle = block.first + (block.last - block.first) / 2;
    const CutScore cut = score(middle);
    // The more promising half goes on top.
    Block later{middle, block.last, leftTotal(cut), block.rightTotalAtLast};
    Block sooner{block.first, middle, block.leftTotalAtFirst, rightTotal(cut)};
    if (later.bound() < sooner.bound()) std::swap(later, sooner);
    if (later.last - later.first >= 2) blocks.push_back(later);
    if (sooner.last - sooner.first >= 2) blocks.push_back(sooner);
  }

  return best;
}

void AbsoluteErrorSplitter::moveSample(Statistics&, Statistics&, std::uint32_t) const {}

}  // namespace qvx
