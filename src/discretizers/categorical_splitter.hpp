// The engine of the categorical inner tree: statistics, impurity and prediction of sample
// lists, and the search for the one category that best separates a node's samples.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/fit_control.hpp"
#include "common/types.hpp"
#include "criteria/poisson_sums.hpp"
#include "criteria/statistics.hpp"

namespace qvx {

// One node of the growing categorical tree (the element type of the growth loop).
struct CategoricalSplitCandidate {
  std::uint32_t depth = 0;
  std::uint32_t nodeIndex = 0;            // entry in the discretizer's routing chain
  std::vector<std::uint32_t> samples;     // column indices of X, ascending
  std::vector<std::uint32_t> categories;  // category columns still available, in featureIndices order
  std::uint32_t count = 0;                // samples.size()
  double weight = 0.0;                    // summed weight of the samples
  double impurity = 0.0;
  double gain = 0.0;                       // impurity decrease of the best split; 0 until one is found
  std::uint32_t splitCategory = 0;         // best split: its category column,
  std::vector<std::uint32_t> hotSamples;   // the samples in that category
  std::vector<std::uint32_t> coldSamples;  // and the others, both in sample order
  bool terminal = false;                   // holds one category's samples only; never split
};

// Works on lists of sample indices (columns of X). The criterion-specific part is the three
// virtual operations; the split search is shared.
template <typename LeafStats, typename LeafValue>
class CategoricalSplitter {
 public:
  using SampleList = std::span<const std::uint32_t>;

  // weights: one per column of X. All three references must outlive the splitter.
  CategoricalSplitter(const FloatMatrix& X, std::span<const float> weights,
                      const std::vector<std::uint32_t>& featureIndices);
  virtual ~CategoricalSplitter() = default;
  CategoricalSplitter(const CategoricalSplitter&) = delete;
  CategoricalSplitter& operator=(const CategoricalSplitter&) = delete;

  virtual LeafValue leafValue(SampleList samples) const = 0;
  virtual double impurity(SampleList samples) const = 0;
  virtual std::vector<LeafStats> stats(SampleList samples) const = 0;

  // Sum of the samples' weights in double, in list order; 0 for an empty list.
  double weightOf(SampleList samples) const;
  // All columns of X, all categories, depth 0, node 0.
  CategoricalSplitCandidate makeRoot() const;
  // Records the category whose hot/cold split lowers the weighted impurity most.
  bool findBestSplit(CategoricalSplitCandidate& candidate, std::uint32_t minLeafSize);
  // Rest first, then the terminal hot child. The split's sample lists move into the children.
  std::vector<CategoricalSplitCandidate> makeChildren(CategoricalSplitCandidate& candidate) const;
  // The value of X at (row, sample): a category column of one sample.
  float valueAt(std::uint32_t row, std::uint32_t sample) const { return X_.at(row, sample); }
  // Told each category scanned (nullptr: nobody); a node with many categories is a long step.
  void setStopPoller(StopPoller* poller) { stopPoller_ = poller; }
  // The least weight of either side of a split (0: no bound).
  void setMinLeafWeight(double weight) { minLeafWeight_ = weight; }

 protected:
  const FloatMatrix& X_;
  std::span<const float> weights_;
  const std::vector<std::uint32_t>& featureIndices_;

 private:
  // Scratch lists reused by every category scan, so a scan allocates nothing once they have grown.
  std::vector<std::uint32_t> hot_, cold_, bestHot_, bestCold_;
  StopPoller* stopPoller_ = nullptr;
  double minLeafWeight_ = 0.0;
};

extern template class CategoricalSplitter<OutputStats, std::vector<std::uint32_t>>;
extern template class CategoricalSplitter<OutputStats, std::vector<float>>;

// Gini or entropy over per-output class weights; the leaf value is the heaviest class per output.
class CategoricalClassificationSplitter final : public CategoricalSplitter<OutputStats, std::vector<std::uint32_t>> {
 public:
  CategoricalClassificationSplitter(const FloatMatrix& X, std::span<const float> weights,
                                    const std::vector<std::uint32_t>& featureIndices, const LabelMatrix& y,
                                    std::vector<std::uint32_t> nClassesPerOutput, Criterion criterion);

  std::vector<std::uint32_t> leafValue(SampleList samples) const override;
  double impurity(SampleList samples) const override;
  std::vector<OutputStats> stats(SampleList samples) const override;

 private:
  // Leaves the samples' class weights in weights_.
  void accumulate(SampleList samples) const;

  const LabelMatrix& y_;
  std::uint32_t numOutputs_;
  Criterion criterion_;
  mutable ClassWeights classWeights_;
};

// Regression over the statistics type Stats: target sums (squared error: {sum w*y, sum w*y^2} per
// output, weighted mean) or the samples' weighted medians (absolute error: no per-bin statistics,
// weighted median and mean absolute deviation of the targets).
template <typename Stats>
class CategoricalRegressionSplitter final : public CategoricalSplitter<OutputStats, std::vector<float>> {
 public:
  CategoricalRegressionSplitter(const FloatMatrix& X, std::span<const float> weights,
                                const std::vector<std::uint32_t>& featureIndices, const FloatMatrix& y);

  std::vector<float> leafValue(SampleList samples) const override;
  double impurity(SampleList samples) const override;
  std::vector<OutputStats> stats(SampleList samples) const override;

 private:
  // Leaves the samples' statistics in stats_.
  void accumulate(SampleList samples) const;

  const FloatMatrix& y_;
  std::uint32_t numOutputs_;
  mutable Stats stats_;
};

extern template class CategoricalRegressionSplitter<SquaredErrorSums>;
extern template class CategoricalRegressionSplitter<PoissonSums>;
extern template class CategoricalRegressionSplitter<WeightedMedianSamples>;

}  // namespace qvx
