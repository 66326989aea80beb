// AbsoluteErrorSplitter: medians and deviations of any range from one wavelet tree per output, and
// the bounded search that finds the full ascending scan's best cut while scoring few cuts.
#include "discretizers/absolute_error_splitter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/constants.hpp"
#include "criteria/wavelet_tree_mae.hpp"

namespace qvx {

namespace {

// The rounding margin is about n * epsilon times the sum of |w * y| (see the constructor), taken
// with a safety factor, and never below a fixed share of that sum so that short columns keep one.
constexpr double kRoundingSafetyFactor = 8.0;
constexpr double kMinRelativeRoundingMargin = 1e-9;

}  // namespace

AbsoluteErrorSplitter::AbsoluteErrorSplitter(const arma::Row<float>& values, const arma::Row<float>& weights,
                                             const FloatMatrix& y)
    : RegressionSplitterBase(values, weights, static_cast<std::uint32_t>(y.n_rows), SquaredErrorSums(0)),
      y_(y),
      ranges_(y, weights),
      cutMedians_(2 * y.n_rows),
      bestMedians_(2 * y.n_rows),
      halfMedianOffsets_(values.n_elem) {
  double absoluteWeightedSum = 0.0;
  for (arma::uword o = 0; o < y.n_rows; ++o) {
    const arma::Row<float> targets = y.row(o);
    for (arma::uword k = 0; k < targets.n_elem; ++k) {
      absoluteWeightedSum += std::abs(static_cast<double>(weights[k]) * static_cast<double>(targets[k]));
    }
  }
  // Scores that are not numbers would make the bounds meaningless.
  boundedSearch_ = std::isfinite(absoluteWeightedSum);
  // The deviations come from differences of prefix sums over the whole sequence, whose
  // rounding error is at most about n * epsilon times the sum of |w * y|.
  const double relative =
      std::max(kMinRelativeRoundingMargin, kRoundingSafetyFactor * static_cast<double>(y.n_cols) * kEpsilon);
  roundingMargin_ = relative * absoluteWeightedSum;
}

AbsoluteErrorSplitter::~AbsoluteErrorSplitter() = default;

AbsoluteErrorSplitter::Statistics AbsoluteErrorSplitter::emptyStats() const { return sharedEmptyStats_; }

std::vector<OutputStats> AbsoluteErrorSplitter::partitionOutputStats(const UnivariateSplitCandidate&) const {
  return std::vector<OutputStats>(numOutputs_);
}

const AbsoluteErrorSplitter::Statistics& AbsoluteErrorSplitter::splitPartitionStats(
    const UnivariateSplitCandidate&) const {
  return sharedEmptyStats_;
}

UnivariateSplitCandidate AbsoluteErrorSplitter::makeRoot() {
  const auto n = static_cast<std::uint32_t>(y_.n_cols);
  return rootCandidate(n, rangeWeight(0, n - 1), impurity(sharedEmptyStats_, 0, n - 1));
}

std::vector<float> AbsoluteErrorSplitter::leafValue(const UnivariateSplitCandidate& candidate) const {
  if (const std::uint32_t* offset = halfMedianOffsets_.find(candidate.start, candidate.end)) {
    const auto first = halfMedianValues_.begin() + *offset;
    return std::vector<float>(first, first + numOutputs_);
  }
  std::vector<float> medians(numOutputs_);
  for (std::uint32_t o = 0; o < numOutputs_; ++o) {
    medians[o] = static_cast<float>(ranges_.median(o, candidate.start, candidate.end));
  }
  return medians;
}

double AbsoluteErrorSplitter::impurity(const UnivariateSplitCandidate& candidate) const {
  return impurity(sharedEmptyStats_, candidate.start, candidate.end);
}

double AbsoluteErrorSplitter::impurity(const Statistics&, std::uint32_t start, std::uint32_t end) const {
  return ranges_.impurity(start, end);
}

void AbsoluteErrorSplitter::keepHalfMedians(std::uint32_t start, std::uint32_t end, const float* medians) {
  if (const std::uint32_t* offset = halfMedianOffsets_.find(start, end)) {
    std::copy(medians, medians + numOutputs_, halfMedianValues_.begin() + *offset);
    return;
  }
  halfMedianOffsets_.assign(start, end, static_cast<std::uint32_t>(halfMedianValues_.size()));
  halfMedianValues_.insert(halfMedianValues_.end(), medians, medians + numOutputs_);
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
    ranges_.tree(o).rangeMediansAndDeviations(halves, answers);
    cut.leftImpurity += answers[0].deviation;
    cut.rightImpurity += answers[1].deviation;
    cutMedians_[o] = static_cast<float>(answers[0].median);
    cutMedians_[numOutputs_ + o] = static_cast<float>(answers[1].median);
  }
  cut.score = -cut.rightWeight * cut.rightImpurity - cut.leftImpurity * cut.leftWeight;
  return cut;
}

// Finds the cut the ascending scan would keep (highest score, lowest position among equal
// scores) without scoring every cut with the wavelet trees: every cut's total absolute deviation
// is estimated in O(m log m) and only the cuts whose estimate is within the rounding margin of
// the least are scored. Should the estimates be unavailable (very uneven weights), blocks of cuts
// that provably cannot win are skipped instead.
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
    if (rangeWeight(start, i - 1) < minLeafWeight_ || rangeWeight(i, end) < minLeafWeight_) continue;
    admissibleCuts_.push_back(i);
  }
  if (admissibleCuts_.empty()) return false;

  CutScore best;
  if (admissibleCuts_.size() == 1) {
    // The only cut wins: nothing to estimate.
    best = scoreCut(candidate, admissibleCuts_[0]);
    bestMedians_ = cutMedians_;
  } else {
    best = bestCutByEstimates(candidate);
  }
  recordCut(candidate, best);
  keepChildStats(start, end, sharedEmptyStats_, sharedEmptyStats_);
  // The halves' medians were computed with their scores; a half that ends as a leaf reads them.
  keepHalfMedians(start, best.position - 1, bestMedians_.data());
  keepHalfMedians(best.position, end, bestMedians_.data() + numOutputs_);
  return true;
}

// Estimates the least total absolute deviation (weight x mean absolute deviation) of every
// prefix and suffix of the range, summed over outputs. Only rounding separates an estimate from
// the exact value. False when the estimator gives up (very uneven weights).
bool AbsoluteErrorSplitter::estimateHalfTotals(const UnivariateSplitCandidate& candidate) {
  const std::uint32_t m = candidate.count;
  prefixTotals_.assign(m + 1, 0.0);
  suffixTotals_.assign(m + 1, 0.0);
  prepareTargetOrder(candidate.start, candidate.end);
  const std::size_t n = y_.n_cols;
  for (arma::uword o = 0; o < y_.n_rows; ++o) {
    const float* targets = y_.memptr() + static_cast<std::size_t>(candidate.start) * y_.n_rows + o;
    if (!halfTotals_.accumulateInOrder(targets, y_.n_rows, weights_.memptr() + candidate.start, m,
                                       targetOrders_.data() + o * n + candidate.start, candidate.start,
                                       prefixTotals_.data(), suffixTotals_.data())) {
      return false;
    }
  }
  return true;
}

void AbsoluteErrorSplitter::sortSegment(std::uint32_t start, std::uint32_t end) {
  const std::size_t n = y_.n_cols;
  for (arma::uword o = 0; o < y_.n_rows; ++o) {
    sortKeys_.resize(end - start + 1);
    for (std::uint32_t k = start; k <= end; ++k) sortKeys_[k - start] = KeyIndexSorter::pack(y_(o, k), k);
    sorter_.sortIndexOrdered(sortKeys_);
    std::uint32_t* order = targetOrders_.data() + o * n + start;
    for (std::size_t r = 0; r < sortKeys_.size(); ++r) order[r] = KeyIndexSorter::indexOf(sortKeys_[r]);
  }
}

void AbsoluteErrorSplitter::cutSegmentAt(std::uint32_t position) {
  if (segmentStart_[position]) return;
  std::uint32_t first = position, last = position + 1;
  while (!segmentStart_[first]) --first;  // segmentStart_[0] is set
  while (!segmentStart_[last]) ++last;    // segmentStart_[n] is set
  const std::size_t n = y_.n_cols;
  for (arma::uword o = 0; o < y_.n_rows; ++o) {
    std::uint32_t* order = targetOrders_.data() + o * n;
    std::uint32_t below = first;
    partitionScratch_.clear();
    for (std::uint32_t i = first; i < last; ++i) {
      const std::uint32_t p = order[i];
      if (p < position) {
        order[below++] = p;
      } else {
        partitionScratch_.push_back(p);
      }
    }
    std::copy(partitionScratch_.begin(), partitionScratch_.end(), order + below);
  }
  segmentStart_[position] = 1;
}

void AbsoluteErrorSplitter::prepareTargetOrder(std::uint32_t start, std::uint32_t end) {
  const std::size_t n = y_.n_cols;
  if (segmentStart_.empty()) {
    targetOrders_.resize(y_.n_rows * n);
    segmentStart_.assign(n + 1, 0);
    segmentStart_[0] = 1;
    segmentStart_[n] = 1;
    sortSegment(0, static_cast<std::uint32_t>(n - 1));
  }
  cutSegmentAt(start);
  cutSegmentAt(end + 1);
  // A range made of several segments (not a split of one) is sorted afresh.
  bool whole = true;
  for (std::uint32_t k = start + 1; k <= end; ++k) {
    if (segmentStart_[k]) {
      whole = false;
      segmentStart_[k] = 0;
    }
  }
  if (!whole) sortSegment(start, end);
}

AbsoluteErrorSplitter::CutScore AbsoluteErrorSplitter::bestCutByEstimates(const UnivariateSplitCandidate& candidate) {
  if (!estimateHalfTotals(candidate)) return bestCutByBounds(candidate);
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
