// The node record of the univariate inner tree and the criterion-specific splitters that
// score every cut of a contiguous range of a column's sorted finite values.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "common/types.hpp"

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

// Scores ranges of the sorted finite samples of one node. LeafStats is one output's statistic,
// LeafValue the per-output prediction of a leaf. Holds references to the sorted values, weights
// (and, in the concrete classes, targets); their owner keeps them alive.
template <typename LeafStats, typename LeafValue>
class Splitter {
 public:
  using Statistics = std::vector<LeafStats>;  // one LeafStats per output

  Splitter(const arma::Row<float>& values, const arma::Row<float>& weights, std::uint32_t numOutputs);
  virtual ~Splitter();
  Splitter(const Splitter&) = delete;
  Splitter& operator=(const Splitter&) = delete;

  virtual UnivariateSplitCandidate makeRoot() = 0;
  virtual LeafValue leafValue(const UnivariateSplitCandidate& candidate) const = 0;
  virtual double impurity(const UnivariateSplitCandidate& candidate) const = 0;
  virtual double impurity(const Statistics& stats, std::uint32_t start, std::uint32_t end) const = 0;
  // Records the best cut of the candidate's range into it; false (candidate unchanged) if none.
  virtual bool findBestSplit(UnivariateSplitCandidate& candidate, std::uint32_t minLeafSize);
  virtual const Statistics& splitPartitionStats(const UnivariateSplitCandidate& candidate) const;
  virtual Statistics emptyStats() const;
  // Position `position` leaves `from` and joins `to`.
  virtual void moveSample(Statistics& from, Statistics& to, std::uint32_t position) const = 0;

  // The two children (left first) of a candidate whose best split was recorded.
  std::vector<UnivariateSplitCandidate> makeChildren(const UnivariateSplitCandidate& candidate);

  std::uint32_t numOutputs() const { return numOutputs_; }
  // Weight of [start, end]; 0 when end < start.
  double rangeWeight(std::uint32_t start, std::uint32_t end) const;

 protected:
  // The scan behind findBestSplit; Self is the concrete (final) class, so the per-sample calls
  // of moveSample and impurity are resolved at compile time.
  template <typename Self>
  bool scanBestSplit(const Self& self, UnivariateSplitCandidate& candidate, std::uint32_t minLeafSize);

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

  void storePartitionStats(std::uint32_t start, std::uint32_t end, Statistics stats);

  const arma::Row<float>& values_;
  const arma::Row<float>& weights_;
  std::uint32_t numOutputs_;
  // The kept {left, right} statistics of each range's best split.
  RangeMap<std::array<Statistics, 2>> childStatsByRange_;
  // The statistics of every range that is a node of the inner tree.
  RangeMap<Statistics> partitionStatsByRange_;
  std::vector<double> cumulativeWeights_;  // n + 1 entries; entry k + 1 = entry k + weight at k
  // Scratch of the scan, reused so that a scan allocates only for the statistics it keeps.
  Statistics scanLeft_, scanRight_, bestLeft_, bestRight_, zeroStats_;
  bool zeroStatsReady_ = false;
};

using ClassificationSplitterBase = Splitter<OutputStats, std::vector<std::uint32_t>>;
using RegressionSplitterBase = Splitter<OutputStats, std::vector<float>>;
extern template class Splitter<OutputStats, std::vector<std::uint32_t>>;
extern template class Splitter<OutputStats, std::vector<float>>;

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
  void moveSample(Statistics& from, Statistics& to, std::uint32_t position) const override;

 protected:
  // Clamps the class weights of the split just found (when `found`) at zero; returns `found`.
  bool keptCountsNonNegative(const UnivariateSplitCandidate& candidate, bool found);

  const LabelMatrix& y_;
  std::vector<std::uint32_t> nClassesPerOutput_;
};

class GiniSplitter final : public ClassificationSplitter {
 public:
  using ClassificationSplitter::ClassificationSplitter;
  double impurity(const UnivariateSplitCandidate& candidate) const override;
  double impurity(const Statistics& stats, std::uint32_t start, std::uint32_t end) const override;
  bool findBestSplit(UnivariateSplitCandidate& candidate, std::uint32_t minLeafSize) override;
};

class EntropySplitter final : public ClassificationSplitter {
 public:
  using ClassificationSplitter::ClassificationSplitter;
  double impurity(const UnivariateSplitCandidate& candidate) const override;
  double impurity(const Statistics& stats, std::uint32_t start, std::uint32_t end) const override;
  bool findBestSplit(UnivariateSplitCandidate& candidate, std::uint32_t minLeafSize) override;
};

// Statistics per output: {sum w*y, sum w*y^2}.
class SquaredErrorSplitter final : public RegressionSplitterBase {
 public:
  SquaredErrorSplitter(const arma::Row<float>& values, const arma::Row<float>& weights, const FloatMatrix& y);

  UnivariateSplitCandidate makeRoot() override;
  // Per output the weighted mean; fails on a leaf of weight <= 0.
  std::vector<float> leafValue(const UnivariateSplitCandidate& candidate) const override;
  double impurity(const UnivariateSplitCandidate& candidate) const override;
  double impurity(const Statistics& stats, std::uint32_t start, std::uint32_t end) const override;
  bool findBestSplit(UnivariateSplitCandidate& candidate, std::uint32_t minLeafSize) override;
  Statistics emptyStats() const override;
  void moveSample(Statistics& from, Statistics& to, std::uint32_t position) const override;

 private:
  const FloatMatrix& y_;
};

}  // namespace qvx
