// The two estimators and their common base: configuration and its validation, the fitted
// node array with its per-node statistics, and every read of a fitted tree (routing,
// prediction, feature importance). Training lives in the learner sources.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/estimator_options.hpp"
#include "common/fit_control.hpp"
#include "common/random.hpp"
#include "common/types.hpp"
#include "tree/class_node_answers.hpp"
#include "tree/feature_bagging.hpp"
#include "tree/shape_function_node.hpp"

namespace qvx {

// Defined only by the unit tests, to install hand-built trees.
struct QuorvexTreeTestAccess;
// Describes and restores a fitted model (tree/model_state.hpp).
class ModelState;
class FlatRouter;
// The split test and growth steps the two learners share (tree/outer_learner.hpp).
template <typename Derived, typename Targets>
class OuterLearner;

class QuorvexTree {
 public:
  QuorvexTree(Criterion criterion, std::uint32_t numPartitions, GrowthLimits outerLimits, GrowthLimits innerLimits);
  virtual ~QuorvexTree() = default;
  virtual Criterion criterion() const { return criterion_; }

  bool isFitted() const { return fitted_; }
  std::uint32_t numPartitions() const { return numPartitions_; }
  const GrowthLimits& outerLimits() const { return outerLimits_; }
  const GrowthLimits& innerLimits() const { return innerLimits_; }
  const std::vector<ShapeFunctionNode>& nodes() const { return nodes_; }
  const std::vector<std::vector<std::uint32_t>>& childIndices() const { return childIndices_; }
  std::uint32_t rootIndex() const { return rootIndex_; }
  std::uint32_t numLeaves() const;
  std::uint32_t numNodes() const { return static_cast<std::uint32_t>(nodes_.size()); }
  bool hasPairNodes() const;
  // Normalised importance per logical feature, aligned with the features given to fit.
  const arma::vec& featureImportance() const;
  // Id (position in nodes()) of the leaf every column of X reaches.
  std::vector<std::uint32_t> apply(const FloatMatrix& X) const;
  // Entries of training-only data the fitted model still holds: per-sample lists of the nodes,
  // the discretizers' per-bin sample lists and training summaries, the copy of the weights.
  // 0 after a fit or a restore.
  std::size_t retainedTrainingEntries() const;
  // The logical features of the last fit (or restore), as given to fit.
  virtual const std::vector<FeatureInfo>& fittedFeatures() const = 0;
  // True when predictions use the compiled flat router (set by a fit or a restore).
  bool hasCompiledRouter() const { return router_ != nullptr; }

  // Weakest-link cost-complexity pruning of the fitted tree (tree/cost_complexity_pruning.hpp):
  // collapses every subtree whose g(t) is at most ccpAlpha, as the sequence meets them. The
  // nodes left keep their order under compact ids, collapsed nodes answer with their own
  // training statistics, importances count the splits left. Returns whether a node went.
  // Invalid argument for a negative or non-finite ccpAlpha; logic error when not fitted.
  bool pruneCostComplexity(double ccpAlpha);

  // Options beyond the constructor arguments; they take effect at the next fit.
  const EstimatorOptions& options() const { return options_; }
  void setOptions(const EstimatorOptions& options) { options_ = options; }

  // How fit and predict can be stopped and watched from outside; not to be changed while a fit
  // or predict of this estimator runs. A stopped fit leaves the estimator unfitted, like a new one.
  void setFitControl(FitControl control) { fitControl_ = std::move(control); }
  const FitControl& fitControl() const { return fitControl_; }

 protected:
  friend struct QuorvexTreeTestAccess;
  friend class ModelState;

  // Resets the importance accumulators for `numFeatures` logical features.
  void resetImportances(std::size_t numFeatures);
  // Credits a split node's gain to its routing feature(s); half to each for a pair.
  void creditImportance(const ShapeFunctionNode& node);
  void finalizeImportances();
  // Records a split node and its children: credits importance, stores the node as internal and
  // appends the children (their ids are written here). Per-sample lists are not kept in the
  // stored copies: only the frontier's copies need them while the tree grows.
  void attachSplit(ShapeFunctionNode& node, std::vector<ShapeFunctionNode>& children);
  // Appends a leaf (without its sample list) and an empty child list.
  void appendNode(ShapeFunctionNode& node);
  // Empties every node's per-sample lists and frees the discretizers' training data, normalises
  // importances, compiles the prediction tables and marks the model fitted.
  void finishFit();
  // Frees what only training needs, in the base and in the estimator (the weight copy).
  void releaseTrainingData();
  virtual void releaseFitCopies() = 0;
  virtual std::size_t retainedFitCopies() const = 0;
  // Builds the flat router and the estimator's leaf answer tables from the fitted arrays; every
  // change of those arrays outside a fit or restore must discard them.
  void compilePrediction();
  virtual void compileLeafAnswers() = 0;
  void discardCompiledPrediction();
  virtual void discardLeafAnswers() = 0;
  // Back to the unfitted state of a new estimator, after a fit that failed or was stopped.
  void clearTree();
  // Makes every node marked in `collapse` a leaf and drops the nodes below it (pruning).
  void collapseNodes(const std::vector<bool>& collapse);
  // Keeps the estimator's per-node tables of the nodes `kept` (old ids, increasing), in order.
  virtual void keepNodeTables(const std::vector<std::uint32_t>& kept) = 0;

  // The query checks shared by the predictions; `context` names the class and operation.
  void checkQueryable(const char* context) const;
  // Id of the leaf reached by column `column` of X; `values` is a reusable routing buffer.
  std::uint32_t routeToLeaf(const FloatMatrix& X, std::uint32_t column, std::vector<float>& values,
                            const char* context) const;
  // The leaf of every column of X, when all of them route without a fault. A faulty tree gives
  // `complete == false`: the prediction then routes column by column with routeToLeaf, so the
  // error raised is the one the first failing column meets, interleaved with the leaf checks.
  struct RoutedLeaves {
    bool complete = false;
    std::vector<std::uint32_t> leaves;
  };
  RoutedLeaves routeAllToLeaves(const FloatMatrix& X, StopPoller& stop) const;
  // The flat router's answer when it applies (compiled, X has the rows it reads, every bin in
  // range), otherwise routeAllToLeaves.
  RoutedLeaves routeLeaves(const FloatMatrix& X, StopPoller& stop) const;
  // Calls answer(column, leaf) for every column of X in order, routing chunk by chunk with the
  // flat router, and returns true; false when the router does not apply (the caller then
  // predicts the node-by-node way from the start, overwriting what was answered).
  template <typename Answer>
  bool answerCompiled(const FloatMatrix& X, StopPoller& stop, Answer answer) const;
  std::uint32_t leafOf(const RoutedLeaves& routed, const FloatMatrix& X, std::uint32_t column,
                       std::vector<float>& values, const char* context) const;

  bool fitted_ = false;
  Criterion criterion_;
  std::uint32_t numPartitions_;
  GrowthLimits outerLimits_;
  GrowthLimits innerLimits_;
  std::vector<ShapeFunctionNode> nodes_;
  std::vector<std::vector<std::uint32_t>> childIndices_;
  std::uint32_t rootIndex_ = 0;
  arma::vec featureImportances_;
  arma::vec importanceGains_;
  double totalImportanceGain_ = 0.0;
  EstimatorOptions options_;
  FitControl fitControl_;
  std::shared_ptr<const FlatRouter> router_;  // null until compiled; shared by copies
};

class ClassificationQuorvexTree : public QuorvexTree {
 public:
  ClassificationQuorvexTree(Criterion criterion, std::vector<std::uint32_t> numClasses, std::uint32_t numPartitions,
                            GrowthLimits outerLimits, GrowthLimits innerLimits,
                            CoordinateDescentSettings coordinateDescent, std::uint64_t randomState,
                            FeatureSampler featureSampler, std::uint32_t pairwiseCandidates, double pairwisePenalty);

  void fit(const FloatMatrix& X, const LabelMatrix& y, const WeightRow& sampleWeights,
           const std::vector<FeatureInfo>& features);
  LabelMatrix predict(const FloatMatrix& X) const;
  std::vector<arma::Mat<float>> predictProba(const FloatMatrix& X) const;

  std::uint32_t numOutputs() const { return numOutputs_; }
  const std::vector<FeatureInfo>& fittedFeatures() const override { return features_; }
  const std::vector<std::uint32_t>& classesPerOutput() const { return numClassesPerOutput_; }
  const std::vector<std::vector<std::vector<double>>>& classCounts() const { return classCounts_; }
  double impurityForClassCounts(const std::vector<std::vector<double>>& counts) const;
  // The class and probabilities every node answers, as predict and predictProba give them (the
  // options' leafSmoothing applied): computed afresh, so valid for any fitted tree.
  NodeAnswers nodeAnswers() const;

 private:
  friend class ClassificationLearner;
  template <typename, typename>
  friend class OuterLearner;
  friend struct QuorvexTreeTestAccess;
  friend class ModelState;

  std::vector<std::vector<std::vector<double>>> classCounts_;  // per node, per output, per class
  std::vector<std::uint32_t> numClasses_;
  std::vector<std::uint32_t> numClassesPerOutput_;
  std::uint32_t numOutputs_ = 1;
  CoordinateDescentSettings coordinateDescent_;
  std::uint64_t randomState_;
  Rng rng_;  // default seed 5489 until the first fit
  FeatureSampler featureSampler_;
  std::uint32_t pairwiseCandidates_;
  double pairwisePenalty_;
  std::vector<FeatureInfo> features_;
  GrowthConfig growthConfig_;
  WeightRow sampleWeights_;
  // Compiled leaf answers of every node (empty until compiled).
  NodeAnswers answers_;

  // The m-estimate of the options' leafSmoothing, from the root's class counts and sample count.
  ClassPrior classPrior() const;

  void releaseFitCopies() override;
  std::size_t retainedFitCopies() const override { return sampleWeights_.n_elem; }
  void compileLeafAnswers() override;
  void discardLeafAnswers() override;
  void keepNodeTables(const std::vector<std::uint32_t>& kept) override;
};

class RegressionQuorvexTree : public QuorvexTree {
 public:
  RegressionQuorvexTree(Criterion criterion, std::uint32_t numPartitions, GrowthLimits outerLimits,
                        GrowthLimits innerLimits, CoordinateDescentSettings coordinateDescent,
                        std::uint64_t randomState, FeatureSampler featureSampler, std::uint32_t pairwiseCandidates,
                        double pairwisePenalty);

  void fit(const FloatMatrix& X, const FloatMatrix& y, const WeightRow& sampleWeights,
           const std::vector<FeatureInfo>& features);
  arma::mat predict(const FloatMatrix& X) const;

  std::uint32_t numOutputs() const { return numOutputs_; }
  const std::vector<FeatureInfo>& fittedFeatures() const override { return features_; }
  const std::vector<std::vector<float>>& leafRegressionStats() const { return leafRegressionStats_; }
  const std::vector<std::uint32_t>& leafNumSamples() const { return leafNumSamples_; }
  const std::vector<std::vector<double>>& leafPredictions() const { return leafPredictions_; }
  // SquaredError: weighted variance of the node's targets summed over outputs; AbsoluteError:
  // the sum over outputs of the weighted mean absolute deviation around the weighted median.
  double impurityAtNode(const FloatMatrix& y, const ShapeFunctionNode& node) const;

 private:
  friend class RegressionLearner;
  template <typename, typename>
  friend class OuterLearner;
  friend struct QuorvexTreeTestAccess;
  friend class ModelState;

  std::vector<std::vector<float>> leafRegressionStats_;
  std::vector<std::uint32_t> leafNumSamples_;
  CoordinateDescentSettings coordinateDescent_;
  std::uint64_t randomState_;
  Rng rng_;
  FeatureSampler featureSampler_;
  std::uint32_t pairwiseCandidates_;
  double pairwisePenalty_;
  std::vector<FeatureInfo> features_;
  GrowthConfig growthConfig_;
  std::uint32_t numOutputs_ = 1;
  std::vector<std::vector<double>> leafPredictions_;
  WeightRow sampleWeights_;
  std::vector<double> leafValue_;  // compiled: per node, numOutputs values (0.0 beyond the stored ones)

  void releaseFitCopies() override;
  std::size_t retainedFitCopies() const override { return sampleWeights_.n_elem; }
  void compileLeafAnswers() override;
  void discardLeafAnswers() override;
  void keepNodeTables(const std::vector<std::uint32_t>& kept) override;
};

// Values of X(c, column) for every routing column c of the node, in order.
void gatherRoutingFeatureValues(const ShapeFunctionNode& node, const FloatMatrix& X, std::uint32_t column,
                                std::vector<float>& values);
// Partition of a node for one sample's routing values.
std::uint32_t lookupPartition(const ShapeFunctionNode& node, std::span<const float> values);

}  // namespace qvx
