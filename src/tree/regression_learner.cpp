// RegressionQuorvexTree::fit: argument checks, reset, node statistics and leaf predictions and
// the learner's hooks. Squared error sums children from per-bin statistics; absolute error
// summarises every node from its samples (weighted median and mean absolute deviation).
#include "tree/regression_learner.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/errors.hpp"
#include "criteria/criterion_traits.hpp"
#include "discretizers/discretizer_factory.hpp"
#include "discretizers/pair_discretizer.hpp"
#include "tree/regression_criterion.hpp"
#include "tree/fit_input.hpp"

namespace qvx {
namespace {

constexpr const char* kFit = "RegressionQuorvexTree::fit";

// Runs before `fit` changes the tree, so a rejected call leaves an earlier fitted model as it was.
// The shape checks come first because the later loops index by these dimensions.
void checkFitArguments(const FloatMatrix& X, const FloatMatrix& y, const WeightRow& sampleWeights,
                       const std::vector<FeatureInfo>& features) {
  if (X.n_cols != y.n_cols) throwInvalid("RegressionQuorvexTree::fit: X.n_cols must match y.n_cols");
  if (y.n_rows == 0) throwInvalid("RegressionQuorvexTree::fit: y must have at least one output (row)");
  if (X.n_rows == 0) {
    throwInvalid("RegressionQuorvexTree::fit: X must have at least one feature (row)");
  }
  // checkPoissonTargets reads one weight per column of y and relies on this length check.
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

// The Poisson deviance is defined for counts and rates: targets >= 0, and every output's weighted
// sum positive (an all-zero output has no deviance to decrease and a log-link answer of log 0).
void checkPoissonTargets(const FloatMatrix& y, const WeightRow& sampleWeights) {
  for (arma::uword k = 0; k < y.n_rows; ++k) {
    const std::string output = y.n_rows == 1 ? "" : " (output " + std::to_string(k) + ")";
    double sum = 0.0;
    for (arma::uword j = 0; j < y.n_cols; ++j) {
      // A negative target is rejected even when its sample has weight zero, since this runs on the
      // caller's data before such samples can be dropped.
      if (y.at(k, j) < 0.0f) {
        throwInvalid(std::string(kFit) + ": y must be non-negative for criterion 'poisson'; sample " +
                     std::to_string(j) + output + " has " + fit_checks::describe(y.at(k, j)));
      }
      sum += static_cast<double>(sampleWeights[j]) * y.at(k, j);
    }
    // Weights count here: targets {0, 5} with weights {1, 0} sum to 0 and are refused although one
    // target is positive. The negated comparison also refuses a NaN sum.
    if (!(sum > 0.0)) {
      throwInvalid(std::string(kFit) + ": y" + output +
                   " sums to 0 over the weighted samples; criterion 'poisson' needs a positive sum");
    }
  }
}

}  // namespace

void RegressionQuorvexTree::fit(const FloatMatrix& X, const FloatMatrix& y, const WeightRow& sampleWeights,
                                const std::vector<FeatureInfo>& features) {
  RegressionLearner::fit(*this, X, y, sampleWeights, features);
}

// Recomputes the impurity from the tree's weight copy and the node's own sample list, both of
// which finishFit releases, so it is meant for a node that still holds its samples. Each call
// builds its own policy and leaves a running learner's scratch buffers alone.
double RegressionQuorvexTree::impurityAtNode(const FloatMatrix& y, const ShapeFunctionNode& node) const {
  if (!isRegressionCriterion(criterion_)) {
    throwInvalid("RegressionQuorvexTree::impurityAtNode: invalid criterion");
  }
  return makeRegressionCriterionPolicy(criterion_)->sampleImpurity(y, sampleWeights_, node.sampleIndices);
}

// Works in three stages: the checks, which throw before the tree is touched; the reset, which
// drops the previous model; and growth, whose failure handler empties the per-node tables again.
void RegressionLearner::fit(RegressionQuorvexTree& tree, const FloatMatrix& X, const FloatMatrix& y,
                            const WeightRow& sampleWeights, const std::vector<FeatureInfo>& features) {
  checkFitArguments(X, y, sampleWeights, features);
  if (tree.criterion_ == Criterion::Poisson) checkPoissonTargets(y, sampleWeights);
  // Only a reason is picked here and nothing is thrown; null means that constraints can be
  // honoured. The criterion is tested before the output count, so an absolute-error fit with two
  // outputs is given the criterion as its reason.
  const char* unsupported = nullptr;
  if (tree.criterion_ == Criterion::Poisson) {
    // The constrained search scores clipped answers by their squared excess, not by deviance.
    unsupported = "needs criterion 'squared_error': the constrained split search does not score Poisson deviance";
  } else if (searchReadsBinSamples(tree.criterion_)) {
    // Absolute-error leaves answer weighted medians, and the constrained search orders and bounds
    // the children's means from the bins' sums; it would not bound what the leaves answer.
    unsupported = "needs criterion 'squared_error': absolute-error leaves answer medians, which the constrained "
                  "split search does not order";
  } else if (y.n_rows != 1) {
    unsupported = "needs a single output";
  }
  fit_checks::checkMonotoneConstraints(kFit, tree.options_.monotonicConstraints, features, unsupported);

  // From here on the samples and weights are read through `input`, whose sample count may be
  // smaller than the caller's once zero-weight samples are dropped. It has to outlive the learner,
  // which is built on its matrices.
  const FitInput<FloatMatrix> input(X, y, sampleWeights, features, tree.options_, &dropZeroWeightSamples);
  resetFitState(tree, static_cast<std::uint32_t>(y.n_rows), input.weights(), features);
  // `append` pushes one row per node onto these tables, so they must start empty; rows left from
  // an earlier fit would shift every node id away from its row.
  tree.leafRegressionStats_.clear();
  tree.leafNumSamples_.clear();
  tree.leafPredictions_.clear();

  growOrDiscard(
      tree,
      [&] {
        // The learner lives only inside this callback. finishFit is called here too, so that an
        // exception while finishing gets the same handling as one during growth.
        RegressionLearner learner(tree, input.X(), input.y());
        learner.setBinCodes(input.codes());
        learner.grow(static_cast<std::uint32_t>(input.X().n_cols));
        tree.finishFit();
      },
      [&tree] {
        // These tables belong to the regression estimator and not to the common base, so they are
        // emptied here, or rows of a half-grown tree would remain.
        tree.leafRegressionStats_.clear();
        tree.leafNumSamples_.clear();
        tree.leafPredictions_.clear();
      });
}

// The criterion decides once, here, what happens when the search adopts a better branching. The
// callback leaves the bin statistics in the branching state, from where commitStats moves them to
// the node.
RegressionLearner::RegressionLearner(RegressionQuorvexTree& tree, const FloatMatrix& X, const FloatMatrix& y)
    : OuterLearner(tree, X, y, kFit), tree_(tree), policy_(makeRegressionCriterionPolicy(tree.criterion_)) {
  if (policy_->keepsBinStats()) {
    // Copies the statistics, so the state keeps those of the adopted branching whatever the search
    // does with its own buffer afterwards.
    adoptionCallback_ = [](ShapeBestBranchingState& state, const ShapeBranchAssignmentSearchResult&,
                           const BinStats& leafStats) { state.binStats = leafStats; };
  } else {
    adoptionCallback_ = [](ShapeBestBranchingState& state, const ShapeBranchAssignmentSearchResult&,
                           const BinStats&) { state.binStats.clear(); };
  }
}

// The root is summarised and appended before growth starts, which gives it row 0 of the per-node
// tables; makeChildren adds the later rows.
void RegressionLearner::grow(std::uint32_t numSamples) {
  ShapeFunctionNode root = makeRoot(tree_, numSamples);
  root.impurity = append(policy_->summarizeSamples(y(), weights(), root.sampleIndices),
                         static_cast<std::uint32_t>(root.sampleIndices.n_elem));
  growFromRoot(tree_, std::move(root));
}

// Pushes to all three tables together, so that one row number describes one node in each of them.
// Rows follow the order of the calls and are later looked up by node id, so nodes must be given
// ids in that same order. The impurity is a plain number and still valid after the vectors have
// been moved out.
double RegressionLearner::append(RegressionNodeSummary summary, std::uint32_t numSamples) {
  tree_.leafNumSamples_.push_back(numSamples);
  tree_.leafRegressionStats_.push_back(std::move(summary.stats));
  tree_.leafPredictions_.push_back(std::move(summary.prediction));
  return summary.impurity;
}

// Measures the node from its samples again and does not use the stored node.impurity. It runs in
// the policy's scratch buffers and overwrites their contents.
double RegressionLearner::nodeImpurity(const ShapeFunctionNode& node) const {
  return policy_->sampleImpurity(y(), tree_.sampleWeights_, node.sampleIndices);
}

// Trains the inner discretizer of one feature on the node's samples. All options are set before
// `train`, and the pointers lent for training are taken back before the discretizer is returned,
// because it can live longer than the problem and the fit.
std::unique_ptr<InnerDiscretizer> RegressionLearner::trainSingle(const Problem& problem, const FeatureInfo& feature) {
  std::unique_ptr<RegressionDiscretizer> discretizer =
      makeRegressionDiscretizer(tree_.criterion_, discretizerInputKind(feature));
  const GrowthLimits& inner = tree_.innerLimits_;
  discretizer->setStopPoller(&stopPoller());
  discretizer->setMinLeafWeight(minLeafWeight());
  discretizer->setThresholdsOnValues(tree_.options_.maxBins != 0);
  discretizer->setFirstCutAtAnyGain(tree_.options_.zeroGainSplits);
  discretizer->setMissingOwnBin(tree_.options_.missingValueSplit);
  const FeatureColumns input = featureColumns(problem, feature);
  // Empty codes are passed as null, so the discretizer is never pointed at an empty matrix. The
  // pointer refers into `problem` and is withdrawn right after training.
  discretizer->setBinCodes(problem.codes.is_empty() ? nullptr : &problem.codes);
  offerHistogram(*discretizer, problem, feature);
  discretizer->train(input.copied ? input.rows : problem.X, input.columns, problem.y, innerMinLeafSizeForNode(inner.minLeafSize, tree_.options_.nodeRelative, problem.numSamples),
                     inner.minGainSplit, inner.maxDepth, inner.maxLeafNodes, problem.w);
  discretizer->setBinCodes(nullptr);
  // When the rows were copied, training used column numbers that refer to the copy. The feature's
  // own columns are put back so that the discretizer can be used with the full X.
  if (input.copied) discretizer->rebindColumns(feature.columns);
  discretizer->setStopPoller(nullptr);  // it may outlive this fit
  return discretizer;
}

// Follows trainSingle, but reads problem.X directly through `columns`, so there is nothing to
// rebind afterwards, and it is given neither bin codes nor a histogram.
std::unique_ptr<InnerDiscretizer> RegressionLearner::trainPair(const Problem& problem, const FeatureInfo& first,
                                                               const FeatureInfo& second, const IndexColumn& columns) {
  auto discretizer = std::make_unique<PairRegressionDiscretizer>(tree_.criterion_, first, second);
  const GrowthLimits& inner = tree_.innerLimits_;
  discretizer->setStopPoller(&stopPoller());
  discretizer->setFirstCutAtAnyGain(tree_.options_.zeroGainSplits);
  discretizer->setMinLeafWeight(minLeafWeight());
  discretizer->train(problem.X, columns, problem.y, innerMinLeafSizeForNode(inner.minLeafSize, tree_.options_.nodeRelative, problem.numSamples), inner.minGainSplit, inner.maxDepth,
                     inner.maxLeafNodes, problem.w);
  discretizer->setStopPoller(nullptr);  // it may outlive this fit
  return discretizer;
}

// Regression never seeds by k-means, so the smart-initialisation setting has no effect here.
void RegressionLearner::search(ShapeBranchAssignmentSearchResult& result, const InnerDiscretizer& discretizer,
                               const Problem& problem, double parentImpurity, bool holdOutLastBin) {
  // A local copy, so that setting the penalty below affects this search alone.
  GrowthLimits limits = nodeLimits();
  limits.sandwichPenalty = tree_.options_.nodeRelative.sandwichPenalty;
  // The shared search takes a class list, which regression does not have. Being static, this empty
  // one outlives every call that refers to it.
  static const std::vector<std::uint32_t> kNoClasses;
  // Targets and weights are handed over only for a criterion that must read samples; for the
  // others both pointers are null and the search has the discretizer's bins to work from.
  const bool absolute = policy_->searchReadsSamples();
  searchShapeBranchAssignmentFromDiscretizer(
      result, discretizer, tree_.criterion_, parentImpurity, tree_.numPartitions_, limits,
      tree_.coordinateDescent_, tree_.growthConfig_.epsilon, rng(), /*allowSmartInit=*/false, kNoClasses,
      tree_.numOutputs_, absolute ? &problem.y : nullptr, absolute ? &problem.w : nullptr, problem.numSamples,
      holdOutLastBin, &stopPoller(), settings().absoluteError);
}

// The denominator of the cell shares in jointImpurity. Both must be given the same problem, or the
// shares would not add up to 1.
double RegressionLearner::pairTotalWeight(const Problem& problem) const {
  double total = 0.0;
  for (arma::uword i = 0; i < problem.w.n_elem; ++i) total += problem.w[i];
  return total;
}

double RegressionLearner::jointImpurity(const Problem& problem, const std::vector<std::uint32_t>& cells,
                                        std::uint32_t numCells, double totalWeight) const {
  return policy_->jointImpurity(problem.y, problem.w, cells, numCells, totalWeight);
}

// Has to run before makeChildren, which sums the children from node.splitLeafStats. The statistics
// are moved, so the state's copy must not be read afterwards. Without bin statistics the field is
// cleared, leaving nothing from an earlier split on the node.
void RegressionLearner::commitStats(ShapeFunctionNode& node, ShapeBestBranchingState& state) const {
  if (policy_->keepsBinStats()) {
    node.splitLeafStats = std::move(state.binStats);
  } else {
    node.splitLeafStats.clear();
  }
}

// Routes the node's samples by their bin and then by the partition of that bin, and builds one
// child per partition. The index `i` stands for the partition, its sample list and the child
// alike.
std::vector<ShapeFunctionNode> RegressionLearner::makeChildren(ShapeFunctionNode& node) {
  const std::vector<std::vector<std::uint32_t>> lists =
      routeSamplesToPartitions(node.sampleIndices, node.sampleBins, node.binToPartition, node.numPartitions);
  std::vector<ShapeFunctionNode> children = buildChildNodes(node, lists, tree_.numPartitions_);
  for (std::uint32_t i = 0; i < children.size(); ++i) {
    // Children are appended in partition order, so their table rows are consecutive: when the root
    // is split in two first, they take rows 1 and 2. The nodes must be attached in the same order
    // for their ids to match.
    children[i].impurity = append(policy_->summarizeChild(node, i, y(), weights(), children[i].sampleIndices),
                                  static_cast<std::uint32_t>(lists[i].size()));
  }
  return children;
}

void RegressionLearner::searchMonotone(ShapeBranchAssignmentSearchResult& result, const InnerDiscretizer& discretizer,
                                       double parentImpurity, const MonotoneSplitRule& rule) {
  // No targets or weights are passed, so the constrained search orders children by what the bins
  // hold. This agrees with `fit`, which names a reason against constraints for the other criteria
  // and for several outputs.
  const MonotoneSearchInput input{tree_.criterion_, parentImpurity, tree_.numPartitions_, nodeLimits(),
                                  tree_.growthConfig_.epsilon, nullptr, tree_.numOutputs_};
  searchMonotoneAssignment(result, discretizer, input, rule, &stopPoller());
}

// Reads output 0 only, which is the whole answer in the single-output case that constraints
// require. An id without a table row throws std::out_of_range.
double RegressionLearner::nodeValue(std::uint32_t id) const { return tree_.leafPredictions_.at(id).at(0); }

// The prediction itself is clipped (the sums stay the samples'): predictions, the export and a
// saved model all read it.
void RegressionLearner::clipNodeAnswer(std::uint32_t id, const ValueBounds& bounds) {
  double& prediction = tree_.leafPredictions_.at(id).at(0);
  // std::clamp requires lower <= upper. With bounds 1 and 3, a prediction of 4.2 becomes 3, while
  // 2.5 stays as it is.
  prediction = std::clamp(prediction, bounds.lower, bounds.upper);
}

}  // namespace qvx
