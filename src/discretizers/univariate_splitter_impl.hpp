// The member definitions of the Splitter base and its cut scan, visible to every includer so that
// a splitter over a new statistics type is instantiated where it is used; the instantiations the
// core ships are compiled once, in univariate_splitter.cpp.
#pragma once

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/constants.hpp"
#include "common/errors.hpp"
#include "discretizers/univariate_splitter.hpp"

namespace qvx {

namespace univariate_detail {

// Finds the best cut of a sorted range of values and hands the two halves' statistics on to the
// child nodes. Statistics sit in a pool and are looked up by inclusive position range, so a
// range's statistics must be stored before findBestSplit scans it. The scan starts with the whole
// node on the right, moves samples or whole bins to the left, and keeps the winning halves under
// the parent's range. makeChildren then files those halves under the children's own ranges, which
// lets each child be scanned in turn. Calling useBins beforehand switches the scan from single
// samples to bins.
[[noreturn]] inline void throwMissingPartitionStats() {
  throwInternal("stats for the given split partition does not exist");
}

// Threshold of a cut between the float values `lower` < `upper`: their midpoint in double
// precision, or `lower` when the midpoint rounds onto `upper` or overflows, so that values
// <= threshold are exactly those on the left.
inline double cutThreshold(double lower, double upper) {
  // Each bound is halved before the addition so that the sum of two large values does not
  // overflow. For 1 and 2 the result is 1.5; for 3 and +infinity it is infinite, and the next line
  // falls back to 3.
  const double mid = 0.5 * lower + 0.5 * upper;
  return (mid == upper || !std::isfinite(mid)) ? lower : mid;
}

}  // namespace univariate_detail

// ---- Splitter ------------------------------------------------------------------------------

template <typename Stats, typename LeafValue>
Splitter<Stats, LeafValue>::Splitter(const arma::Row<float>& values, const arma::Row<float>& weights,
                                     std::uint32_t numOutputs, const Stats& shape)
    : values_(values),
      weights_(weights),
      numOutputs_(numOutputs),
      pool_(shape),
      childStatsByRange_(values.n_elem),
      partitionStatsByRange_(values.n_elem),
      cumulativeWeights_(weights.n_elem + 1, 0.0),
      scanLeft_(shape),
      scanRight_(shape),
      bestLeft_(shape),
      bestRight_(shape),
      loaded_(shape) {
  // Prefix sums with a leading 0: weights 1, 2, 3 give 0, 1, 3, 6, so positions 1..2 weigh 6 - 1 =
  // 5 without a loop.
  for (arma::uword k = 0; k < weights.n_elem; ++k) {
    cumulativeWeights_[k + 1] = cumulativeWeights_[k] + static_cast<double>(weights[k]);
  }
}

template <typename Stats, typename LeafValue>
Splitter<Stats, LeafValue>::~Splitter() = default;

// Weight of the positions start..end, both inclusive. A reversed range counts as empty and weighs
// 0. The index is widened before 1 is added so that the largest 32-bit end cannot wrap to 0.
template <typename Stats, typename LeafValue>
double Splitter<Stats, LeafValue>::rangeWeight(std::uint32_t start, std::uint32_t end) const {
  if (end < start) return 0.0;
  return cumulativeWeights_[static_cast<std::size_t>(end) + 1] - cumulativeWeights_[start];
}

// Loads the range's statistics into loaded_, a buffer shared by all calls, and returns a reference
// to it. The next call overwrites that buffer, so a caller that needs the values for longer must
// copy them, as scanCuts does.
template <typename Stats, typename LeafValue>
const typename Splitter<Stats, LeafValue>::Statistics& Splitter<Stats, LeafValue>::splitPartitionStats(
    const UnivariateSplitCandidate& candidate) const {
  const std::uint32_t* slot = partitionStatsByRange_.find(candidate.start, candidate.end);
  if (slot == nullptr) univariate_detail::throwMissingPartitionStats();
  pool_.load(*slot, loaded_);
  return loaded_;
}

template <typename Stats, typename LeafValue>
std::vector<OutputStats> Splitter<Stats, LeafValue>::partitionOutputStats(
    const UnivariateSplitCandidate& candidate) const {
  return splitPartitionStats(candidate).toOutputStats();
}

// Copies loaded_ for its shape alone; whatever it holds from an earlier load is cleared by the
// reset.
template <typename Stats, typename LeafValue>
typename Splitter<Stats, LeafValue>::Statistics Splitter<Stats, LeafValue>::emptyStats() const {
  Statistics stats = loaded_;
  stats.reset();
  return stats;
}

template <typename Stats, typename LeafValue>
void Splitter<Stats, LeafValue>::storePartitionStats(std::uint32_t start, std::uint32_t end, const Statistics& stats) {
  partitionStatsByRange_.assign(start, end, pool_.store(stats));
}

// Stores the two halves back to back and records just the left slot. makeChildren reads the right
// half at that slot plus 1, so nothing else may be stored in the pool between these two calls.
template <typename Stats, typename LeafValue>
void Splitter<Stats, LeafValue>::keepChildStats(std::uint32_t start, std::uint32_t end, const Statistics& left,
                                                const Statistics& right) {
  const std::uint32_t slot = pool_.store(left);
  pool_.store(right);
  childStatsByRange_.assign(start, end, slot);
}

template <typename Stats, typename LeafValue>
bool Splitter<Stats, LeafValue>::findBestSplit(UnivariateSplitCandidate& candidate, std::uint32_t minLeafSize) {
  return scanBestSplit(*this, candidate, minLeafSize);
}

// Splits the sorted positions into runs of equal code and gives each run its own statistics,
// either summed from the samples or copied from a given histogram. Codes 2, 2, 5, 5, 5, 7 give the
// starts 0, 2, 5, 6: three bins and a closing n. Once binStarts_ is filled, scanBestSplit works by
// bins.
template <typename Stats, typename LeafValue>
template <typename Self>
void Splitter<Stats, LeafValue>::useBins(const Self& self, std::span<const std::uint8_t> sortedCodes,
                                         const BinHistogram<Stats>* given) {
  if (sortedCodes.size() != values_.n_elem) throwInternal("useBins: one code per sorted position");
  binStarts_.clear();
  binStats_.clear();
  const auto n = static_cast<std::uint32_t>(sortedCodes.size());
  for (std::uint32_t k = 0; k < n; ++k) {
    if (k == 0 || sortedCodes[k] != sortedCodes[k - 1]) {
      if (k > 0 && sortedCodes[k] < sortedCodes[k - 1]) throwInternal("useBins: codes must ascend");
      binStarts_.push_back(k);
    }
  }
  // The closing n gives the last bin an end, so bin b always covers binStarts_[b] up to but not
  // including binStarts_[b + 1].
  binStarts_.push_back(n);
  const std::size_t numBins = binStarts_.size() - 1;
  binStats_.assign(numBins, emptyStats());
  if (given == nullptr) {
    Statistics drained = emptyStats();  // what the moves take from; never read
    for (std::size_t b = 0; b < numBins; ++b) {
      for (std::uint32_t k = binStarts_[b]; k < binStarts_[b + 1]; ++k) self.moveSample(drained, binStats_[b], k);
    }
    return;
  }
  // The sort made the sample lists; the given bins must describe exactly those.
  if (given->numBins() != numBins || given->stride != binStats_.front().data().size()) {
    throwInternal("useBins: the given histogram does not match the node's bins");
  }
  // Equal bin totals are not enough: each bin must also agree in code and sample count, or the
  // statistics would be attached to the wrong positions.
  for (std::size_t b = 0; b < numBins; ++b) {
    if (given->codes[b] != sortedCodes[binStarts_[b]] || given->counts[b] != binStarts_[b + 1] - binStarts_[b]) {
      throwInternal("useBins: the given histogram does not match the node's bins");
    }
    binStats_[b].assign(given->valuesOf(b), given->weights[b]);
  }
}

// Exports the bins built by useBins, and is empty if there are none. The codes passed here must be
// the ones useBins was given, because each bin's code is read at that bin's first position.
template <typename Stats, typename LeafValue>
BinHistogram<Stats> Splitter<Stats, LeafValue>::binHistogram(std::span<const std::uint8_t> sortedCodes) const {
  BinHistogram<Stats> histogram;
  if (binStarts_.empty()) return histogram;
  const std::size_t numBins = binStats_.size();
  histogram.stride = binStats_.front().data().size();
  histogram.zero = emptyStats();
  histogram.codes.reserve(numBins);
  histogram.counts.reserve(numBins);
  histogram.weights.reserve(numBins);
  histogram.values.reserve(numBins * histogram.stride);
  for (std::size_t b = 0; b < numBins; ++b) {
    histogram.append(sortedCodes[binStarts_[b]], binStarts_[b + 1] - binStarts_[b], binStats_[b]);
  }
  return histogram;
}

template <typename Stats, typename LeafValue>
template <typename Self>
bool Splitter<Stats, LeafValue>::scanBestSplit(const Self& self, UnivariateSplitCandidate& candidate,
                                               std::uint32_t minLeafSize) {
  const std::uint32_t start = candidate.start, end = candidate.end;
  if (!binStarts_.empty()) {
    // Histogram mode: the same cuts, visited per bin. Every range of the inner tree starts on a
    // bin boundary (the root at 0, a child at a cut); the last start is n > end.
    auto bin =
        static_cast<std::size_t>(std::upper_bound(binStarts_.begin(), binStarts_.end(), start) - binStarts_.begin()) -
        1;
    // upper_bound gives the first bin start beyond `start`, and the one before it is the bin
    // holding `start`. With starts 0, 2, 5, 6 and start 2 that is bin 1; start 3 also gives bin 1
    // but fails this test, since part of the bin would belong to another node.
    if (binStarts_[bin] != start) throwInternal("a histogram range must start on a bin boundary");
    // The step increments first, so begin one bin earlier. For bin 0 the unsigned index wraps
    // around and the first increment brings it back to 0.
    --bin;
    return scanCuts(self, candidate, minLeafSize, [this, &bin, end](Statistics& right, Statistics& left) {
      // The cut position is where the next bin starts. With starts 0, 2, 5, 6 and end 5 the steps
      // return 2 and 5, then 6 lies past the end and the scan stops before the last bin would
      // empty the right half.
      const std::uint32_t i = binStarts_[++bin + 1];
      if (i > end) return 0u;
      right.subtract(binStats_[bin]);
      left.merge(binStats_[bin]);
      return i;
    });
  }
  const float* values = values_.memptr();
  std::uint32_t i = start;
  return scanCuts(self, candidate, minLeafSize, [&self, &i, values, end](Statistics& right, Statistics& left) {
    // Stops at the first NaN or infinity, so non-finite values at the end of the range stay in the
    // right half and no cut is placed in front of them.
    if (++i > end || !std::isfinite(values[i])) return 0u;
    self.moveSample(right, left, i - 1);
    return i;
  });
}

// Runs the cut loop for either mode. Each call of `step` moves samples from right to left and
// returns the first position still on the right, or 0 when there are no more cuts. On success the
// candidate holds the best cut and the halves are kept for makeChildren; on false the candidate is
// unchanged.
template <typename Stats, typename LeafValue>
template <typename Self, typename Step>
bool Splitter<Stats, LeafValue>::scanCuts(const Self& self, UnivariateSplitCandidate& candidate,
                                          std::uint32_t minLeafSize, Step step) {
  Statistics& right = scanRight_;
  Statistics& left = scanLeft_;
  // A copy is needed because the scan takes samples out of it, while the reference returned points
  // into the shared buffer.
  right = self.splitPartitionStats(candidate);
  left.reset();
  // Two leaves of the minimum size must fit: with minLeafSize 5 a node of 9 samples is refused.
  // The 64-bit product keeps a huge minimum from wrapping to a small one.
  if (static_cast<std::uint64_t>(candidate.count) < 2 * static_cast<std::uint64_t>(minLeafSize) ||
      candidate.weight <= 0.0 || candidate.weight < 2.0 * minLeafWeight_) {
    return false;
  }

  const std::uint32_t start = candidate.start, end = candidate.end;
  const float* values = values_.memptr();
  const double* cumulative = cumulativeWeights_.data();
  double best = -std::numeric_limits<double>::infinity();
  bool found = false;
  // Tested on the static type Self, so a splitter without cannotReach and boundMargin still
  // compiles and has every eligible cut scored exactly.
  constexpr bool kBounded = requires(const Self& s, const Statistics& st) {
    s.cannotReach(st, st, 0.0, 0.0, 0.0);
    s.boundMargin(0.0);
  };
  double margin = 0.0;
  if constexpr (kBounded) margin = self.boundMargin(candidate.weight);
  const bool bounded = kBounded && skipBound_;

  // Positions are > start, so 0 ends the scan.
  for (std::uint32_t i = step(right, left); i != 0; i = step(right, left)) {
    const std::uint32_t leftCount = i - start, rightCount = end - i + 1;
    // The skips in this loop come after `step` has moved its samples, so the halves stay correct
    // for later cuts.
    if (leftCount < minLeafSize) continue;
    // The right half only shrinks from here on.
    if (rightCount < minLeafSize) break;
    const float lower = values[i - 1];
    const float upper = values[i];
    if (!std::isfinite(lower)) throwInternal("NaN value passed to findBestSplit");
    const float shiftedLower = lower + kValueGap;
    // Equal or nearly equal neighbours are not separated, since a threshold between them could not
    // tell them apart reliably.
    if (shiftedLower >= upper) continue;

    const double leftWeight = cumulative[i] - cumulative[start];
    const double rightWeight = cumulative[static_cast<std::size_t>(end) + 1] - cumulative[i];
    if (leftWeight < minLeafWeight_ || rightWeight < minLeafWeight_) continue;
    if constexpr (kBounded) {
      // A cut is taken only on a strictly better score: one whose score is surely at most the
      // best cannot change the result, so its exact impurities are not computed.
      if (bounded && self.cannotReach(left, right, leftWeight, rightWeight, best - margin)) continue;
    }
    const double leftImpurity = self.impurity(left, start, i - 1);
    const double rightImpurity = self.impurity(right, i, end);
    // The negated sum of weighted impurities; the node's own impurity is the same for every cut
    // and can be left out. Left weight 4 with impurity 0.5 and right weight 6 with 0.25 score -1.5
    // - 2 = -3.5.
    const double score = -rightWeight * rightImpurity - leftImpurity * leftWeight;
    // Ties keep the earlier, lower cut.
    if (score <= best) continue;

    best = score;
    found = true;
    recordCut(candidate, {i, leftWeight, rightWeight, leftImpurity, rightImpurity, score});
    // Copies, because later steps go on changing left and right.
    bestLeft_ = left;
    bestRight_ = right;
  }

  if (found) {
    // Called once, for the winning pair, and before the pair is stored, so that the children
    // receive the finished statistics.
    self.finishKept(bestLeft_, bestRight_);
    keepChildStats(start, end, bestLeft_, bestRight_);
  }
  return found;
}

// The gain is the node's share of the total weight (of the sample count when the total weight
// is 0) times its impurity decrease.
template <typename Stats, typename LeafValue>
void Splitter<Stats, LeafValue>::recordCut(UnivariateSplitCandidate& candidate, const CutScore& cut) const {
  const std::uint32_t i = cut.position;
  const double totalWeight = cumulativeWeights_.back();
  const double ratio = totalWeight > 0.0 ? candidate.weight / totalWeight
                                         : static_cast<double>(candidate.count) / static_cast<double>(values_.n_elem);
  // With start 0, end 9 and position 4 the left half is 0..3 with 4 samples and the right half
  // 4..9 with 6, as both ends are inclusive.
  candidate.threshold =
      univariate_detail::cutThreshold(static_cast<double>(values_[i - 1]), static_cast<double>(values_[i]));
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
  // For a node of weight 10 out of 20 with impurity 0.5, halves of weight 4 and 6 with impurities
  // 0.5 and 0.25 give 0.5 * (0.5 - 0.35) = 0.075.
  candidate.gain = ratio * (candidate.impurity - (cut.rightWeight / candidate.weight * cut.rightImpurity +
                                                  cut.leftWeight / candidate.weight * cut.leftImpurity));
}

// Turns the recorded cut into two nodes one level deeper. It needs a successful findBestSplit on
// the same range, and throws if no halves were kept for it.
template <typename Stats, typename LeafValue>
std::vector<UnivariateSplitCandidate> Splitter<Stats, LeafValue>::makeChildren(
    const UnivariateSplitCandidate& candidate) {
  const std::uint32_t* kept = childStatsByRange_.find(candidate.start, candidate.end);
  if (kept == nullptr) {
    throwInternal("Cannot make children for a class that has not found a best split");
  }
  // The children take over the pool slots of the kept halves, so no statistics are copied or
  // summed again.
  partitionStatsByRange_.assign(candidate.leftStart, candidate.leftEnd, *kept);
  partitionStatsByRange_.assign(candidate.rightStart, candidate.rightEnd, *kept + 1);

  auto child = [&candidate](std::uint32_t start, std::uint32_t end, std::uint32_t count, double weight, double impurity,
                            double upperBound) {
    UnivariateSplitCandidate made;
    made.depth = candidate.depth + 1;
    made.start = start;
    made.end = end;
    made.count = count;
    made.weight = weight;
    made.impurity = impurity;
    made.upperBound = upperBound;
    return made;
  };
  // The left child ends at the threshold and the right child inherits the parent's bound: a node
  // bounded by 10 and cut at 4 gives children bounded by 4 and 10.
  return {child(candidate.leftStart, candidate.leftEnd, candidate.leftCount, candidate.leftWeight,
                candidate.leftImpurity, candidate.threshold),
          child(candidate.rightStart, candidate.rightEnd, candidate.rightCount, candidate.rightWeight,
                candidate.rightImpurity, candidate.upperBound)};
}

}  // namespace qvx
