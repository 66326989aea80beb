// RegressionQuorvexTree::fit: argument checks, reset, node statistics and leaf predictions and
// the learner's hooks. Squared error sums children from per-bin statistics; absolute error
// summarises every node from its samples (weighted median and mean absolute deviation).
#include "tree/regression_learner.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "common/errors.hpp"
#include "criteria/impurity.hpp"
#include "criteria/weighted_mae_summary.hpp"
#include "discretizers/discretizer_factory.hpp"
#include "discretizers/pair_discretizer.hpp"

namespace qvx {
namespace {

constexpr const char* kFit = "RegressionQuorvexTree::fit";

void checkFitArguments(const FloatMatrix& X, const FloatMatrix& y, const WeightRow& sampleWeights,
                       const std::vector<FeatureInfo>& features) {
  if (X.n_cols != y.n_cols) throwInvalid("RegressionQuorvexTree::fit: X.n_cols must match y.n_cols");
  if (y.n_rows == 0) throwInvalid("RegressionQuorvexTree::fit: y must have at least one output (row)");
  if (X.n_rows == 0) {
    throwInvalid("RegressionQuorvexTree::fit: X must have at least one feature (row)");
  }
  if (sampleWeights.n_elem != X.n_cols) {
    throwInvalid("RegressionQuorvexTree::fit: sample_weights length must match number of samples");
  }
  // A NaN or infinite target turns every mean or median it reaches into NaN.
  for (arma::uword j = 0; j < y.n_cols; ++j) {
    for (arma::uword k = 0; k < y.n_rows; ++k) {
      if (!std::isfinite(y.at(k, j))) {
        const std::string output = y.n_rows == 1 ? "" : " (output " + std::to_string(k) + ")";
        throwInvalid(std::string(kFit) + ": y must be finite; sample " + std::to_string(j) + output +
                                    " has " + fit_checks::describe(y.at(k, j)));
      }
    }
  }
  fit_checks::checkSampleWeights(kFit, sampleWeights);
  fit_checks::checkFeatureColumns(kFit, features, X.n_rows);
}

// Per output {sum w*y, sum w*y^2} over the samples, in their order; returns sum w. Targets and
// weights are widened to double before multiplying.
double squaredErrorStats(const FloatMatrix& y, const WeightRow& weights, const IndexColumn& samples,
                         std::vector<OutputStats>& stats) {
  stats.assign(y.n_rows, OutputStats(2, 0.0));
  double total = 0.0;
  for (arma::uword i = 0; i < samples.n_elem; ++i) {
    const std::uint32_t s = samples[i];
    const double w = weights(s);
    total += w;
    for (arma::uword k = 0; k < y.n_rows; ++k) {
      const double v = y(k, s);
      stats[k][0] += w * v;
      stats[k][1] += w * v * v;
    }
  }
  return total;
}

// Weighted median and deviation of every output over the samples, in their order.
std::vector<WeightedMaeSummary> absoluteErrorSummaries(const FloatMatrix& y, const WeightRow& weights,
                                                       const IndexColumn& samples) {
  std::vector<float> values(samples.n_elem);
  std::vector<float> sampleWeights(samples.n_elem);
  for (arma::uword i = 0; i < samples.n_elem; ++i) sampleWeights[i] = weights(samples[i]);
  std::vector<WeightedMaeSummary> summaries(y.n_rows);
  for (arma::uword k = 0; k < y.n_rows; ++k) {
    for (arma::uword i = 0; i < samples.n_elem; ++i) values[i] = y(k, samples[i]);
    summaries[k] = summarizeWeightedMae(values, sampleWeights);
  }
  return summaries;
}

std::vector<float> narrowStats(const std::vector<OutputStats>& stats) {
  std::vector<float> narrowed;
  narrowed.reserve(2 * stats.size());
  for (const OutputStats& s : stats) {
    narrowed.push_back(static_cast<float>(s[0]));
    narrowed.push_back(static_cast<float>(s[1]));
  }
  return narrowed;
}

std::vector<double> means(const std::vector<OutputStats>& stats, double weight) {
  std::vector<double> result(stats.size(), 0.0);
  if (weight > 0.0) {
    for (std::size_t k = 0; k < stats.size(); ++k) result[k] = stats[k][0] / weight;
  }
  return result;
}

}  // namespace

void RegressionQuorvexTree::fit(const FloatMatrix& X, const FloatMatrix& y, const WeightRow& sampleWeights,
                                const std::vector<FeatureInfo>& features) {
  RegressionLearner::fit(*this, X, y, sampleWeights, features);
}

double RegressionQuorvexTree::impurityAtNode(const FloatMatrix& y, const ShapeFunctionNode& node) const {
  if (criterion_ == Criterion::SquaredError) {
    std::vector<OutputStats> stats;
    const double weight = squaredErrorStats(y, sampleWeights_, node.sampleIndices, stats);
    return squaredErrorImpurity(stats, weight);
  }
  if (criterion_ == Criterion::AbsoluteError) {
    double total = 0.0;
    for (const WeightedMaeSummary& summary : absoluteErrorSummaries(y, sampleWeights_, node.sampleIndices)) {
      total += summary.deviation;
    }
    return total;
  }
  throwInvalid("RegressionQuorvexTree::impurityAtNode: invalid criterion");
}

void RegressionLearner::fit(RegressionQuorvexTree& tree, const FloatMatrix& X, const FloatMatrix& y,
                            const WeightRow& sampleWeights, const std::vector<FeatureInfo>& features) {
  checkFitArguments(X, y, sampleWeights, features);

  FloatMatrix presentX;
  FloatMatrix presentY;
  WeightRow presentWeights;
  const bool dropped =
      tree.options_.zeroWeightAbsent && dropZeroWeightSamples(X, y, sampleWeights, presentX, presentY, presentWeights);
  const FloatMatrix& fitX = dropped ? presentX : X;
  const FloatMatrix& fitY = dropped ? presentY : y;

  resetFitState(tree, static_cast<std::uint32_t>(y.n_rows), dropped ? presentWeights : sampleWeights, features);
  tree.leafRegressionStats_.clear();
  tree.leafNumSamples_.clear();
  tree.leafPredictions_.clear();

  growOrDiscard(
      tree,
      [&] {
        RegressionLearner learner(tree, fitX, fitY);
        learner.grow(static_cast<std::uint32_t>(fitX.n_cols));
        tree.finishFit();
      },
      [&tree] {
        tree.leafRegressionStats_.clear();
        tree.leafNumSamples_.clear();
        tree.leafPredictions_.clear();
      });
}

RegressionLearner::RegressionLearner(RegressionQuorvexTree& tree, const FloatMatrix& X, const FloatMatrix& y)
    : OuterLearner(tree, X, y, kFit), tree_(tree) {
  if (tree.criterion_ == Criterion::SquaredError) {
    adoptionCallback_ = [](ShapeBestBranchingState& state, const ShapeBranchAssignmentSearchResult&,
                           const BinStats& leafStats) { state.binStats = leafStats; };
  } else {
    adoptionCallback_ = [](ShapeBestBranchingState& state, const ShapeBranchAssignmentSearchResult&,
                           const BinStats&) { state.binStats.clear(); };
  }
}

void RegressionLearner::grow(std::uint32_t numSamples) {
  ShapeFunctionNode root = makeRoot(tree_, numSamples);
  root.impurity = appendSampleSummary(root.sampleIndices);
  growFromRoot(tree_, std::move(root));
}

double RegressionLearner::appendSampleSummary(const IndexColumn& samples) {
  tree_.leafNumSamples_.push_back(static_cast<std::uint32_t>(samples.n_elem));
  if (tree_.criterion_ == Criterion::SquaredError) {
    std::vector<OutputStats> stats;
    const double weight = squaredErrorStats(y(), weights(), samples, stats);
    tree_.leafRegressionStats_.push_back(narrowStats(stats));
    tree_.leafPredictions_.push_back(means(stats, weight));
    return squaredErrorImpurity(stats, weight);
  }
  const std::vector<WeightedMaeSummary> summaries = absoluteErrorSummaries(y(), weights(), samples);
  std::vector<double> medians(summaries.size());
  double impurity = 0.0;
  for (std::size_t k = 0; k < summaries.size(); ++k) {
    medians[k] = summaries[k].median;
    impurity += summaries[k].deviation;
  }
  tree_.leafRegressionStats_.emplace_back();
  tree_.leafPredictions_.push_back(std::move(medians));
  return impurity;
}

double RegressionLearner::appendBinSummary(const ShapeFunctionNode& node, std::uint32_t partition,
                                           std::uint32_t numSamples) {
  const std::size_t numOutputs = tree_.numOutputs_;
  std::vector<OutputStats> stats(numOutputs, OutputStats(2, 0.0));
  double weight = 0.0;
  for (std::size_t b = 0; b < node.binToPartition.size(); ++b) {
    if (node.binToPartition[b] != partition) continue;
    if (b < node.splitLeafStats.size()) {
      const std::vector<OutputStats>& binStats = node.splitLeafStats[b];
      const std::size_t outputs = std::min(numOutputs, binStats.size());
      for (std::size_t k = 0; k < outputs; ++k) {
        if (binStats[k].size() < 2) continue;
        stats[k][0] += binStats[k][0];
        stats[k][1] += binStats[k][1];
      }
    }
    if (b < node.splitBinWeights.size()) weight += node.splitBinWeights[b];
  }
  tree_.leafRegressionStats_.push_back(narrowStats(stats));
  tree_.leafNumSamples_.push_back(numSamples);
  tree_.leafPredictions_.push_back(means(stats, weight));
  return squaredErrorImpurity(stats, weight);
}

double RegressionLearner::nodeImpurity(const ShapeFunctionNode& node) const {
  return tree_.impurityAtNode(y(), node);
}

std::unique_ptr<InnerDiscretizer> RegressionLearner::trainSingle(const Problem& problem, const FeatureInfo& feature) {
  std::unique_ptr<RegressionDiscretizer> discretizer =
      makeRegressionDiscretizer(tree_.criterion_, discretizerInputKind(feature));
  const GrowthLimits& inner = tree_.innerLimits_;
  discretizer->setStopPoller(&stopPoller());
  discretizer->train(problem.X, feature.columns, problem.y, inner.minLeafSize, inner.minGainSplit, inner.maxDepth,
                     inner.maxLeafNodes, problem.w);
  discretizer->setStopPoller(nullptr);  // it may outlive this fit
  return discretizer;
}

std::unique_ptr<InnerDiscretizer> RegressionLearner::trainPair(const Problem& problem, const FeatureInfo& first,
                                                               const FeatureInfo& second, const IndexColumn& columns) {
  auto discretizer = std::make_unique<PairRegressionDiscretizer>(tree_.criterion_, first, second);
  const GrowthLimits& inner = tree_.innerLimits_;
  discretizer->setStopPoller(&stopPoller());
  discretizer->train(problem.X, columns, problem.y, inner.minLeafSize, inner.minGainSplit, inner.maxDepth,
                     inner.maxLeafNodes, problem.w);
  discretizer->setStopPoller(nullptr);  // it may outlive this fit
  return discretizer;
}

// Regression never seeds by k-means, so the smart-initialisation setting has no effect here.
void RegressionLearner::search(ShapeBranchAssignmentSearchResult& result, const InnerDiscretizer& discretizer,
                               const Problem& problem, double parentImpurity, bool holdOutLastBin) {
  static const std::vector<std::uint32_t> kNoClasses;
  const bool absolute = tree_.criterion_ == Criterion::AbsoluteError;
  searchShapeBranchAssignmentFromDiscretizer(
      result, discretizer, tree_.criterion_, parentImpurity, tree_.numPartitions_, tree_.outerLimits_,
      tree_.coordinateDescent_, tree_.growthConfig_.epsilon, rng(), /*allowSmartInit=*/false, kNoClasses,
      tree_.numOutputs_, absolute ? &problem.y : nullptr, absolute ? &problem.w : nullptr, problem.numSamples,
      holdOutLastBin, &stopPoller(), settings().absoluteError);
}

double RegressionLearner::pairTotalWeight(const Problem& problem) const {
  double total = 0.0;
  for (arma::uword i = 0; i < problem.w.n_elem; ++i) total += problem.w[i];
  return total;
}

double RegressionLearner::jointImpurity(const Problem& problem, const std::vector<std::uint32_t>& cells,
                                        std::uint32_t numCells, double totalWeight) const {
  const std::uint32_t n = problem.numSamples;
  const std::size_t numOutputs = problem.y.n_rows;
  std::vector<double> cellWeights(numCells, 0.0);
  for (std::uint32_t s = 0; s < n; ++s) cellWeights[cells[s]] += problem.w[s];

  double joint = 0.0;
  if (tree_.criterion_ == Criterion::SquaredError) {
    std::vector<double> sums(static_cast<std::size_t>(numCells) * numOutputs * 2, 0.0);
    for (std::uint32_t s = 0; s < n; ++s) {
      const double w = problem.w[s];
      double* cell = sums.data() + static_cast<std::size_t>(cells[s]) * numOutputs * 2;
      for (std::size_t k = 0; k < numOutputs; ++k) {
        const double v = problem.y.at(k, s);
        cell[2 * k] += w * v;
        cell[2 * k + 1] += w * v * v;
      }
    }
    std::vector<OutputStats> table(numOutputs, OutputStats(2, 0.0));
    for (std::uint32_t c = 0; c < numCells; ++c) {
      const double* cell = sums.data() + static_cast<std::size_t>(c) * numOutputs * 2;
      for (std::size_t k = 0; k < numOutputs; ++k) {
        table[k][0] = cell[2 * k];
        table[k][1] = cell[2 * k + 1];
      }
      joint += (cellWeights[c] / totalWeight) * squaredErrorImpurity(table, cellWeights[c]);
    }
    return joint;
  }

  // Absolute error: group the samples by cell, keeping the node's sample order within a cell.
  std::vector<std::uint32_t> starts(numCells + 1, 0);
  for (std::uint32_t s = 0; s < n; ++s) ++starts[cells[s] + 1];
  for (std::uint32_t c = 0; c < numCells; ++c) starts[c + 1] += starts[c];
  std::vector<std::uint32_t> order(n);
  std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
  for (std::uint32_t s = 0; s < n; ++s) order[next[cells[s]]++] = s;

  std::vector<float> values;
  std::vector<float> cellSampleWeights;
  values.reserve(n);
  cellSampleWeights.reserve(n);
  for (std::uint32_t c = 0; c < numCells; ++c) {
    cellSampleWeights.clear();
    for (std::uint32_t i = starts[c]; i < starts[c + 1]; ++i) cellSampleWeights.push_back(problem.w[order[i]]);
    double deviation = 0.0;
    for (std::size_t k = 0; k < numOutputs; ++k) {
      values.clear();
      for (std::uint32_t i = starts[c]; i < starts[c + 1]; ++i) values.push_back(problem.y.at(k, order[i]));
      deviation += summarizeWeightedMae(values, cellSampleWeights).deviation;
    }
    joint += (cellWeights[c] / totalWeight) * deviation;
  }
  return joint;
}

void RegressionLearner::commitStats(ShapeFunctionNode& node, ShapeBestBranchingState& state) const {
  if (tree_.criterion_ == Criterion::SquaredError) {
    node.splitLeafStats = std::move(state.binStats);
  } else {
    node.splitLeafStats.clear();
  }
}

std::vector<ShapeFunctionNode> RegressionLearner::makeChildren(ShapeFunctionNode& node) {
  const std::vector<std::vector<std::uint32_t>> lists =
      routeSamplesToPartitions(node.sampleIndices, node.sampleBins, node.binToPartition, node.numPartitions);
  std::vector<ShapeFunctionNode> children = buildChildNodes(node, lists, tree_.numPartitions_);

  if (tree_.criterion_ == Criterion::SquaredError) {
    if (node.splitLeafStats.size() != node.splitBinWeights.size()) {
      throw std::runtime_error("RegressionQuorvexTree::fit: splitBinWeights / splitLeafStats size mismatch");
    }
    for (std::uint32_t i = 0; i < children.size(); ++i) {
      children[i].impurity = appendBinSummary(node, i, static_cast<std::uint32_t>(lists[i].size()));
    }
  } else {
    for (ShapeFunctionNode& child : children) child.impurity = appendSampleSummary(child.sampleIndices);
  }
  return children;
}

}  // namespace qvx
