// The univariate discretizer: a small CART-style tree over one continuous column whose leaves
// are consecutive value intervals, plus a last bin reserved for NaN and infinite values.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/types.hpp"
#include "discretizers/absolute_error_splitter.hpp"
#include "discretizers/inner_discretizer.hpp"
#include "discretizers/univariate_splitter.hpp"

namespace qvx {

// Shared by the four variants. StatsT is the splitter's statistics type (criteria/statistics.hpp);
// LeafValue the per-output prediction of a learned bin.
template <typename StatsT, typename LeafValue>
class UnivariateDiscretizer : public UnivariateThresholds, public virtual InnerDiscretizer {
 public:
  UnivariateDiscretizer();
  ~UnivariateDiscretizer() override;
  UnivariateDiscretizer(const UnivariateDiscretizer&) = delete;
  UnivariateDiscretizer& operator=(const UnivariateDiscretizer&) = delete;

  std::uint32_t numLeaves() const override;
  void binSamples(const FloatMatrix& X, arma::Row<std::uint32_t>& out) const override;
  // Reads only the first value.
  std::uint32_t binForValues(std::span<const float> featureValues) const override;
  // Inclusive upper bound of every learned bin, ending with +inf; empty before training.
  const std::vector<double>& thresholds() const override;
  // {"kind": "univariate", "thresholds": the bounds above}.
  PlainRecord describe() const override;
  // Turns this new discretizer into the described trained one, reading the column use.routingColumns(0).
  // The bounds must ascend strictly and end with +inf, every other one finite. The leaf values
  // are training output only and stay empty.
  void restore(const PlainReader& description, DiscretizerUse use);

  // The splitter's prediction of every learned bin.
  const std::vector<LeafValue>& leafValues() const { return leafValues_; }
  std::uint32_t featureIndex() const { return featureIndex_; }
  // The column routing reads becomes columns(0).
  void rebindColumns(const IndexColumn& columns) override;

  void releaseTrainingData() override;
  std::size_t retainedTrainingEntries() const override;

  // Histogram mode, for the next training only: `given` (nullptr: none) is the column's histogram
  // over the training samples, taken instead of summing it when the column is scanned by bins
  // (the caller keeps it alive through the training); with `keep`, the histogram the scan used is
  // kept for takeBinHistogram.
  void setBinHistogram(const BinHistogram<StatsT>* given, bool keep) {
    givenBins_ = given;
    keepBins_ = keep;
  }
  // The kept histogram, moved out; empty when the last training did not scan by bins.
  BinHistogram<StatsT> takeBinHistogram() { return std::move(keptBins_); }

 protected:
  using SplitterType = Splitter<StatsT, LeafValue>;
  using Statistics = StatsT;

  // The training steps shared by the variants, from the trained column on: sorts once
  // (finite values ascending, then the non-finite samples in column order), accumulates the NaN
  // bin into nanStats (a zero accumulator on entry), and returns the finite order with
  // its values and weights. An empty order means there is no finite value to grow a tree on.
  // In histogram mode (bin codes given, see setBinCodes) the sort is a counting sort by bin code,
  // which orders as the value sort does, and `codes` holds the code of every sorted position.
  struct SortedSamples {
    IndexColumn finiteOrder;
    arma::Row<float> values;
    arma::Row<float> weights;
    std::vector<std::uint8_t> codes;
  };
  template <typename Targets>
  SortedSamples prepareSamples(const FloatMatrix& X, std::uint32_t featureIndex, const WeightRow& sampleWeights,
                               const Targets& y, Statistics nanStatsZero);
  // The histogram mode's sort: the finite samples in (code, column) order and the non-finite ones in
  // column order; false, with the outputs untouched, when a finite value of the column has no code.
  bool sortByCode(const FloatMatrix& X, std::uint32_t featureIndex, std::vector<std::uint32_t>& finiteColumns,
                  std::vector<std::uint8_t>& codes, std::vector<std::uint32_t>& nonFinite) const;
  // Grows the tree and turns its leaves into bins; a failure leaves the discretizer untrained.
  void growAndProcess(SplitterType& splitter, const IndexColumn& finiteOrder, std::uint32_t minLeafSize,
                      double minGainSplit, std::uint32_t maxDepth, std::uint32_t maxLeafNodes);

  void buildTree(SplitterType& splitter, std::uint32_t minLeafSize, double minGainSplit, std::uint32_t maxDepth,
                 std::uint32_t maxLeafNodes);
  void processLeaves(SplitterType& splitter, const IndexColumn& finiteOrder);
  // Moves every finite threshold onto the largest of the ascending values at or below it: the same
  // values stay on each side.
  void placeThresholdsOnValues(const arma::Row<float>& sortedValues);
  std::uint32_t binOf(float value) const;

  std::uint32_t buildState_ = 0;  // 0 new, 1 tree grown, 2 leaves turned into bins
  std::uint32_t featureIndex_ = 0;
  std::vector<LeafValue> leafValues_;
  std::vector<double> thresholds_;
  // The growing tree's leaves, kept from buildTree to processLeaves only: every candidate made,
  // and per sorted position the index in grown_ of the live leaf starting there (kNoLeaf when
  // none). Leaves are disjoint ranges covering the order, so a start names one leaf and
  // ascending starts are ascending values.
  static constexpr std::uint32_t kNoLeaf = 0xFFFFFFFFu;
  std::vector<UnivariateSplitCandidate> grown_;
  std::vector<std::uint32_t> leafAtStart_;
  Statistics nanStats_;
  std::uint32_t nanCount_ = 0;
  double nanWeight_ = 0.0;
  std::vector<std::uint32_t> nanSamples_;  // ascending column order
  const BinHistogram<StatsT>* givenBins_ = nullptr;
  bool keepBins_ = false;
  BinHistogram<StatsT> keptBins_;
};

extern template class UnivariateDiscretizer<ClassWeights, std::vector<std::uint32_t>>;
extern template class UnivariateDiscretizer<SquaredErrorSums, std::vector<float>>;
extern template class UnivariateDiscretizer<PoissonSums, std::vector<float>>;

// SplitterT: GiniSplitter or EntropySplitter.
template <typename SplitterT>
class UnivariateClassificationDiscretizer : public UnivariateDiscretizer<ClassWeights, std::vector<std::uint32_t>>,
                                            public ClassificationDiscretizer {
 public:
  UnivariateClassificationDiscretizer();
  ~UnivariateClassificationDiscretizer() override;

  void train(const FloatMatrix& X, const IndexColumn& features, const LabelMatrix& y,
             const std::vector<std::uint32_t>& nClassesPerOutput, std::uint32_t minLeafSize, double minGainSplit,
             std::uint32_t maxDepth, std::uint32_t maxLeafNodes, const WeightRow& sampleWeights) override;
};

// SplitterT: a regression splitter (SquaredErrorSplitter, AbsoluteErrorSplitter, ...); the base
// accumulates the splitter's own statistics type, so a new one needs only the instantiations.
template <typename SplitterT>
class UnivariateRegressionDiscretizer
    : public UnivariateDiscretizer<typename SplitterT::Statistics, std::vector<float>>,
      public RegressionDiscretizer {
 public:
  UnivariateRegressionDiscretizer();
  ~UnivariateRegressionDiscretizer() override;

  void train(const FloatMatrix& X, const IndexColumn& features, const FloatMatrix& y, std::uint32_t minLeafSize,
             double minGainSplit, std::uint32_t maxDepth, std::uint32_t maxLeafNodes,
             const WeightRow& sampleWeights) override;
};

extern template class UnivariateClassificationDiscretizer<GiniSplitter>;
extern template class UnivariateClassificationDiscretizer<EntropySplitter>;
extern template class UnivariateRegressionDiscretizer<SquaredErrorSplitter>;
extern template class UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>;
extern template class UnivariateRegressionDiscretizer<PoissonSplitter>;

}  // namespace qvx
