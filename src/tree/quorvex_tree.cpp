// Construction and validation of the two estimators, routing of samples through a fitted
// tree, the predictions, feature importances and the shared bookkeeping of a fit.
#include "tree/quorvex_tree.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "common/errors.hpp"
#include "criteria/criterion_traits.hpp"
#include "criteria/impurity.hpp"
#include "tree/flat_router.hpp"

namespace qvx {
namespace {

// Joins context and message into the one-string form. The `::qvx::` qualifier is needed: an
// unqualified call in this unnamed namespace would find only this two-argument overload, which
// hides the outer one.
[[noreturn]] void throwLogic(const char* context, const char* what) {
  ::qvx::throwLogic(std::string(context) + ": " + what);
}

// Reports a broken tree met while routing, prefixed with the public call that was running; it ends
// in the same throwInternal as the other consistency checks.
[[noreturn]] void throwRuntime(const char* context, const char* what) {
  throwInternal(std::string(context) + ": " + what);
}

void checkPairwisePenalty(double pairwisePenalty) {
  // NaN and infinity fail the first test; the second alone would let NaN through, because NaN <
  // 0.0 is false. Zero is accepted.
  if (!std::isfinite(pairwisePenalty) || pairwisePenalty < 0.0) {
    throwInvalid("pairwise_penalty must be finite and non-negative");
  }
}

// An empty sampler becomes allFeatures, so both constructors store something callable and a fit
// needs no test for a missing sampler.
FeatureSampler orAllFeatures(FeatureSampler sampler) {
  if (sampler) return sampler;
  return FeatureSampler(&allFeatures);
}

constexpr const char* kClassPredict = "ClassificationQuorvexTree::predict";
constexpr const char* kClassPredictProba = "ClassificationQuorvexTree::predictProba";
constexpr const char* kRegressionPredict = "RegressionQuorvexTree::predict";
constexpr const char* kApply = "QuorvexTree::apply";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Routing helpers

void gatherRoutingFeatureValues(const ShapeFunctionNode& node, const FloatMatrix& X, std::uint32_t column,
                                std::vector<float>& values) {
  // X holds one sample per column, so a sample's features are contiguous from colptr. Values come
  // out in routingFeatures order, not row order: routing {4, 1} gives {sample[4], sample[1]}, the
  // order binForValues receives. The buffer is resized here, so one vector can serve nodes with
  // different numbers of features.
  const IndexColumn& routing = node.routingFeatures;
  if (routing.n_elem == 0) throwInternal("routingFeatures is empty");
  if (column >= X.n_cols) {
    throwInvalid("gatherRoutingFeatureValues: sample column out of range for X");
  }
  values.resize(routing.n_elem);
  const float* sample = X.colptr(column);
  for (arma::uword i = 0; i < routing.n_elem; ++i) {
    const std::uint32_t row = routing[i];
    if (row >= X.n_rows) {
      throwInvalid("gatherRoutingFeatureValues: routing feature index out of range for X");
    }
    values[i] = sample[row];
  }
}

// Routing takes two steps: the discretizer turns the values into a bin, then binToPartition turns
// the bin into a child slot. Bins that are not neighbours may share a child: with binToPartition
// {0, 1, 0}, bins 0 and 2 both go to partition 0.
std::uint32_t lookupPartition(const ShapeFunctionNode& node, std::span<const float> values) {
  if (!node.innerDiscretizer) throwInternal("innerDiscretizer is not set");
  if (node.binToPartition.empty()) throwInternal("binToPartition is empty");
  const std::uint32_t bin = node.innerDiscretizer->binForValues(values);
  if (bin >= node.binToPartition.size()) throwInternal("bin out of range");
  return node.binToPartition[bin];
}

// ---------------------------------------------------------------------------------------------
// QuorvexTree

QuorvexTree::QuorvexTree(Criterion criterion, std::uint32_t numPartitions, GrowthLimits outerLimits,
                         GrowthLimits innerLimits)
    : criterion_(criterion), numPartitions_(numPartitions), outerLimits_(outerLimits), innerLimits_(innerLimits) {}

std::uint32_t QuorvexTree::numLeaves() const {
  std::uint32_t count = 0;
  for (const ShapeFunctionNode& node : nodes_) count += node.isLeaf ? 1u : 0u;
  return count;
}

bool QuorvexTree::hasPairNodes() const {
  for (const ShapeFunctionNode& node : nodes_) {
    if (!node.isLeaf && node.features.size() == 2) return true;
  }
  return false;
}

// Returns a reference to the member, not a copy. resetImportances and clearTree empty that vector,
// so a caller that wants the values beyond the next fit must copy them.
const arma::vec& QuorvexTree::featureImportance() const {
  if (!fitted_) throwLogic("QuorvexTree::featureImportance: model is not fitted");
  return featureImportances_;
}

// Must precede the first attachSplit of a fit: creditImportance indexes importanceGains_ by
// feature and relies on the length set here.
void QuorvexTree::resetImportances(std::size_t numFeatures) {
  importanceGains_.zeros(numFeatures);
  totalImportanceGain_ = 0.0;
  featureImportances_.reset();
}

// A pair split shares its gain equally: a gain of 0.6 on features 2 and 5 adds 0.3 to each. The
// total grows by the full gain once in both branches, which keeps it equal to the sum of
// importanceGains_, up to rounding.
void QuorvexTree::creditImportance(const ShapeFunctionNode& node) {
  if (node.features.size() == 2) {
    importanceGains_(node.features[0]) += node.gain * 0.5;
    importanceGains_(node.features[1]) += node.gain * 0.5;
  } else {
    importanceGains_(node.feature) += node.gain;
  }
  totalImportanceGain_ += node.gain;
}

// Normalises the gains to sum to 1: gains {3, 1} with total 4 become {0.75, 0.25}. A tree without
// a split has total 0 and gets zeros instead of a division by zero.
void QuorvexTree::finalizeImportances() {
  if (totalImportanceGain_ > 0.0) {
    featureImportances_ = importanceGains_ / totalImportanceGain_;
  } else {
    featureImportances_.zeros(importanceGains_.n_elem);
  }
}

// Turns a stored leaf into a split node. The node must already sit in nodes_ at node.id, and the
// argument must be the caller's own copy, not a reference into nodes_: the loop below grows nodes_
// and can reallocate it while node is still being read.
void QuorvexTree::attachSplit(ShapeFunctionNode& node, std::vector<ShapeFunctionNode>& children) {
  if (children.size() != node.numPartitions) {
    throwInternal("QuorvexTree::attachSplit: children count differs from numPartitions");
  }
  creditImportance(node);

  // The split node's per-sample lists, and its discretizer's training data, are no longer needed
  // once its children exist (swapped away: assigning `{}` would keep the capacity).
  node.sampleIndices.reset();
  std::vector<std::uint32_t>().swap(node.sampleBins);
  if (node.innerDiscretizer) node.innerDiscretizer->releaseTrainingData();
  // This reference is valid only until the first appendNode below, so all writes to the stored
  // node come before the loop. Only the stored copy is marked as a split; the caller's isLeaf
  // stays as it was.
  ShapeFunctionNode& stored = nodes_.at(node.id);
  stored = node;
  stored.isLeaf = false;

  // ids[i] is the child for partition i, because routing indexes childIndices_ by partition. With
  // 5 nodes stored and 3 partitions, the children get ids 5, 6 and 7.
  std::vector<std::uint32_t> ids(node.numPartitions);
  for (std::uint32_t i = 0; i < node.numPartitions; ++i) {
    ShapeFunctionNode& child = children[i];
    // The id is the position the child is about to take in nodes_, so it must be set before
    // appendNode copies the child.
    child.id = static_cast<std::uint32_t>(nodes_.size());
    ids[i] = child.id;
    appendNode(child);
  }
  childIndices_.at(node.id) = std::move(ids);
}

void QuorvexTree::appendNode(ShapeFunctionNode& node) {
  // The stored copy goes without the sample list; the caller's copy keeps it.
  IndexColumn samples;
  // Swapping the list out before push_back and back afterwards avoids copying it, which for a node
  // near the root can be as long as the training set.
  samples.swap(node.sampleIndices);
  nodes_.push_back(node);
  node.sampleIndices.swap(samples);
  // Each node gets an empty child list at once, keeping childIndices_ as long as nodes_;
  // checkQueryable tests this, and attachSplit later fills the list by id.
  childIndices_.emplace_back();
}

// fitted_ is set last, so an exception in an earlier step does not mark the model as fitted. The
// tree must be complete by now, since the router and leaf answers are derived from nodes_.
void QuorvexTree::finishFit() {
  releaseTrainingData();
  finalizeImportances();
  compilePrediction();
  fitted_ = true;
}

// attachSplit releases the lists of split nodes only; this pass also covers the leaves, then lets
// the estimator drop its own copies, such as the sample weights.
void QuorvexTree::releaseTrainingData() {
  for (ShapeFunctionNode& node : nodes_) {
    node.sampleIndices.reset();
    std::vector<std::uint32_t>().swap(node.sampleBins);
    if (node.innerDiscretizer) node.innerDiscretizer->releaseTrainingData();
  }
  releaseFitCopies();
}

// Counts elements, not bytes: a node with 100 sample indices and 100 sample bins adds 200, plus
// whatever its discretizer reports.
std::size_t QuorvexTree::retainedTrainingEntries() const {
  std::size_t entries = retainedFitCopies();
  for (const ShapeFunctionNode& node : nodes_) {
    entries += node.sampleIndices.n_elem + node.sampleBins.size();
    if (node.innerDiscretizer) entries += node.innerDiscretizer->retainedTrainingEntries();
  }
  return entries;
}

// The router and the leaf answers are both indexed by node id, so they must be rebuilt or
// discarded together whenever nodes_ changes.
void QuorvexTree::compilePrediction() {
  router_ = FlatRouter::compile(nodes_, childIndices_, rootIndex_, fittedFeatures());
  compileLeafAnswers();
}

// Prediction still works afterwards: the queries test for a missing router, route node by node and
// derive their answers from the stored node data.
void QuorvexTree::discardCompiledPrediction() {
  router_.reset();
  discardLeafAnswers();
}

void QuorvexTree::clearTree() {
  fitted_ = false;
  discardCompiledPrediction();
  nodes_.clear();
  childIndices_.clear();
  rootIndex_ = 0;
  featureImportances_.reset();
  importanceGains_.reset();
  totalImportanceGain_ = 0.0;
}

// The order matters: each test relies on the one before. Once all pass, routing can index the root
// and childIndices_ without further checks, which routeToLeaf does.
void QuorvexTree::checkQueryable(const char* context) const {
  if (!fitted_) throwLogic(context, "model is not fitted");
  if (nodes_.empty()) throwLogic(context, "empty tree");
  if (rootIndex_ >= nodes_.size()) throwLogic(context, "invalid root index");
  if (childIndices_.size() != nodes_.size()) throwLogic(context, "childIndices/nodes size mismatch");
}

// Routes a single sample with every check in place and throws at the first inconsistency, naming
// the calling method. The batch routes give up silently and leave the error to this one. The loop
// ends because attachSplit gives children fresh ids, so no path returns to an ancestor.
std::uint32_t QuorvexTree::routeToLeaf(const FloatMatrix& X, std::uint32_t column, std::vector<float>& values,
                                       const char* context) const {
  std::uint32_t current = rootIndex_;
  while (!nodes_[current].isLeaf) {
    const ShapeFunctionNode& node = nodes_[current];
    gatherRoutingFeatureValues(node, X, column, values);
    const std::uint32_t partition = lookupPartition(node, values);
    const std::vector<std::uint32_t>& children = childIndices_[current];
    if (partition >= children.size()) throwRuntime(context, "child partition out of range");
    const std::uint32_t next = children[partition];
    if (next >= nodes_.size()) throwRuntime(context, "child node index out of range");
    current = next;
  }
  return current;
}

namespace {

// The samples that reached one node and still have to be routed below it.
struct RoutingBatch {
  // Index into nodes_; columns holds the sample columns of X waiting at that node.
  std::uint32_t node = 0;
  std::vector<std::uint32_t> columns;
};

// The checks gatherRoutingFeatureValues and lookupPartition make for every sample, made once
// for a whole batch at an internal node.
bool routableNode(const ShapeFunctionNode& node, const FloatMatrix& X) {
  // Returns false instead of throwing, so that the caller can fall back to routeToLeaf, which
  // raises the specific error.
  if (node.routingFeatures.n_elem == 0 || !node.innerDiscretizer || node.binToPartition.empty()) return false;
  for (const std::uint32_t row : node.routingFeatures) {
    if (row >= X.n_rows) return false;
  }
  return true;
}

}  // namespace

// Fills leaves with node ids, one per column of X. Any inconsistency returns a result without
// complete set, never a partly routed one marked as complete; callers then go through routeToLeaf
// sample by sample.
QuorvexTree::RoutedLeaves QuorvexTree::routeAllToLeaves(const FloatMatrix& X, StopPoller& stop) const {
  const auto numColumns = static_cast<std::uint32_t>(X.n_cols);
  RoutedLeaves routed;
  routed.leaves.resize(numColumns);
  std::vector<float> values;
  try {
    // Node by node rather than sample by sample: an inner discretizer can hold thousands of
    // thresholds, and routing all of a node's samples together keeps them in cache.
    std::vector<RoutingBatch> pending;
    pending.push_back({rootIndex_, std::vector<std::uint32_t>(numColumns)});
    std::iota(pending.back().columns.begin(), pending.back().columns.end(), 0u);
    while (!pending.empty()) {
      // The batch is moved out because the pushes below may reallocate pending. Taking from the
      // back visits the tree depth first; the visiting order does not affect the result, as leaves
      // is written by column.
      RoutingBatch batch = std::move(pending.back());
      pending.pop_back();
      const ShapeFunctionNode& node = nodes_[batch.node];
      if (node.isLeaf) {
        for (const std::uint32_t column : batch.columns) routed.leaves[column] = batch.node;
        continue;
      }
      if (!routableNode(node, X)) return {};
      const IndexColumn& rows = node.routingFeatures;
      const InnerDiscretizer& discretizer = *node.innerDiscretizer;
      const std::vector<std::uint32_t>& children = childIndices_[batch.node];
      // Splits the batch by child. With columns {0, 1, 2, 3} in bins {2, 0, 1, 2} and
      // binToPartition {0, 1, 0}, child 0 receives {0, 1, 3} and child 1 receives {2}.
      std::vector<std::vector<std::uint32_t>> perChild(children.size());
      values.resize(rows.n_elem);
      for (const std::uint32_t column : batch.columns) {
        stop.advance(1);
        const float* sample = X.colptr(column);
        for (arma::uword i = 0; i < rows.n_elem; ++i) values[i] = sample[rows[i]];
        const std::uint32_t bin = discretizer.binForValues(values);
        if (bin >= node.binToPartition.size()) return {};
        const std::uint32_t partition = node.binToPartition[bin];
        if (partition >= children.size() || children[partition] >= nodes_.size()) return {};
        perChild[partition].push_back(column);
      }
      for (std::size_t p = 0; p < children.size(); ++p) {
        // A child that no sample reaches is not queued, so its subtree is neither visited nor
        // checked.
        if (!perChild[p].empty()) pending.push_back({children[p], std::move(perChild[p])});
      }
    }
  } catch (const FitInterrupted&) {
    // A stop request has to reach the caller. Treated like the exceptions below, it would look
    // like a routing failure and start the slower route instead of ending the call.
    throw;
  } catch (const std::exception&) {
    return {};
  }
  routed.complete = true;
  return routed;
}

// Tries the compiled router first. If X has too few rows for it, or it gives up, all samples are
// routed again node by node.
QuorvexTree::RoutedLeaves QuorvexTree::routeLeaves(const FloatMatrix& X, StopPoller& stop) const {
  if (router_ && X.n_rows >= router_->requiredRows()) {
    RoutedLeaves routed;
    routed.leaves.resize(X.n_cols);
    routed.complete = router_->route(X, 0, X.n_cols, routed.leaves.data(), stop);
    if (routed.complete) return routed;
  }
  return routeAllToLeaves(X, stop);
}

// Calls answer(column, leaf) for every sample through the router. A false return can come after
// earlier chunks were already answered, so a caller that falls back must write every column again.
template <typename Answer>
bool QuorvexTree::answerCompiled(const FloatMatrix& X, StopPoller& stop, Answer answer) const {
  if (!router_ || X.n_rows < router_->requiredRows()) return false;
  // Chunks keep the leaf ids in cache between routing and answering, instead of a leaf array
  // as long as X.
  constexpr arma::uword kChunk = 2048;
  std::uint32_t leaves[kChunk];
  // For 5000 samples the chunks hold 2048, 2048 and 904. Adding start turns a chunk position into
  // a column of X: i = 0 in the second chunk is column 2048.
  for (arma::uword start = 0; start < X.n_cols; start += kChunk) {
    const arma::uword count = std::min<arma::uword>(kChunk, X.n_cols - start);
    if (!router_->route(X, start, count, leaves, stop)) return false;
    for (arma::uword i = 0; i < count; ++i) answer(static_cast<std::uint32_t>(start + i), leaves[i]);
  }
  return true;
}

// Returns ids into nodes_, not a numbering of the leaves alone.
std::vector<std::uint32_t> QuorvexTree::apply(const FloatMatrix& X) const {
  checkQueryable(kApply);
  StopPoller stop(fitControl_.shouldStop, kApply);
  RoutedLeaves routed = routeLeaves(X, stop);
  // The explicit move is needed: a member of a local object is not moved implicitly on return, so
  // the vector would be copied.
  if (routed.complete) return std::move(routed.leaves);
  std::vector<std::uint32_t> leaves(X.n_cols);
  std::vector<float> values;
  for (std::uint32_t j = 0; j < X.n_cols; ++j) {
    stop.advance(1);
    leaves[j] = routeToLeaf(X, j, values, kApply);
  }
  return leaves;
}

// Lets the fallback loops treat both outcomes alike: a finished batch is a lookup, an unfinished
// one routes this sample alone and throws its exact error.
std::uint32_t QuorvexTree::leafOf(const RoutedLeaves& routed, const FloatMatrix& X, std::uint32_t column,
                                  std::vector<float>& values, const char* context) const {
  return routed.complete ? routed.leaves[column] : routeToLeaf(X, column, values, context);
}

// ---------------------------------------------------------------------------------------------
// ClassificationQuorvexTree

ClassificationQuorvexTree::ClassificationQuorvexTree(Criterion criterion, std::vector<std::uint32_t> numClasses,
                                                     std::uint32_t numPartitions, GrowthLimits outerLimits,
                                                     GrowthLimits innerLimits,
                                                     CoordinateDescentSettings coordinateDescent,
                                                     std::uint64_t randomState, FeatureSampler featureSampler,
                                                     std::uint32_t pairwiseCandidates, double pairwisePenalty)
    : QuorvexTree(criterion, numPartitions, outerLimits, innerLimits),
      numClasses_(std::move(numClasses)),
      coordinateDescent_(coordinateDescent),
      randomState_(randomState),
      featureSampler_(orAllFeatures(std::move(featureSampler))),
      pairwiseCandidates_(pairwiseCandidates),
      pairwisePenalty_(pairwisePenalty),
      growthConfig_(GrowthConfig::fromLimits(outerLimits)) {
  // The checks run after the members are initialised, so the class list is read from numClasses_;
  // the numClasses parameter has already been moved from.
  if (!isClassificationCriterion(criterion)) {
    throwInvalid("ClassificationQuorvexTree: criterion must be Entropy or Gini");
  }
  if (numClasses_.empty()) throwInvalid("ClassificationQuorvexTree: numClasses must be non-empty");
  for (std::uint32_t count : numClasses_) {
    if (count < 2) throwInvalid("ClassificationQuorvexTree: each output must have >= 2 classes");
  }
  if (numPartitions < 2) throwInvalid("ClassificationQuorvexTree: numPartitions must be >= 2");
  checkPairwisePenalty(pairwisePenalty);
}

double ClassificationQuorvexTree::impurityForClassCounts(const std::vector<std::vector<double>>& counts) const {
  switch (criterion_) {
    case Criterion::Gini:
      return giniImpurity(counts);
    case Criterion::Entropy:
      return entropyImpurity(counts);
    // The constructor accepts only the two criteria above, so reaching this means criterion_ is
    // corrupt.
    default:
      throwInternal("ClassificationQuorvexTree::impurityForClassCounts: invalid criterion");
  }
}

void ClassificationQuorvexTree::releaseFitCopies() { sampleWeights_.reset(); }

ClassPrior ClassificationQuorvexTree::classPrior() const {
  // Without smoothing, or without a root that has class counts, an empty prior is returned and the
  // bin counts are not read.
  if (options_.leafSmoothing == 0.0 || rootIndex_ >= nodes_.size() || rootIndex_ >= classCounts_.size()) return {};
  // The root's bins hold every sample of the fit once; a root that is a leaf has none, and its
  // answer is the prior itself.
  std::uint64_t rootSamples = 0;
  for (const std::uint32_t count : nodes_[rootIndex_].splitBinSampleCounts) rootSamples += count;
  // Example: root bins with 30, 50 and 20 samples give rootSamples = 100.
  return makeClassPrior(options_.leafSmoothing, classCounts_[rootIndex_], rootSamples);
}

// Answers cover all nodes, not just leaves, so a node id can index them directly.
NodeAnswers ClassificationQuorvexTree::nodeAnswers() const {
  const ClassPrior prior = classPrior();
  return computeNodeAnswers({classCounts_, nodes_.size(), numOutputs_, numClassesPerOutput_, prior});
}

void ClassificationQuorvexTree::compileLeafAnswers() { answers_ = nodeAnswers(); }

// The emptied answers fail the size tests in predict and predictProba, which then compute them
// afresh for each call.
void ClassificationQuorvexTree::discardLeafAnswers() { answers_ = NodeAnswers(); }

LabelMatrix ClassificationQuorvexTree::predict(const FloatMatrix& X) const {
  checkQueryable(kClassPredict);
  StopPoller stop(fitControl_.shouldStop, kClassPredict);
  // The node-by-node route reads answers computed the same way as the compiled ones.
  const bool compiled = answers_.classes.size() == nodes_.size() * numOutputs_;
  // Kept as a named local because answers may refer to it for the rest of the call; the compiled
  // answers are used by reference, without a copy.
  const NodeAnswers uncompiled = compiled ? NodeAnswers() : nodeAnswers();
  const NodeAnswers& answers = compiled ? answers_ : uncompiled;
  auto write = [&](std::uint32_t j, std::uint32_t leaf, LabelMatrix& result) {
    // Each node owns numOutputs_ consecutive entries: with 2 outputs, leaf 3 reads entries 6 and
    // 7.
    const std::uint32_t* classes = answers.classes.data() + static_cast<std::size_t>(leaf) * numOutputs_;
    std::uint32_t* column = result.colptr(j);
    for (std::uint32_t k = 0; k < numOutputs_; ++k) {
      // Raised only when a sample lands on a node without counts; such a node elsewhere in the
      // tree does not disturb the prediction.
      if (classes[k] == NodeAnswers::kNoCounts) throwInternal("classification counts cannot be empty");
      column[k] = classes[k];
    }
  };
  if (router_ != nullptr && compiled) {
    // Left uninitialised because it is returned only if every column was written. A failed attempt
    // is dropped and the fallback starts from a new matrix.
    LabelMatrix result(numOutputs_, X.n_cols);
    const bool answered =
        answerCompiled(X, stop, [&](std::uint32_t j, std::uint32_t leaf) { write(j, leaf, result); });
    if (answered) return result;
  }
  LabelMatrix result(numOutputs_, X.n_cols, arma::fill::zeros);
  const RoutedLeaves routed = routeAllToLeaves(X, stop);
  std::vector<float> values;
  for (std::uint32_t j = 0; j < X.n_cols; ++j) {
    stop.advance(1);
    write(j, leafOf(routed, X, j, values, kClassPredict), result);
  }
  return result;
}

// Returns one matrix per output, with a row per class and a column per sample.
std::vector<arma::Mat<float>> ClassificationQuorvexTree::predictProba(const FloatMatrix& X) const {
  checkQueryable(kClassPredictProba);
  std::vector<arma::Mat<float>> result;
  result.reserve(numOutputs_);
  for (std::uint32_t k = 0; k < numOutputs_; ++k) {
    result.emplace_back(numClassesPerOutput_.at(k), X.n_cols, arma::fill::zeros);
  }
  StopPoller stop(fitControl_.shouldStop, kClassPredictProba);
  const bool compiled = answers_.proba.size() == numOutputs_;
  const NodeAnswers uncompiled = compiled ? NodeAnswers() : nodeAnswers();
  const NodeAnswers& answers = compiled ? answers_ : uncompiled;
  auto write = [&](std::uint32_t j, std::uint32_t leaf) {
    for (std::uint32_t k = 0; k < numOutputs_; ++k) {
      const std::uint32_t numClasses = numClassesPerOutput_[k];
      // The stride is this output's own class count: with 3 classes, leaf 3 starts at entry 9 and
      // entries 9 to 11 are copied.
      const float* answer = answers.proba[k].data() + static_cast<std::size_t>(leaf) * numClasses;
      std::copy(answer, answer + numClasses, result[k].colptr(j));
    }
  };
  if (router_ != nullptr && compiled) {
    // Columns filled before a failed attempt may stay in result, since the fallback below
    // overwrites every column in full.
    if (answerCompiled(X, stop, write)) return result;
  }
  const RoutedLeaves routed = routeAllToLeaves(X, stop);
  std::vector<float> values;
  for (std::uint32_t j = 0; j < X.n_cols; ++j) {
    stop.advance(1);
    write(j, leafOf(routed, X, j, values, kClassPredictProba));
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// RegressionQuorvexTree

RegressionQuorvexTree::RegressionQuorvexTree(Criterion criterion, std::uint32_t numPartitions,
                                             GrowthLimits outerLimits, GrowthLimits innerLimits,
                                             CoordinateDescentSettings coordinateDescent, std::uint64_t randomState,
                                             FeatureSampler featureSampler, std::uint32_t pairwiseCandidates,
                                             double pairwisePenalty)
    : QuorvexTree(criterion, numPartitions, outerLimits, innerLimits),
      coordinateDescent_(coordinateDescent),
      randomState_(randomState),
      featureSampler_(orAllFeatures(std::move(featureSampler))),
      pairwiseCandidates_(pairwiseCandidates),
      pairwisePenalty_(pairwisePenalty),
      growthConfig_(GrowthConfig::fromLimits(outerLimits)) {
  if (!isRegressionCriterion(criterion)) {
    throwInvalid("RegressionQuorvexTree: criterion must be SquaredError or AbsoluteError");
  }
  if (numPartitions < 2) throwInvalid("RegressionQuorvexTree: numPartitions must be >= 2");
  checkPairwisePenalty(pairwisePenalty);
}

void RegressionQuorvexTree::releaseFitCopies() { sampleWeights_.reset(); }

void RegressionQuorvexTree::compileLeafAnswers() {
  // One row of numOutputs_ values per node, in the exact size predict tests for. Shorter
  // predictions are padded with zeros and longer ones cut: with 2 outputs, a prediction {1.5} at
  // node 4 gives entry 8 = 1.5 and entry 9 = 0.
  leafValue_.assign(nodes_.size() * numOutputs_, 0.0);
  for (std::size_t leaf = 0; leaf < nodes_.size() && leaf < leafPredictions_.size(); ++leaf) {
    const std::vector<double>& prediction = leafPredictions_[leaf];
    const std::size_t stored = std::min<std::size_t>(numOutputs_, prediction.size());
    std::copy(prediction.begin(), prediction.begin() + static_cast<std::ptrdiff_t>(stored),
              leafValue_.begin() + static_cast<std::ptrdiff_t>(leaf * numOutputs_));
  }
}

// The swap frees the memory, and the resulting size 0 sends predict to leafPredictions_.
void RegressionQuorvexTree::discardLeafAnswers() { std::vector<double>().swap(leafValue_); }

arma::mat RegressionQuorvexTree::predict(const FloatMatrix& X) const {
  checkQueryable(kRegressionPredict);
  if (leafPredictions_.size() != nodes_.size()) {
    throwLogic(kRegressionPredict, "leafPredictions/nodes size mismatch");
  }
  StopPoller stop(fitControl_.shouldStop, kRegressionPredict);
  if (router_ != nullptr && leafValue_.size() == nodes_.size() * numOutputs_) {
    arma::mat result(numOutputs_, X.n_cols);
    const bool answered = answerCompiled(X, stop, [&](std::uint32_t j, std::uint32_t leaf) {
      const double* answer = leafValue_.data() + static_cast<std::size_t>(leaf) * numOutputs_;
      std::copy(answer, answer + numOutputs_, result.colptr(j));
    });
    if (answered) return result;
  }
  // The zero fill matters here: a prediction with fewer than numOutputs_ values leaves the
  // remaining rows untouched, which matches the padding in compileLeafAnswers.
  arma::mat result(numOutputs_, X.n_cols, arma::fill::zeros);
  const RoutedLeaves routed = routeAllToLeaves(X, stop);
  std::vector<float> values;
  for (std::uint32_t j = 0; j < X.n_cols; ++j) {
    stop.advance(1);
    const std::uint32_t leaf = leafOf(routed, X, j, values, kRegressionPredict);
    if (leaf >= leafPredictions_.size()) throwRuntime(kRegressionPredict, "leaf prediction index out of range");
    const std::vector<double>& prediction = leafPredictions_[leaf];
    const std::size_t stored = std::min<std::size_t>(numOutputs_, prediction.size());
    for (std::size_t i = 0; i < stored; ++i) result(i, j) = prediction[i];
  }
  return result;
}

}  // namespace qvx
