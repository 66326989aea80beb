// ClassificationQuorvexTree::fit: argument checks, reset, the root's weighted class counts and
// the learner's hooks; children's counts are summed from the chosen split's per-bin counts.
#include "tree/classification_learner.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/errors.hpp"
#include "criteria/statistics.hpp"
#include "discretizers/discretizer_factory.hpp"
#include "discretizers/pair_discretizer.hpp"
#include "tree/fit_input.hpp"

namespace qvx {
namespace {

// Fits a classification tree: the input is validated, the old state reset, the root's weighted
// class counts summed, and the root node passed to the shared growth code, which works through the
// hooks defined here. Those hooks meet in the tree's classCounts_, a table looked up by node id.
// grow appends the root's entry and makeChildren one entry per child, while nodeImpurity,
// nodeValue and clipNodeAnswer read or rewrite entries, so the order of appending must match the
// order of ids.
constexpr const char* kFit = "ClassificationQuorvexTree::fit";

// Every check runs before the estimator is touched; returns the class count of every output.
std::vector<std::uint32_t> checkFitArguments(const std::vector<std::uint32_t>& numClasses, const FloatMatrix& X,
                                             const LabelMatrix& y, const WeightRow& sampleWeights,
                                             const std::vector<FeatureInfo>& features) {
  if (X.n_cols != y.n_cols) throwInvalid("ClassificationQuorvexTree::fit: X.n_cols must match y.n_cols");
  if (y.n_rows == 0) {
    throwInvalid("ClassificationQuorvexTree::fit: y must have at least one output (row)");
  }
  if (X.n_rows == 0) {
    throwInvalid("ClassificationQuorvexTree::fit: X must have at least one feature (row)");
  }
  std::vector<std::uint32_t> perOutput;
  // A single class count is shared by every output: {3} with a two-row y becomes {3, 3}. An empty
  // list falls to the length error, since y has at least one row here.
  if (numClasses.size() == 1) {
    perOutput.assign(y.n_rows, numClasses[0]);
  } else if (numClasses.size() != y.n_rows) {
    throwInvalid("ClassificationQuorvexTree::fit: numClasses length must be 1 or match y.n_rows");
  } else {
    perOutput = numClasses;
  }
  // Columns are samples and rows are outputs. A label serves as an index into its output's class
  // counts, so with 2 classes only 0 and 1 pass.
  for (arma::uword j = 0; j < y.n_cols; ++j) {
    for (arma::uword k = 0; k < y.n_rows; ++k) {
      if (y.at(k, j) >= perOutput[k]) {
        throwInvalid("ClassificationQuorvexTree::fit: label >= numClasses");
      }
    }
  }
  if (sampleWeights.n_elem != X.n_cols) {
    throwInvalid("ClassificationQuorvexTree::fit: sample_weights length must match number of samples");
  }
  fit_checks::checkSampleWeights(kFit, sampleWeights);
  fit_checks::checkFeatureColumns(kFit, features, X.n_rows);
  return perOutput;
}

}  // namespace

void ClassificationQuorvexTree::fit(const FloatMatrix& X, const LabelMatrix& y, const WeightRow& sampleWeights,
                                    const std::vector<FeatureInfo>& features) {
  ClassificationLearner::fit(*this, X, y, sampleWeights, features);
}

void ClassificationLearner::fit(ClassificationQuorvexTree& tree, const FloatMatrix& X, const LabelMatrix& y,
                                const WeightRow& sampleWeights, const std::vector<FeatureInfo>& features) {
  // The counts stay in a local until the monotone check is past, so a refusal there leaves the
  // tree's numClassesPerOutput_ as it was.
  std::vector<std::uint32_t> perOutput = checkFitArguments(tree.numClasses_, X, y, sampleWeights, features);
  // Monotone constraints need exactly this shape because nodeValue and clipNodeAnswer read only
  // output 0 and its classes 0 and 1. Class counts of {3} or {2, 2} therefore pass the reason text
  // instead of null.
  const bool binary = perOutput.size() == 1 && perOutput[0] == 2;
  fit_checks::checkMonotoneConstraints(kFit, tree.options_.monotonicConstraints, features,
                                       binary ? nullptr
                                              : "needs a single output with two classes (it orders the "
                                                "probability of class 1)");

  // From here on growth uses the matrices, weights and sample count held by this object, not the
  // arguments, so that sample indices, labels and weights all refer to the same set of samples
  // even when samples were dropped.
  const FitInput<LabelMatrix> input(X, y, sampleWeights, features, tree.options_, &dropZeroWeightSamples);
  resetFitState(tree, static_cast<std::uint32_t>(y.n_rows), input.weights(), features);
  tree.numClassesPerOutput_ = std::move(perOutput);
  // Growth only appends to this table, so an entry left from an earlier fit would shift every
  // node's counts away from its id.
  tree.classCounts_.clear();

  // The table grows node by node, so a throw midway would leave it partial; the second callable
  // empties it together with the class numbers.
  growOrDiscard(
      tree,
      [&] {
        ClassificationLearner learner(tree, input.X(), input.y());
        learner.setBinCodes(input.codes());
        learner.grow(static_cast<std::uint32_t>(input.X().n_cols));
        tree.finishFit();
      },
      [&tree] {
        tree.numClassesPerOutput_.clear();
        tree.classCounts_.clear();
      });
}

ClassificationLearner::ClassificationLearner(ClassificationQuorvexTree& tree, const FloatMatrix& X,
                                             const LabelMatrix& y)
    : OuterLearner(tree, X, y, kFit), tree_(tree) {
  // First step in the path of the per-bin counts: they are copied into the search state here,
  // moved into the node by commitStats, and summed into the children by makeChildren.
  adoptionCallback_ = [](ShapeBestBranchingState& state, const ShapeBranchAssignmentSearchResult&,
                         const BinStats& leafStats) { state.binStats = leafStats; };
}

void ClassificationLearner::grow(std::uint32_t numSamples) {
  ShapeFunctionNode root = makeRoot(tree_, numSamples);
  ClassWeights counts(tree_.numClassesPerOutput_);
  for (std::uint32_t j = 0; j < numSamples; ++j) counts.add(y(), j, weights()[j]);
  root.impurity = counts.impurity(tree_.criterion_);
  // The root's entry must be in place before growth starts, because nodeImpurity and nodeValue
  // look it up by id with a checked access that throws when it is absent.
  tree_.classCounts_.push_back(counts.toOutputStats());
  growFromRoot(tree_, std::move(root));
}

// Computed from the stored counts rather than read from node.impurity, so after clipNodeAnswer has
// rewritten an entry this gives the impurity of the clipped counts.
double ClassificationLearner::nodeImpurity(const ShapeFunctionNode& node) const {
  return tree_.impurityForClassCounts(tree_.classCounts_.at(node.id));
}

// Configures the discretizer completely before train is called, then detaches what it only
// borrowed from the problem and the fit.
std::unique_ptr<InnerDiscretizer> ClassificationLearner::trainSingle(const Problem& problem,
                                                                     const FeatureInfo& feature) {
  std::unique_ptr<ClassificationDiscretizer> discretizer =
      makeClassificationDiscretizer(tree_.criterion_, discretizerInputKind(feature));
  const GrowthLimits& inner = tree_.innerLimits_;
  discretizer->setStopPoller(&stopPoller());
  discretizer->setMinLeafWeight(minLeafWeight());
  discretizer->setThresholdsOnValues(tree_.options_.maxBins != 0);
  discretizer->setFirstCutAtAnyGain(tree_.options_.zeroGainSplits);
  discretizer->setMissingOwnBin(tree_.options_.missingValueSplit);
  const FeatureColumns input = featureColumns(problem, feature);
  // A borrowed pointer into the problem; it is reset right after training so that the returned
  // discretizer does not keep it.
  discretizer->setBinCodes(problem.codes.is_empty() ? nullptr : &problem.codes);
  offerHistogram(*discretizer, problem, feature);
  discretizer->train(input.copied ? input.rows : problem.X, input.columns, problem.y, tree_.numClassesPerOutput_,
                     innerMinLeafSizeForNode(inner.minLeafSize, tree_.options_.nodeRelative, problem.numSamples), inner.minGainSplit, inner.maxDepth, inner.maxLeafNodes, problem.w);
  discretizer->setBinCodes(nullptr);
  // Training on a copy used the copy's column numbers, so the discretizer is pointed back at the
  // feature's own columns before it is returned.
  if (input.copied) discretizer->rebindColumns(feature.columns);
  discretizer->setStopPoller(nullptr);  // it may outlive this fit
  return discretizer;
}

// Unlike trainSingle, this trains directly on problem.X with the given columns, without bin codes
// or an offered histogram, so there is nothing to rebind or detach afterwards except the stop
// poller.
std::unique_ptr<InnerDiscretizer> ClassificationLearner::trainPair(const Problem& problem, const FeatureInfo& first,
                                                                   const FeatureInfo& second,
                                                                   const IndexColumn& columns) {
  auto discretizer = std::make_unique<PairClassificationDiscretizer>(tree_.criterion_, first, second);
  const GrowthLimits& inner = tree_.innerLimits_;
  discretizer->setStopPoller(&stopPoller());
  discretizer->setFirstCutAtAnyGain(tree_.options_.zeroGainSplits);
  discretizer->setMinLeafWeight(minLeafWeight());
  discretizer->train(problem.X, columns, problem.y, tree_.numClassesPerOutput_, innerMinLeafSizeForNode(inner.minLeafSize, tree_.options_.nodeRelative, problem.numSamples),
                     inner.minGainSplit, inner.maxDepth, inner.maxLeafNodes, problem.w);
  discretizer->setStopPoller(nullptr);  // it may outlive this fit
  return discretizer;
}

void ClassificationLearner::search(ShapeBranchAssignmentSearchResult& result, const InnerDiscretizer& discretizer,
                                   const Problem& problem, double parentImpurity, bool holdOutLastBin) {
  // A local copy, so the penalty set on the next line applies to this search alone.
  GrowthLimits limits = nodeLimits();
  limits.sandwichPenalty = tree_.options_.nodeRelative.sandwichPenalty;
  // Both attempts fill the same result and draw from the same generator. An unneeded second run
  // could therefore shift the random draws of later searches.
  auto run = [&](bool allowSmartInit) {
    searchShapeBranchAssignmentFromDiscretizer(
        result, discretizer, tree_.criterion_, parentImpurity, tree_.numPartitions_, limits,
        tree_.coordinateDescent_, tree_.growthConfig_.epsilon, rng(), allowSmartInit, tree_.numClassesPerOutput_,
        tree_.numOutputs_, nullptr, nullptr, problem.numSamples, holdOutLastBin, &stopPoller());
  };
  run(/*allowSmartInit=*/true);
  // Bins of one class mix (an XOR axis) are a single point to the k-means seeding, which then
  // leaves a child empty and no child count acceptable; under zero-gain splits the search is run
  // again from the round-robin seed, which gives every child a bin.
  if (!result.found && tree_.options_.zeroGainSplits) run(/*allowSmartInit=*/false);
}

// Accumulated in single precision on purpose, then widened.
double ClassificationLearner::pairTotalWeight(const Problem& problem) const {
  float total = 0.0f;
  for (arma::uword i = 0; i < problem.w.n_elem; ++i) total += problem.w[i];
  return static_cast<double>(total);
}

// Averages the cells' impurities by their share of the weight. With a total of 4, a cell of weight
// 3 and impurity 0.4 and a pure cell of weight 1 give 0.75 * 0.4 + 0.25 * 0 = 0.3. Each cell
// number must be below numCells, as the indexing is unchecked, and totalWeight must not be zero.
double ClassificationLearner::jointImpurity(const Problem& problem, const std::vector<std::uint32_t>& cells,
                                            std::uint32_t numCells, double totalWeight) const {
  std::vector<ClassWeights> cellCounts(numCells, ClassWeights(tree_.numClassesPerOutput_));
  for (std::uint32_t s = 0; s < problem.numSamples; ++s) cellCounts[cells[s]].add(problem.y, s, problem.w[s]);
  double joint = 0.0;
  for (const ClassWeights& cell : cellCounts) joint += (cell.weight() / totalWeight) * cell.impurity(tree_.criterion_);
  return joint;
}

// Takes the counts out of the search state by move, so state.binStats must not be read afterwards.
void ClassificationLearner::commitStats(ShapeFunctionNode& node, ShapeBestBranchingState& state) const {
  node.splitClassCounts = std::move(state.binStats);
  node.splitLeafStats.clear();
}

std::vector<ShapeFunctionNode> ClassificationLearner::makeChildren(ShapeFunctionNode& node) {
  const std::vector<std::vector<std::uint32_t>> lists =
      routeSamplesToPartitions(node.sampleIndices, node.sampleBins, node.binToPartition, node.numPartitions);
  // The loop below indexes both vectors by bin, so a shorter count table would be read past its
  // end.
  if (node.splitClassCounts.size() != node.binToPartition.size()) {
    throwInternal("ClassificationQuorvexTree::fit: splitClassCounts / binToPartition size mismatch");
  }
  std::vector<ShapeFunctionNode> children = buildChildNodes(node, lists, tree_.numPartitions_);

  // A child's counts are the sum over the bins sent to it, with no second pass over the samples.
  // For binToPartition {0, 1, 0}, child 0 adds bins 0 and 2 and child 1 takes bin 1. Entries are
  // appended in child order, which must agree with the ids the children carry.
  for (std::size_t i = 0; i < children.size(); ++i) {
    ClassWeights counts(tree_.numClassesPerOutput_);
    for (std::size_t b = 0; b < node.binToPartition.size(); ++b) {
      if (node.binToPartition[b] == i) counts.addOutputStats(node.splitClassCounts[b], 0.0);
    }
    children[i].impurity = counts.impurity(tree_.criterion_);
    tree_.classCounts_.push_back(counts.toOutputStats());
  }
  return children;
}

void ClassificationLearner::searchMonotone(ShapeBranchAssignmentSearchResult& result,
                                           const InnerDiscretizer& discretizer, double parentImpurity,
                                           const MonotoneSplitRule& rule) {
  // The input holds a pointer to the tree's class numbers, so these must stay unchanged while the
  // search runs.
  const MonotoneSearchInput input{tree_.criterion_,           parentImpurity, tree_.numPartitions_,
                                  nodeLimits(),               tree_.growthConfig_.epsilon,
                                  &tree_.numClassesPerOutput_, tree_.numOutputs_};
  searchMonotoneAssignment(result, discretizer, input, rule, &stopPoller());
}

// The share of class 1 in the node's weight; a node without weight reads as 1/2.
double ClassificationLearner::nodeValue(std::uint32_t id) const {
  // Assumes the single two-class output that fit demands for constraints. Counts {3, 1} give 0.25.
  const std::vector<double>& counts = tree_.classCounts_.at(id).at(0);
  const double total = counts.at(0) + counts.at(1);
  return total > 0.0 ? counts[1] / total : 0.5;
}

// The node's weight is kept and shared out between the two classes at the clipped probability:
// every reader of the class weights (predictions, probabilities, the export, a saved model) then
// answers the clipped value without knowing of the bounds.
void ClassificationLearner::clipNodeAnswer(std::uint32_t id, const ValueBounds& bounds) {
  // For counts {6, 2} the value is 0.25; with a lower bound of 0.4 the total of 8 is split into
  // 4.8 and 3.2. The bounds must be ordered, lower not above upper, as std::clamp requires.
  const double value = nodeValue(id);
  const double clipped = std::clamp(value, bounds.lower, bounds.upper);
  // A value already within its bounds returns here, which keeps its counts exactly as summed
  // instead of rounding them through a division and a product.
  if (clipped == value) return;
  std::vector<double>& counts = tree_.classCounts_.at(id).at(0);
  const double total = counts[0] + counts[1];
  // A node without weight reads as 0.5 and may still be clipped, but it has no weight to share
  // out, so its counts stay as they are.
  if (!(total > 0.0)) return;
  counts[1] = total * clipped;
  // Taken as the remainder rather than as a second product, so the two classes keep adding up to
  // the node's weight, up to rounding.
  counts[0] = total - counts[1];
}

}  // namespace qvx
