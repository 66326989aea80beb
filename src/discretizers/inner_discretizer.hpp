// The discretizer hierarchy shared by all inner discretizers: the trained per-bin state,
// the routing operations and the task-specific `train` entry points.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "common/errors.hpp"
#include "common/fit_control.hpp"
#include "common/plain_data.hpp"
#include "common/types.hpp"

namespace qvx {

// Selects the discretizer the factories build for a logical feature.
enum class DiscretizerInputKind : int { Numeric = 0, Categorical = 1 };

// Per-bin summaries a restored discretizer reports, one entry per bin (stats: per bin, per output).
struct BinSummaries {
  std::vector<std::uint32_t> sampleCounts;
  std::vector<double> weights;
  BinStats stats;
};

// What the node that routes with a restored discretizer fixes about it: a description holds only
// what training learned, the rest comes from here.
struct DiscretizerUse {
  Criterion criterion;
  std::vector<FeatureInfo> features;  // the node's logical features: one, or two for a pair
  IndexColumn routingColumns;         // their columns joined, in order: what routing passes in
  std::uint32_t numBins = 0;          // the length of the node's bin-to-partition map
  BinSummaries bins;                  // numBins entries each (stats may be empty)
};

// Polymorphic root, used only to test a discretizer's concrete kind at run time.
class InnerDiscretizerBase {
 public:
  virtual ~InnerDiscretizerBase() = default;
};

[[noreturn]] inline void throwUntrained() {
  throwInternal("Cannot use discretizer outputs without first training it");
}

// The trained state common to every discretizer. Bins are numbered from 0; the per-bin
// sequences all have one entry per bin. LeafStats is one output's statistic of one bin.
template <typename LeafStats>
class InnerDiscretizerT : public InnerDiscretizerBase {
 public:
  using Stats = LeafStats;
  ~InnerDiscretizerT() override = default;

  virtual std::uint32_t numLeaves() const { return numLeaves_; }
  virtual bool isTrained() const { return status_ == 1; }

  // out[i] = bin of column i of X (rows of X are physical feature columns, as in training).
  virtual void binSamples(const FloatMatrix& X, arma::Row<std::uint32_t>& out) const = 0;
  // After training on a matrix holding only this feature's rows (0, 1, ...): the X rows they
  // were copied from, which routing then reads. Only single-column discretizers support it.
  virtual void rebindColumns(const IndexColumn& columns) {
    (void)columns;
    throwInternal("this discretizer cannot be trained on a copy of its rows alone");
  }
  // Bin of one sample given its values in the trained columns, in their order.
  virtual std::uint32_t binForValues(std::span<const float> featureValues) const = 0;

  // Per bin: training samples (column indices of the X given to train).
  virtual const std::vector<std::vector<std::uint32_t>>& leafSamples() const { return requireTrained(leafSamples_); }
  virtual std::vector<std::vector<std::uint32_t>>& leafSamples() { return requireTrained(leafSamples_); }
  virtual const std::vector<std::uint32_t>& leafSampleCounts() const { return requireTrained(leafSampleCounts_); }
  virtual std::vector<std::uint32_t>& leafSampleCounts() { return requireTrained(leafSampleCounts_); }
  virtual const std::vector<double>& leafWeights() const { return requireTrained(leafWeights_); }
  virtual std::vector<double>& leafWeights() { return requireTrained(leafWeights_); }

  // Per bin, per output statistics.
  const std::vector<std::vector<LeafStats>>& leafStats() const { return requireTrained(leafStats_); }

  // Number of bins of the trained discretizer, the reserved missing-value bin included.
  std::uint32_t numBins() const { return requireTrained(numBins_); }

  // Frees what only training and the branch search read: the per-bin sample lists, counts,
  // weights and statistics (the node that adopts the discretizer keeps its own copies of the
  // summaries) and any working data of the concrete kind. Routing and describe() are unchanged.
  // Swapped with empty containers: clearing would keep the capacity.
  virtual void releaseTrainingData() {
    std::vector<std::vector<std::uint32_t>>().swap(leafSamples_);
    std::vector<std::uint32_t>().swap(leafSampleCounts_);
    std::vector<double>().swap(leafWeights_);
    std::vector<std::vector<LeafStats>>().swap(leafStats_);
  }
  // Entries of training-only data still held (sample lists, per-bin summaries, working lists);
  // 0 once releaseTrainingData has run.
  virtual std::size_t retainedTrainingEntries() const {
    std::size_t entries = leafSampleCounts_.size() + leafWeights_.size() + leafStats_.size();
    for (const auto& samples : leafSamples_) entries += 1 + samples.size();
    return entries;
  }

  // What training learned for routing, as plain data whose "kind" entry names the restore
  // function (restoreDiscretizer, discretizers/discretizer_factory.hpp). The columns it reads
  // and the criterion belong to the node that uses it and are not part of the description.
  virtual PlainRecord describe() const = 0;

  // The poller that training reports its work to, so that a long training can be stopped
  // (nullptr, the default: never stopped). Set for one training only: a trained discretizer
  // may outlive the poller.
  void setStopPoller(StopPoller* poller) { stopPoller_ = poller; }

  // Histogram mode: a univariate cut is placed on the largest training value left of it instead of
  // the midpoint, the upper edge of a bin, so that raw values route as their quantised ones.
  // Other discretizers ignore it.
  void setThresholdsOnValues(bool enabled) { thresholdsOnValues_ = enabled; }
  // Histogram mode: the bin codes of the X the next training reads (same shape; kNoBinCode where a
  // value is not binned), so a univariate discretizer can sort and scan a column by bins. Set for
  // one training only (nullptr: none); discretizers that do not bin ignore it.
  void setBinCodes(const BinCodeMatrix* codes) { binCodes_ = codes; }
  // Zero-gain splits: the inner tree's first cut is taken whatever its gain (minGainSplit still
  // bounds the cuts below it), so that a column none of whose cuts gains on its own (one axis of
  // an XOR) still offers the node two bins, and the node's search judges them.
  void setFirstCutAtAnyGain(bool enabled) { firstCutAtAnyGain_ = enabled; }
  // Categorical discretizers: training samples of no active category take the reserved missing-value
  // bin, where routing sends them, instead of joining the chain's last bin (univariate discretizers
  // always hold missing values apart). Others ignore it.
  void setMissingOwnBin(bool enabled) { missingOwnBin_ = enabled; }
  // The least summed sample weight of a learned bin (the missing-value bin aside); 0, the
  // default, bounds none.
  void setMinLeafWeight(double weight) { minLeafWeight_ = weight; }

 protected:
  void reportWork(std::uint64_t work) const {
    if (stopPoller_ != nullptr) stopPoller_->advance(work);
  }

  template <typename U>
  U& requireTrained(U& value) const {
    if (status_ != 1) throwUntrained();
    return value;
  }

  // Clears every trained output; the discretizer becomes untrained.
  void resetTrainedState() {
    status_ = 0;
    leafSamples_.clear();
    leafSampleCounts_.clear();
    leafWeights_.clear();
    leafStats_.clear();
    numLeaves_ = 0;
    numBins_ = 0;
  }

  // The per-bin sequences are complete when this runs: their length is the bin count.
  void markTrained() {
    numBins_ = static_cast<std::uint32_t>(leafStats_.size());
    status_ = 1;
  }

  // The last step of a restore: the node's per-bin summaries become this discretizer's (their
  // lengths are the node's bin count, checked by the caller) and it becomes trained. The
  // per-bin sample lists index the X of a training call and stay empty.
  void adoptRestoredBins(std::uint32_t numLeaves, BinSummaries bins) {
    const std::size_t numBins = bins.weights.size();
    leafSamples_.assign(numBins, {});
    leafSampleCounts_ = std::move(bins.sampleCounts);
    leafWeights_ = std::move(bins.weights);
    leafStats_ = std::move(bins.stats);
    leafStats_.resize(numBins);
    numLeaves_ = numLeaves;
    markTrained();
  }

  std::uint32_t status_ = 0;  // 1 = trained; set as the last step of a successful training
  std::vector<std::vector<std::uint32_t>> leafSamples_;
  std::vector<std::uint32_t> leafSampleCounts_;
  std::vector<double> leafWeights_;
  std::vector<std::vector<LeafStats>> leafStats_;
  std::uint32_t numLeaves_ = 0;  // learned leaves; the reserved missing-value bin is not counted
  std::uint32_t numBins_ = 0;    // bins, the reserved one included; outlives releaseTrainingData
  StopPoller* stopPoller_ = nullptr;
  bool thresholdsOnValues_ = false;
  const BinCodeMatrix* binCodes_ = nullptr;
  bool firstCutAtAnyGain_ = false;
  bool missingOwnBin_ = false;
  double minLeafWeight_ = 0.0;
};

using InnerDiscretizer = InnerDiscretizerT<OutputStats>;

class ClassificationDiscretizer : public virtual InnerDiscretizer {
 public:
  // X: node samples only (features x samples); features: physical rows of X making up the
  // logical feature; y: labels (outputs x samples); sampleWeights empty = unit weights.
  virtual void train(const FloatMatrix& X, const IndexColumn& features, const LabelMatrix& y,
                     const std::vector<std::uint32_t>& nClassesPerOutput, std::uint32_t minLeafSize,
                     double minGainSplit, std::uint32_t maxDepth, std::uint32_t maxLeafNodes,
                     const WeightRow& sampleWeights) = 0;
};

class RegressionDiscretizer : public virtual InnerDiscretizer {
 public:
  virtual void train(const FloatMatrix& X, const IndexColumn& features, const FloatMatrix& y,
                     std::uint32_t minLeafSize, double minGainSplit, std::uint32_t maxDepth,
                     std::uint32_t maxLeafNodes, const WeightRow& sampleWeights) = 0;
};

// Offered by the univariate discretizers: the inclusive upper bound of every learned bin.
class UnivariateThresholds {
 public:
  virtual ~UnivariateThresholds() = default;
  virtual const std::vector<double>& thresholds() const = 0;
};

}  // namespace qvx
