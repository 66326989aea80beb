// ClassificationQuorvexTree::fit: argument checks, reset, the root's weighted class counts and
// the learner's hooks; children's counts are summed from the chosen split's per-bin counts.
#include "tree/classification_learner.hpp"

#include <stdexcept>

#include "common/errors.hpp"
#include "discretizers/discretizer_factory.hpp"
#include "discretizers/pair_discretizer.hpp"

namespace qvx {
namespace {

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
  if (numClasses.size() == 1) {
    perOutput.assign(y.n_rows, numClasses[0]);
  } else if (numClasses.size() != y.n_rows) {
    throwInvalid("ClassificationQuorvexTree::fit: numClasses length must be 1 or match y.n_rows");
  } else {
    perOutput = numClasses;
  }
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
  std::vector<std::uint32_t> perOutput = checkFitArguments(tree.numClasses_, X, y, sampleWeights, features);

  FloatMatrix presentX;
  LabelMatrix presentY;
  WeightRow presentWeights;
  const bool dropped =
      tree.options_.zeroWeightAbsent && dropZeroWeightSamples(X, y, sampleWeights, presentX, presentY, presentWeights);
  const FloatMatrix& fitX = dropped ? presentX : X;
  const LabelMatrix& fitY = dropped ? presentY : y;

  resetFitState(tree, static_cast<std::uint32_t>(y.n_rows), dropped ? presentWeights : sampleWeights, features);
  tree.numClassesPerOutput_ = std::move(perOutput);
  tree.classCounts_.clear();

  growOrDiscard(
      tree,
      [&] {
        ClassificationLearner learner(tree, fitX, fitY);
        learner.grow(static_cast<std::uint32_t>(fitX.n_cols));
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
  adoptionCallback_ = [](ShapeBestBranchingState& state, const ShapeBranchAssignmentSearchResult&,
                         const BinStats& leafStats) { state.binStats = leafStats; };
}

std::vector<std::vector<double>> ClassificationLearner::emptyClassCounts() const {
  std::vector<std::vector<double>> counts;
  counts.reserve(tree_.numClassesPerOutput_.size());
  for (std::uint32_t numClasses : tree_.numClassesPerOutput_) counts.emplace_back(numClasses, 0.0);
  return counts;
}

void ClassificationLearner::grow(std::uint32_t numSamples) {
  ShapeFunctionNode root = makeRoot(tree_, numSamples);

  std::vector<std::vector<double>> counts = emptyClassCounts();
  const LabelMatrix& labels = y();
  for (std::uint32_t j = 0; j < numSamples; ++j) {
    const double w = weights()[j];
    for (arma::uword k = 0; k < labels.n_rows; ++k) counts[k][labels.at(k, j)] += w;
  }
  root.impurity = tree_.impurityForClassCounts(counts);
  tree_.classCounts_.push_back(std::move(counts));
  growFromRoot(tree_, std::move(root));
}

double ClassificationLearner::nodeImpurity(const ShapeFunctionNode& node) const {
  return tree_.impurityForClassCounts(tree_.classCounts_.at(node.id));
}

std::unique_ptr<InnerDiscretizer> ClassificationLearner::trainSingle(const Problem& problem,
                                                                     const FeatureInfo& feature) {
  std::unique_ptr<ClassificationDiscretizer> discretizer =
      makeClassificationDiscretizer(tree_.criterion_, discretizerInputKind(feature));
  const GrowthLimits& inner = tree_.innerLimits_;
  discretizer->setStopPoller(&stopPoller());
  discretizer->train(problem.X, feature.columns, problem.y, tree_.numClassesPerOutput_, inner.minLeafSize,
                     inner.minGainSplit, inner.maxDepth, inner.maxLeafNodes, problem.w);
  discretizer->setStopPoller(nullptr);  // it may outlive this fit
  return discretizer;
}

std::unique_ptr<InnerDiscretizer> ClassificationLearner::trainPair(const Problem& problem, const FeatureInfo& first,
                                                                   const FeatureInfo& second,
                                                                   const IndexColumn& columns) {
  auto discretizer = std::make_unique<PairClassificationDiscretizer>(tree_.criterion_, first, second);
  const GrowthLimits& inner = tree_.innerLimits_;
  discretizer->setStopPoller(&stopPoller());
  discretizer->train(problem.X, columns, problem.y, tree_.numClassesPerOutput_, inner.minLeafSize,
                     inner.minGainSplit, inner.maxDepth, inner.maxLeafNodes, problem.w);
  discretizer->setStopPoller(nullptr);  // it may outlive this fit
  return discretizer;
}

void ClassificationLearner::search(ShapeBranchAssignmentSearchResult& result, const InnerDiscretizer& discretizer,
                                   const Problem& problem, double parentImpurity, bool holdOutLastBin) {
  searchShapeBranchAssignmentFromDiscretizer(
      result, discretizer, tree_.criterion_, parentImpurity, tree_.numPartitions_, tree_.outerLimits_,
      tree_.coordinateDescent_, tree_.growthConfig_.epsilon, rng(), /*allowSmartInit=*/true, tree_.numClassesPerOutput_,
      tree_.numOutputs_, nullptr, nullptr, problem.numSamples, holdOutLastBin, &stopPoller());
}

// Accumulated in single precision on purpose, then widened.
double ClassificationLearner::pairTotalWeight(const Problem& problem) const {
  float total = 0.0f;
  for (arma::uword i = 0; i < problem.w.n_elem; ++i) total += problem.w[i];
  return static_cast<double>(total);
}

double ClassificationLearner::jointImpurity(const Problem& problem, const std::vector<std::uint32_t>& cells,
                                            std::uint32_t numCells, double totalWeight) const {
  // One flat class table per cell: output k of cell c starts at c * width + offsets[k].
  const std::vector<std::uint32_t>& perOutput = tree_.numClassesPerOutput_;
  std::vector<std::size_t> offsets(perOutput.size());
  std::size_t width = 0;
  for (std::size_t k = 0; k < perOutput.size(); ++k) {
    offsets[k] = width;
    width += perOutput[k];
  }
  std::vector<double> cellWeights(numCells, 0.0);
  std::vector<double> cellCounts(static_cast<std::size_t>(numCells) * width, 0.0);
  for (std::uint32_t s = 0; s < problem.numSamples; ++s) {
    const double w = problem.w[s];
    const std::size_t base = static_cast<std::size_t>(cells[s]) * width;
    cellWeights[cells[s]] += w;
    for (std::size_t k = 0; k < perOutput.size(); ++k) cellCounts[base + offsets[k] + problem.y.at(k, s)] += w;
  }

  std::vector<std::vector<double>> table = emptyClassCounts();
  double joint = 0.0;
  for (std::uint32_t c = 0; c < numCells; ++c) {
    for (std::size_t k = 0; k < perOutput.size(); ++k) {
      const double* start = cellCounts.data() + static_cast<std::size_t>(c) * width + offsets[k];
      table[k].assign(start, start + perOutput[k]);
    }
    joint += (cellWeights[c] / totalWeight) * tree_.impurityForClassCounts(table);
  }
  return joint;
}

void ClassificationLearner::commitStats(ShapeFunctionNode& node, ShapeBestBranchingState& state) const {
  node.splitClassCounts = std::move(state.binStats);
  node.splitLeafStats.clear();
}

std::vector<ShapeFunctionNode> ClassificationLearner::makeChildren(ShapeFunctionNode& node) {
  const std::vector<std::vector<std::uint32_t>> lists =
      routeSamplesToPartitions(node.sampleIndices, node.sampleBins, node.binToPartition, node.numPartitions);
  if (node.splitClassCounts.size() != node.binToPartition.size()) {
    throw std::runtime_error("ClassificationQuorvexTree::fit: splitClassCounts / binToPartition size mismatch");
  }
  std::vector<ShapeFunctionNode> children = buildChildNodes(node, lists, tree_.numPartitions_);

  const std::size_t numOutputs = tree_.numOutputs_;
  for (std::size_t i = 0; i < children.size(); ++i) {
    std::vector<std::vector<double>> counts = emptyClassCounts();
    for (std::size_t b = 0; b < node.binToPartition.size(); ++b) {
      if (node.binToPartition[b] != i) continue;
      const std::vector<std::vector<double>>& binCounts = node.splitClassCounts[b];
      const std::size_t outputs = std::min(numOutputs, binCounts.size());
      for (std::size_t k = 0; k < outputs; ++k) {
        const std::size_t classes = std::min(counts[k].size(), binCounts[k].size());
        for (std::size_t c = 0; c < classes; ++c) counts[k][c] += binCounts[k][c];
      }
    }
    children[i].impurity = tree_.impurityForClassCounts(counts);
    tree_.classCounts_.push_back(std::move(counts));
  }
  return children;
}

}  // namespace qvx
