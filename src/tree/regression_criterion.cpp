// The regression criterion policies: target sums such as squared error's (sums, weighted means,
// children summed from the split's bins; one template over the sums type) and absolute error (weighted medians and deviations of the samples).
#include "tree/regression_criterion.hpp"

#include <stdexcept>

#include "common/errors.hpp"
#include "criteria/poisson_sums.hpp"
#include "criteria/statistics.hpp"

namespace qvx {
namespace {

// Does its work in one reusable accumulator, `sums_`, that `accumulate` and `scratch` hand out by
// reference. Each call overwrites what the previous one left there, so a result must be read or
// copied before the next call, and one policy object cannot serve two threads at once.
template <TargetSums Sums>
class SumsPolicy final : public RegressionCriterionPolicy {
 public:
  RegressionNodeSummary summarizeSamples(const FloatMatrix& y, const WeightRow& weights,
                                         const IndexColumn& samples) override {
    Sums& sums = accumulate(y, weights, samples);
    return summary(sums, sums.weight());
  }

  // Adds up the statistics of the bins assigned to `partition` and never visits a sample; `y` only
  // supplies the number of outputs. With binToPartition {0, 1, 0}, child 0 is the sum of bins 0
  // and 2. The split's statistics must therefore already be stored on the node when this runs.
  RegressionNodeSummary summarizeChild(const ShapeFunctionNode& node, std::uint32_t partition, const FloatMatrix& y,
                                       const WeightRow&, const IndexColumn&) override {
    // Both arrays are indexed by the same bin number below, so differing lengths would pair a
    // child's sums with the wrong weight.
    if (node.splitLeafStats.size() != node.splitBinWeights.size()) {
      throwInternal("RegressionQuorvexTree::fit: splitBinWeights / splitLeafStats size mismatch");
    }
    Sums& sums = scratch(static_cast<std::uint32_t>(y.n_rows));
    double weight = 0.0;
    for (std::size_t b = 0; b < node.binToPartition.size(); ++b) {
      if (node.binToPartition[b] != partition) continue;
      // The child's weight is totalled separately from splitBinWeights and passed to `summary`, so
      // sums.weight() is not consulted on this path. A bin past the end of the stored arrays
      // contributes nothing.
      if (b < node.splitLeafStats.size()) sums.addOutputStats(node.splitLeafStats[b], 0.0);
      if (b < node.splitBinWeights.size()) weight += node.splitBinWeights[b];
    }
    return summary(sums, weight);
  }

  double sampleImpurity(const FloatMatrix& y, const WeightRow& weights, const IndexColumn& samples) override {
    const Sums& sums = accumulate(y, weights, samples);
    return sums.impurity(sums.weight());
  }

  // `cells` and `weights` are indexed by column of `y`, and every column is counted. Two cells of
  // weight 3 and 1 with impurities 2 and 6 and a totalWeight of 4 give 0.75 x 2 + 0.25 x 6 = 3.
  double jointImpurity(const FloatMatrix& y, const WeightRow& weights, const std::vector<std::uint32_t>& cells,
                       std::uint32_t numCells, double totalWeight) override {
    cells_.assign(numCells, Sums(static_cast<std::uint32_t>(y.n_rows)));
    for (std::uint32_t s = 0; s < y.n_cols; ++s) cells_[cells[s]].add(y, s, weights[s]);
    double joint = 0.0;
    for (const Sums& cell : cells_) joint += (cell.weight() / totalWeight) * cell.impurity(cell.weight());
    return joint;
  }

  bool keepsBinStats() const override { return true; }
  bool searchReadsSamples() const override { return false; }

 private:
  // Rebuilds the accumulator only when the number of outputs changes, but resets it on every call,
  // so no sums leak from one node into the next.
  Sums& scratch(std::uint32_t numOutputs) {
    if (sums_.numOutputs() != numOutputs) sums_ = Sums(numOutputs);
    sums_.reset();
    return sums_;
  }
  Sums& accumulate(const FloatMatrix& y, const WeightRow& weights, const IndexColumn& samples) {
    Sums& sums = scratch(static_cast<std::uint32_t>(y.n_rows));
    for (arma::uword i = 0; i < samples.n_elem; ++i) sums.add(y, samples[i], weights(samples[i]));
    return sums;
  }
  // Only the kept statistics are narrowed to float; prediction and impurity are taken from the
  // unrounded sums. The weight is a parameter because a child's comes from its bins and not from
  // the accumulator.
  static RegressionNodeSummary summary(const Sums& sums, double weight) {
    RegressionNodeSummary result;
    result.stats.reserve(sums.data().size());
    for (double v : sums.data()) result.stats.push_back(static_cast<float>(v));
    result.prediction.resize(sums.numOutputs());
    for (std::uint32_t o = 0; o < sums.numOutputs(); ++o) result.prediction[o] = sums.mean(o, weight);
    result.impurity = sums.impurity(weight);
    return result;
  }

  Sums sums_;
  std::vector<Sums> cells_;
};

// A weighted median cannot be put together from the medians of bins, so every method here goes
// back to the samples and no per-bin statistics are kept.
class AbsoluteErrorPolicy final : public RegressionCriterionPolicy {
 public:
  RegressionNodeSummary summarizeSamples(const FloatMatrix& y, const WeightRow& weights,
                                         const IndexColumn& samples) override {
    accumulate(y, weights, samples);
    RegressionNodeSummary result;
    result.prediction.resize(medians_.numOutputs());
    for (std::uint32_t o = 0; o < medians_.numOutputs(); ++o) {
      // Each output has its own median, and the node's impurity is the sum of their deviations.
      // `stats` stays empty.
      const WeightedMaeSummary summary = medians_.summary(o);
      result.prediction[o] = summary.median;
      result.impurity += summary.deviation;
    }
    return result;
  }

  RegressionNodeSummary summarizeChild(const ShapeFunctionNode&, std::uint32_t, const FloatMatrix& y,
                                       const WeightRow& weights, const IndexColumn& samples) override {
    return summarizeSamples(y, weights, samples);
  }

  double sampleImpurity(const FloatMatrix& y, const WeightRow& weights, const IndexColumn& samples) override {
    accumulate(y, weights, samples);
    return medians_.impurity();
  }

  // The samples grouped by cell, in the node's sample order within a cell.
  double jointImpurity(const FloatMatrix& y, const WeightRow& weights, const std::vector<std::uint32_t>& cells,
                       std::uint32_t numCells, double totalWeight) override {
    const auto n = static_cast<std::uint32_t>(y.n_cols);
    // A counting sort that groups sample positions by cell. For cells {1, 0, 1} the counts become
    // starts_ {0, 1, 3} and order_ {1, 0, 2}: cell 0 owns slot 0, cell 1 owns slots 1 and 2.
    starts_.assign(numCells + 1, 0);
    for (std::uint32_t s = 0; s < n; ++s) ++starts_[cells[s] + 1];
    for (std::uint32_t c = 0; c < numCells; ++c) starts_[c + 1] += starts_[c];
    order_.resize(n);
    // The write positions advance in a copy, because starts_ must keep the cell boundaries for the
    // loop below.
    next_.assign(starts_.begin(), starts_.end() - 1);
    for (std::uint32_t s = 0; s < n; ++s) order_[next_[cells[s]]++] = s;

    reshape(static_cast<std::uint32_t>(y.n_rows));
    double joint = 0.0;
    for (std::uint32_t c = 0; c < numCells; ++c) {
      medians_.reset();
      for (std::uint32_t i = starts_[c]; i < starts_[c + 1]; ++i) medians_.add(y, order_[i], weights[order_[i]]);
      joint += (medians_.weight() / totalWeight) * medians_.impurity();
    }
    return joint;
  }

  bool keepsBinStats() const override { return false; }
  bool searchReadsSamples() const override { return true; }

 private:
  // Adjusts the number of outputs only. Samples already held survive it, so callers reset before
  // adding.
  void reshape(std::uint32_t numOutputs) {
    if (medians_.numOutputs() != numOutputs) medians_ = WeightedMedianSamples(numOutputs);
  }
  void accumulate(const FloatMatrix& y, const WeightRow& weights, const IndexColumn& samples) {
    reshape(static_cast<std::uint32_t>(y.n_rows));
    medians_.reset();
    for (arma::uword i = 0; i < samples.n_elem; ++i) medians_.add(y, samples[i], weights(samples[i]));
  }

  WeightedMedianSamples medians_;
  std::vector<std::uint32_t> starts_, order_, next_;
};

}  // namespace

// Each call returns a new object with its own scratch buffers, owned by the caller.
std::unique_ptr<RegressionCriterionPolicy> makeRegressionCriterionPolicy(Criterion criterion) {
  switch (criterion) {
    case Criterion::SquaredError:
      return std::make_unique<SumsPolicy<SquaredErrorSums>>();
    case Criterion::AbsoluteError:
      return std::make_unique<AbsoluteErrorPolicy>();
    case Criterion::Poisson:
      return std::make_unique<SumsPolicy<PoissonSums>>();
    default:
      throwInvalid("RegressionQuorvexTree: criterion must be SquaredError, AbsoluteError or Poisson");
  }
}

}  // namespace qvx
