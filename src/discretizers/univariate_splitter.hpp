// The node record of the univariate inner tree and the criterion-specific splitters that
// score every cut of a contiguous range of a column's sorted finite values.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/types.hpp"
#include "criteria/poisson_sums.hpp"
#include "criteria/statistics.hpp"
#include "discretizers/bin_histogram.hpp"

namespace qvx {

// One node of the inner tree: an inclusive range of sorted positions and its best split.
struct UnivariateSplitCandidate {
  std::uint32_t depth = 0;
  std::uint32_t start = 0;  // inclusive range of sorted positions
  std::uint32_t end = 0;
  std::uint32_t count = 0;  // end - start + 1
  double weight = 0.0;
  double impurity = 0.0;
  double gain = 0.0;        // weight-share-scaled impurity decrease of the best split; 0 until found
  double threshold = 0.0;   // values <= threshold go left
  double upperBound = 0.0;  // inclusive upper bound of the node's values; +inf for the root
  std::uint32_t leftStart = 0;
  std::uint32_t leftEnd = 0;
  std::uint32_t rightStart = 0;
  std::uint32_t rightEnd = 0;
  std::uint32_t leftCount = 0;
  std::uint32_t rightCount = 0;
  double leftWeight = 0.0;
  double rightWeight = 0.0;
  double leftImpurity = 0.0;
  double rightImpurity = 0.0;
};

// Values keyed by an inclusive range (start, end) of sorted positions, start below the number of
// positions: one short chain per start (the ranges sharing a start are an inner-tree node and
// its leftmost descendants). References stay valid as entries are added.
template <typename T>
class RangeMap {
 public:
  explicit RangeMap(std::size_t numPositions) : heads_(numPositions, kNone) {}

  const T* find(std::uint32_t start, std::uint32_t end) const {
    if (start >= heads_.size()) return nullptr;
    for (std::uint32_t e = heads_[start]; e != kNone; e = entries_[e].next) {
      if (entries_[e].end == end) return &entries_[e].value;
    }
    return nullptr;
  }
  T* find(std::uint32_t start, std::uint32_t end) {
    return const_cast<T*>(static_cast<const RangeMap&>(*this).find(start, end));
  }
  // Inserts or replaces.
  void assign(std::uint32_t start, std::uint32_t end, T value) {
    if (T* existing = find(start, end)) {
      *existing = std::move(value);
      return;
    }
    entries_.push_back({end, heads_.at(start), std::move(value)});
    heads_[start] = static_cast<std::uint32_t>(entries_.size() - 1);
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  struct Entry {
    std::uint32_t end;
    std::uint32_t next;
    T value;
  };
  std::vector<std::uint32_t> heads_;
  std::deque<Entry> entries_;
};

// Statistics of the inner tree's nodes, one fixed-size slot each (the layout of one Stats) in a
// single array: storing a node's statistics allocates nothing once the array has grown.
template <typename Stats>
class StatisticsPool {
 public:
  explicit StatisticsPool(const Stats& shape) : stride_(shape.data().size()) {}
  std::uint32_t store(const Stats& stats) {
    const auto slot = static_cast<std::uint32_t>(weights_.size());
    values_.insert(values_.end(), stats.data().begin(), stats.data().end());
    weights_.push_back(stats.weight());
    return slot;
  }
  void load(std::uint32_t slot, Stats& out) const {
    out.assign(std::span<const double>(values_.data() + slot * stride_, stride_), weights_[slot]);
  }
  std::span<double> values(std::uint32_t slot) { return {values_.data() + slot * stride_, stride_}; }

 private:
  std::size_t stride_;
  std::vector<double> values_;
  std::vector<double> weights_;
};

// Scores ranges of the sorted finite samples of one node. Stats is the criterion's statistics
// type (criteria/statistics.hpp), LeafValue the per-output prediction of a leaf. Holds references
// to the sorted values, weights (and, in the concrete classes, targets); their owner keeps them
// alive.
template <typename Stats, typename LeafValue>
class Splitter {
 public:
  using Statistics = Stats;

  Splitter(const arma::Row<float>& values, const arma::Row<float>& weights, std::uint32_t numOutputs,
           const Stats& shape);
  virtual ~Splitter();
  Splitter(const Splitter&) = delete;
  Splitter& operator=(const Splitter&) = delete;

  virtual UnivariateSplitCandidate makeRoot() = 0;
  virtual LeafValue leafValue(const UnivariateSplitCandidate& candidate) const = 0;
  virtual double impurity(const UnivariateSplitCandidate& candidate) const = 0;
  virtual double impurity(const Statistics& stats, std::uint32_t start, std::uint32_t end) const = 0;
  // Records the best cut of the candidate's range into it; false (candidate unchanged) if none.
  virtual bool findBestSplit(UnivariateSplitCandidate& candidate, std::uint32_t minLeafSize);
  // The statistics of a node of the inner tree. The reference is valid until the next call.
  virtual const Statistics& splitPartitionStats(const UnivariateSplitCandidate& candidate) const;
  // The same as per-output sequences, as a discretizer's bins hold them.
  virtual std::vector<OutputStats> partitionOutputStats(const UnivariateSplitCandidate& candidate) const;
  virtual Statistics emptyStats() const;
  // Position `position` leaves `from` and joins `to`.
  virtual void moveSample(Statistics& from, Statistics& to, std::uint32_t position) const = 0;

  // The two children (left first) of a candidate whose best split was recorded.
  std::vector<UnivariateSplitCandidate> makeChildren(const UnivariateSplitCandidate& candidate);

  std::uint32_t numOutputs() const { return numOutputs_; }
  // Weight of [start, end]; 0 when end < start.
  double rangeWeight(std::uint32_t start, std::uint32_t end) const;
  // Test hook: false scores every cut exactly, without the bound that skips cuts that cannot win.
  void setSkipBound(bool enabled) { skipBound_ = enabled; }
  // Histogram mode: groups the sorted positions into bins, sortedCodes[k] the bin code at position
  // k (ascending, equal codes being equal values), and keeps every bin's statistics. The cut scan
  // then steps from one bin boundary to the next, moving a whole bin at once: the cuts it passes
  // over lie between equal values, which the per-sample scan passes over too, so it makes the
  // same cuts with the same scores whenever the sums are exact (e.g. unit weights and integer
  // targets); otherwise only the rounding of the sums differs. Self is the concrete splitter.
  // `given`, when not null, holds the bins' statistics already (summed by the caller, or a parent's
  // less its other children's): they are taken instead of summed, once their codes and counts are
  // checked against sortedCodes.
  template <typename Self>
  void useBins(const Self& self, std::span<const std::uint8_t> sortedCodes, const BinHistogram<Stats>* given = nullptr);
  // The bins useBins made, as a histogram (sortedCodes as given to it); empty when it did not run.
  BinHistogram<Stats> binHistogram(std::span<const std::uint8_t> sortedCodes) const;
  // The least weight either half of a cut must hold (0: no bound).
  void setMinLeafWeight(double weight) { minLeafWeight_ = weight; }

 protected:
  // The scan behind findBestSplit; Self is the concrete (final) class, so the per-sample calls
  // of moveSample and impurity are resolved at compile time. When Self offers
  // `cannotReach(left, right, leftWeight, rightWeight, threshold)` and `boundMargin(weight)`, a cut
  // whose upper bound is below the best score by more than the margin is not scored exactly.
  template <typename Self>
  bool scanBestSplit(const Self& self, UnivariateSplitCandidate& candidate, std::uint32_t minLeafSize);
  // The scan behind scanBestSplit: step(right, left) moves the samples before the next cut from
  // right to left and returns its position (the first of the right half), or 0 past the last.
  template <typename Self, typename Step>
  bool scanCuts(const Self& self, UnivariateSplitCandidate& candidate, std::uint32_t minLeafSize, Step step);
  // Called with the statistics of the best split before they are kept; Self may adjust them.
  void finishKept(Statistics&, Statistics&) const {}

  // One scored cut: position i starts the right half [i, end].
  struct CutScore {
    std::uint32_t position = 0;
    double leftWeight = 0.0;
    double rightWeight = 0.0;
    double leftImpurity = 0.0;
    double rightImpurity = 0.0;
    double score = 0.0;  // -rightWeight * rightImpurity - leftImpurity * leftWeight
  };
  // Writes the cut into the candidate as its best split (everything but the statistics).
  void recordCut(UnivariateSplitCandidate& candidate, const CutScore& cut) const;

  void storePartitionStats(std::uint32_t start, std::uint32_t end, const Statistics& stats);
  // Keeps {left, right} as the statistics of the range's best split.
  void keepChildStats(std::uint32_t start, std::uint32_t end, const Statistics& left, const Statistics& right);

  const arma::Row<float>& values_;
  const arma::Row<float>& weights_;
  std::uint32_t numOutputs_;
  StatisticsPool<Stats> pool_;
  // The slot of the kept left statistics of each range's best split; the right one follows it.
  RangeMap<std::uint32_t> childStatsByRange_;
  // The slot of the statistics of every range that is a node of the inner tree.
  RangeMap<std::uint32_t> partitionStatsByRange_;
  std::vector<double> cumulativeWeights_;  // n + 1 entries; entry k + 1 = entry k + weight at k
  // Scratch of the scan and of splitPartitionStats, reused so that a scan allocates nothing.
  Statistics scanLeft_, scanRight_, bestLeft_, bestRight_;
  mutable Statistics loaded_;
  bool skipBound_ = true;
  double minLeafWeight_ = 0.0;
  // Histogram mode (else empty): the first sorted position of every bin, then the number of
  // positions; and every bin's statistics.
  std::vector<std::uint32_t> binStarts_;
  std::vector<Statistics> binStats_;
};

using ClassificationSplitterBase = Splitter<ClassWeights, std::vector<std::uint32_t>>;
using RegressionSplitterBase = Splitter<SquaredErrorSums, std::vector<float>>;
extern template class Splitter<ClassWeights, std::vector<std::uint32_t>>;
extern template class Splitter<SquaredErrorSums, std::vector<float>>;

// The node of the whole range 0..n-1 (no upper bound on its values), before any split is searched.
UnivariateSplitCandidate rootCandidate(std::uint32_t n, double weight, double impurity);

// Per-class summed weights per output.
class ClassificationSplitter : public ClassificationSplitterBase {
 public:
  ClassificationSplitter(const arma::Row<float>& values, const arma::Row<float>& weights, const LabelMatrix& y,
                         std::vector<std::uint32_t> nClassesPerOutput);

  UnivariateSplitCandidate makeRoot() override;
  // Per output the class of largest weight, the lowest class among equal maxima.
  std::vector<std::uint32_t> leafValue(const UnivariateSplitCandidate& candidate) const override;
  Statistics emptyStats() const override;
  // Defined here so that the scan, which calls it once per sample, inlines it.
  void moveSample(Statistics& from, Statistics& to, std::uint32_t position) const override {
    qvx::moveSample(from, to, y_, position, weights_[position]);
  }
  double impurity(const UnivariateSplitCandidate& candidate) const override;
  using ClassificationSplitterBase::impurity;

  // The scan's right side is its total minus what moved left: with weights of very different
  // sizes a class with nothing left can round below zero. Clamped once, for the split kept,
  // rather than on every move of the scan.
  void finishKept(Statistics& left, Statistics& right) const {
    left.clampNonNegative();
    right.clampNonNegative();
  }
  // Rounding allowance of a cut's bound: the exact and the estimated impurities are sums of a few
  // terms per class, each within a few ulps; this margin exceeds their error by orders of magnitude.
  double boundMargin(double weight) const { return 1e-10 * weight * static_cast<double>(totalClasses_ + numOutputs_); }
  // Whether -(rightWeight * g(right) + leftWeight * g(left)) / scale < threshold, where g is the
  // Gini impurity computed as 1 - sum c^2 / (sum c)^2; up to rounding, which the caller's margin
  // covers. One output: the two fractions over one denominator, without a division. More outputs:
  // one division per output and side.
  bool cutScoreBelow(const Statistics& left, const Statistics& right, double leftWeight, double rightWeight,
                     double threshold, double scale) const {
    if (numOutputs_ == 1) {
      const std::span<const double> l = left.counts(0), r = right.counts(0);
      // Two and three classes get loops of fixed length, which the compiler unrolls into
      // independent chains: the bound is computed once per sample of the scan.
      switch (l.size()) {
        case 2:
          return oneOutputScoreBelow<2>(l.data(), r.data(), 2, leftWeight, rightWeight, threshold, scale);
        case 3:
          return oneOutputScoreBelow<3>(l.data(), r.data(), 3, leftWeight, rightWeight, threshold, scale);
        default:
          return oneOutputScoreBelow<0>(l.data(), r.data(), l.size(), leftWeight, rightWeight, threshold, scale);
      }
    }
    return -(rightWeight * right.giniEstimate() + leftWeight * left.giniEstimate()) / scale < threshold;
  }

  // One output's bound; Classes > 0 fixes the class count at compile time, 0 reads `classes`.
  template <std::size_t Classes>
  static bool oneOutputScoreBelow(const double* l, const double* r, std::size_t classes, double leftWeight,
                                  double rightWeight, double threshold, double scale) {
    const std::size_t n = Classes > 0 ? Classes : classes;
    double sumLeft = 0.0, squaresLeft = 0.0, sumRight = 0.0, squaresRight = 0.0;
    for (std::size_t c = 0; c < n; ++c) {
      sumLeft += l[c];
      squaresLeft += l[c] * l[c];
      sumRight += r[c];
      squaresRight += r[c] * r[c];
    }
    // An empty side, or values out of range (not finite, or a denominator that underflows),
    // makes the comparison false: the cut is then scored exactly.
    if (!(sumLeft > 0.0) || !(sumRight > 0.0)) return false;
    const double left2 = sumLeft * sumLeft, right2 = sumRight * sumRight;
    const double numerator = rightWeight * squaresRight * left2 + leftWeight * squaresLeft * right2;
    return numerator < (threshold * scale + rightWeight + leftWeight) * (left2 * right2);
  }

 protected:
  const LabelMatrix& y_;
  std::vector<std::uint32_t> nClassesPerOutput_;
  std::uint32_t totalClasses_ = 0;
};

class GiniSplitter final : public ClassificationSplitter {
 public:
  using ClassificationSplitter::ClassificationSplitter;
  using ClassificationSplitter::impurity;
  double impurity(const Statistics& stats, std::uint32_t start, std::uint32_t end) const override;
  bool findBestSplit(UnivariateSplitCandidate& candidate, std::uint32_t minLeafSize) override;
  // True when the cut's score -(rightWeight * gini(right) + leftWeight * gini(left)) is surely
  // below `threshold` (the best score less the rounding margin).
  bool cannotReach(const Statistics& left, const Statistics& right, double leftWeight, double rightWeight,
                   double threshold) const {
    return cutScoreBelow(left, right, leftWeight, rightWeight, threshold, 1.0);
  }
};

class EntropySplitter final : public ClassificationSplitter {
 public:
  using ClassificationSplitter::ClassificationSplitter;
  using ClassificationSplitter::impurity;
  double impurity(const Statistics& stats, std::uint32_t start, std::uint32_t end) const override;
  bool findBestSplit(UnivariateSplitCandidate& candidate, std::uint32_t minLeafSize) override;
  // Entropy (base 2) is at least Gini / ln 2 (Shannon entropy is at least the collision entropy
  // -log2(sum p^2) >= (1 - sum p^2) / ln 2), so the Gini score scaled by 1 / ln 2 bounds the cut's.
  bool cannotReach(const Statistics& left, const Statistics& right, double leftWeight, double rightWeight,
                   double threshold) const {
    return cutScoreBelow(left, right, leftWeight, rightWeight, threshold, kLn2);
  }

 private:
  static constexpr double kLn2 = 0.6931471805599453;
};

// Any criterion of per-output target sums (TargetSums, e.g. squared error's {sum w*y, sum w*y^2}):
// the sums move with the scan, the impurity is the statistics' own, a leaf predicts the mean.
// Defined here so that a new sums type needs no splitter code of its own.
template <TargetSums Sums>
class SumsSplitter final : public Splitter<Sums, std::vector<float>> {
  using Base = Splitter<Sums, std::vector<float>>;

 public:
  using Statistics = Sums;

  SumsSplitter(const arma::Row<float>& values, const arma::Row<float>& weights, const FloatMatrix& y)
      : Base(values, weights, static_cast<std::uint32_t>(y.n_rows), Sums(static_cast<std::uint32_t>(y.n_rows))),
        y_(y) {}

  UnivariateSplitCandidate makeRoot() override {
    const auto n = static_cast<std::uint32_t>(y_.n_cols);
    Statistics& stats = this->scanRight_;
    stats.reset();
    for (std::uint32_t k = 0; k < n; ++k) stats.add(y_, k, this->weights_[k]);
    const double rootImpurity = impurity(stats, 0, n - 1);
    this->storePartitionStats(0, n - 1, stats);
    return rootCandidate(n, this->rangeWeight(0, n - 1), rootImpurity);
  }
  // Per output the weighted mean. A leaf of zero weight (only zero-weight samples) predicts 0
  // rather than failing the whole fit: zero sample weights are valid input.
  std::vector<float> leafValue(const UnivariateSplitCandidate& candidate) const override {
    std::vector<float> means(this->numOutputs_, 0.0f);
    if (candidate.weight <= 0.0) return means;
    const Statistics& stats = this->splitPartitionStats(candidate);
    for (std::uint32_t o = 0; o < this->numOutputs_; ++o) {
      means[o] = static_cast<float>(stats.mean(o, candidate.weight));
    }
    return means;
  }
  double impurity(const UnivariateSplitCandidate& candidate) const override {
    return impurity(this->splitPartitionStats(candidate), candidate.start, candidate.end);
  }
  double impurity(const Statistics& stats, std::uint32_t start, std::uint32_t end) const override {
    return stats.impurity(this->rangeWeight(start, end));
  }
  bool findBestSplit(UnivariateSplitCandidate& candidate, std::uint32_t minLeafSize) override {
    return this->scanBestSplit(*this, candidate, minLeafSize);
  }
  Statistics emptyStats() const override { return Sums(this->numOutputs_); }
  void moveSample(Statistics& from, Statistics& to, std::uint32_t position) const override {
    qvx::moveSample(from, to, y_, position, this->weights_[position]);
  }

 private:
  const FloatMatrix& y_;
};

using SquaredErrorSplitter = SumsSplitter<SquaredErrorSums>;
extern template class SumsSplitter<SquaredErrorSums>;
using PoissonSplitter = SumsSplitter<PoissonSums>;
extern template class Splitter<PoissonSums, std::vector<float>>;
extern template class SumsSplitter<PoissonSums>;
extern template bool RegressionSplitterBase::scanBestSplit<SquaredErrorSplitter>(const SquaredErrorSplitter&,
                                                                                 UnivariateSplitCandidate&,
                                                                                 std::uint32_t);

}  // namespace qvx

#include "discretizers/univariate_splitter_impl.hpp"  // IWYU pragma: keep
