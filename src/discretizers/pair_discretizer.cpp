// The pair CART discretizers: layout and routing of the trained tree, its description and
// restore, and the two task shells that train it (growth lives in pair_tree_builder.cpp).
#include "discretizers/pair_discretizer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/constants.hpp"
#include "common/errors.hpp"
#include "criteria/criterion_traits.hpp"
#include "criteria/statistics.hpp"
#include "discretizers/pair_tasks.hpp"
#include "discretizers/pair_tree_builder.hpp"

namespace qvx {
namespace {

using pair_growth::AbsoluteErrorTask;
using pair_growth::ClassificationTask;
using pair_growth::GrowthLimitsView;
using pair_growth::ClassImpurity;
using pair_growth::SquaredErrorTask;

// Any other kind value is handled as continuous in this file.
bool isCategorical(const FeatureInfo& feature) { return feature.kind == kCategoricalFeature; }

// Hands the builder the two axes as views into the core's joined columns, axis a covering the
// positions from axisOffset(a) up to but not including axisOffset(a + 1). With 1 and 3 columns,
// the second axis covers positions 1 to 3. The spans own nothing, so the core must stay in place
// during growth.
template <typename Task>
std::vector<PairGrowthNode> growPairTree(const FloatMatrix& X, const PairDiscretizerCore& core, Task& task,
                                         const GrowthLimitsView& limits, StopPoller* stop) {
  const IndexColumn& joined = core.joinedColumns();
  std::array<pair_growth::AxisLayout, 2> axes;
  const FeatureInfo* features[2] = {&core.firstFeature(), &core.secondFeature()};
  for (std::uint32_t a = 0; a < 2; ++a) {
    axes[a].categorical = isCategorical(*features[a]);
    axes[a].columns = std::span<const std::uint32_t>(joined.memptr() + core.axisOffset(a),
                                                     core.axisOffset(a + 1) - core.axisOffset(a));
  }
  // The qualifier selects the builder's function and not this wrapper of the same name.
  return pair_growth::growPairTree(X, axes, task, limits, stop);
}

// Leaves become bins in node order.
void storeBins(std::vector<PairGrowthNode>& nodes, std::vector<PairTreeNode>& treeNodes,
               std::vector<std::vector<std::uint32_t>>& leafSamples, std::vector<std::uint32_t>& leafSampleCounts,
               std::vector<double>& leafWeights, std::vector<std::vector<OutputStats>>& leafStats) {
  // Numbers the leaves consecutively and skips internal nodes: if nodes 1, 3 and 4 are the leaves,
  // they get bins 0, 1 and 2. The output vectors are appended to, so they must be empty on entry.
  std::uint32_t bins = 0;
  for (PairGrowthNode& node : nodes) {
    if (!node.isLeaf) continue;
    node.bin = bins++;
    // The count is taken before the next line moves the sample list out of the node.
    leafSampleCounts.push_back(static_cast<std::uint32_t>(node.samples.size()));
    leafSamples.push_back(std::move(node.samples));
    leafWeights.push_back(node.weight);
    leafStats.push_back(std::move(node.stats));
  }
  // A second pass, because the bin numbers must be set before the nodes are copied. The cast keeps
  // only the PairTreeNode part, which is what routing reads, and drops the growth data. Node order
  // is kept, so child indices stay valid.
  treeNodes.reserve(nodes.size());
  for (const PairGrowthNode& node : nodes) treeNodes.push_back(static_cast<const PairTreeNode&>(node));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

PairDiscretizerCore::PairDiscretizerCore(Criterion criterion, FeatureInfo firstFeature, FeatureInfo secondFeature)
    : criterion_(criterion), firstFeature_(std::move(firstFeature)), secondFeature_(std::move(secondFeature)) {
  if (firstFeature_.columns.n_elem == 0 || secondFeature_.columns.n_elem == 0) {
    throwInvalid("pair CART logical features cannot be empty");
  }
  // A continuous axis is represented by its first column alone, both when routing tests for a
  // missing value and when restoreTree checks a split column, so a second column would be ignored.
  for (const FeatureInfo* feature : {&firstFeature_, &secondFeature_}) {
    if (!isCategorical(*feature) && feature->columns.n_elem != 1) {
      throwInvalid("pair CART continuous logical features require one column");
    }
  }
  // This order is the contract for routeValues: the first feature's columns, then the second's.
  // The offsets mark where each axis ends.
  joinedColumns_ = arma::join_cols(firstFeature_.columns, secondFeature_.columns);
  axisOffsets_[1] = firstFeature_.columns.n_elem;
  axisOffsets_[2] = joinedColumns_.n_elem;
}

void PairDiscretizerCore::checkTrainingShapes(const IndexColumn& features, const FloatMatrix& X,
                                              std::uint64_t yColumns) const {
  // Samples are columns in both X and y, so their column counts must agree. The feature list is
  // compared by length only; growth uses the columns given to the constructor.
  if (features.n_elem != joinedColumns_.n_elem || yColumns != X.n_cols) {
    throwInvalid("invalid pair CART training shapes");
  }
}

// Returns one weight per sample, 1 for each when none are given. It also checks that every joined
// column is a row of X, so both train methods have that settled before growth reads the matrix.
std::vector<float> PairDiscretizerCore::checkedTrainingWeights(const FloatMatrix& X,
                                                               const WeightRow& sampleWeights) const {
  std::vector<float> weights;
  if (sampleWeights.n_elem == 0) {
    weights.assign(X.n_cols, 1.0f);
  } else {
    if (sampleWeights.n_elem != X.n_cols) throwInvalid("pair CART sample weight length mismatch");
    weights.assign(sampleWeights.begin(), sampleWeights.end());
  }
  for (const std::uint32_t column : joinedColumns_) {
    if (column >= X.n_rows) throwInvalid("pair CART feature out of range");
  }
  return weights;
}

// Walks from node 0 to a leaf and returns its bin. At each internal node the missing test on the
// node's whole axis comes first, and only a present value is compared with the split.
std::uint32_t PairDiscretizerCore::routeValues(std::span<const float> values) const {
  if (values.size() != joinedColumns_.n_elem) throwInvalid("pair router values do not match routing features");
  std::uint32_t index = 0;
  while (!treeNodes_[index].isLeaf) {
    const PairTreeNode& node = treeNodes_[index];
    const std::uint32_t begin = axisOffsets_[node.axis];
    const std::uint32_t end = axisOffsets_[node.axis + 1];
    const bool categorical = isCategorical(node.axis == 0 ? firstFeature_ : secondFeature_);
    // A categorical axis is missing only if none of its columns is active, so the scan covers the
    // whole axis and not just the split's column. For a split on the first of three categories,
    // values 0, 1, 0 go left as another category, while 0, 0, 0 take the missing child.
    bool missing = true;
    if (categorical) {
      for (std::uint32_t p = begin; p < end; ++p) {
        if (isActiveCategory(values[p])) {
          missing = false;
          break;
        }
      }
    } else {
      // Infinities count as missing as well as NaN, so positive infinity does not go right. It
      // also means that the threshold comparison below sees finite values only.
      missing = !std::isfinite(values[begin]);
    }
    if (missing) {
      index = node.missing;
      continue;
    }
    // node.column is a row number of X, while values follows the joined order, so the position has
    // to be looked up. With joined columns 7, 2, 5, a split on column 5 reads values[2].
    std::uint32_t position = 0;
    while (position < joinedColumns_.n_elem && joinedColumns_[position] != node.column) ++position;
    // An internal error, not an invalid argument: split columns come from the joined columns, so a
    // miss means that the tree itself is inconsistent.
    if (position == joinedColumns_.n_elem) throwInternal("pair CART routing feature not found");
    const float d = values[position];
    if (node.kind == kCategorySplit) {
      // The samples in the split's category go right, all other categories left.
      index = isActiveCategory(d) ? node.right : node.left;
    } else {
      // A value equal to the threshold goes left. The float is widened to double for the
      // comparison, which loses nothing.
      index = d <= node.threshold ? node.left : node.right;
    }
  }
  return treeNodes_[index].bin;
}

// Writes the tree as parallel arrays, one per node field, in which entry i belongs to node i.
// Child links are plain indices and need no translation. restoreTree reads the same keys, so a key
// changed here must change there too.
PlainRecord PairDiscretizerCore::describeTree() const {
  std::vector<std::int64_t> isLeaf, axis, splitKind, column, left, right, missing, bin;
  std::vector<double> threshold;
  for (const PairTreeNode& node : treeNodes_) {
    isLeaf.push_back(node.isLeaf ? 1 : 0);
    axis.push_back(node.axis);
    splitKind.push_back(node.kind);
    column.push_back(node.column);
    threshold.push_back(node.threshold);
    left.push_back(node.left);
    right.push_back(node.right);
    missing.push_back(node.missing);
    bin.push_back(node.bin);
  }
  PlainRecord record;
  record.set("kind", PlainValue::ofText("pair"));
  record.set("is_leaf", PlainValue::ofIntegers(std::move(isLeaf)));
  record.set("axis", PlainValue::ofIntegers(std::move(axis)));
  record.set("split_kind", PlainValue::ofIntegers(std::move(splitKind)));
  record.set("column", PlainValue::ofIntegers(std::move(column)));
  record.set("threshold", PlainValue::ofReals(std::move(threshold)));
  record.set("left", PlainValue::ofIntegers(std::move(left)));
  record.set("right", PlainValue::ofIntegers(std::move(right)));
  record.set("missing", PlainValue::ofIntegers(std::move(missing)));
  record.set("bin", PlainValue::ofIntegers(std::move(bin)));
  return record;
}

// Reads everything into local arrays, checks it, and writes treeNodes_ only at the end, so a
// rejected description never leaves a half-built tree. Returns the number of leaves, which the
// caller compares with the node's bin count.
std::uint32_t PairDiscretizerCore::restoreTree(const PlainReader& description) {
  constexpr std::uint32_t kMax = 0xFFFFFFFFu;
  // Read first because its length defines the node count that the other arrays must match. Its
  // values must be 0 or 1, since they are summed below to count the leaves.
  const std::vector<std::uint32_t> isLeaf = description.indices("is_leaf", 1);
  const std::size_t n = isLeaf.size();
  if (n == 0) description.fail("is_leaf", "the tree has no node");
  // Equal lengths are what allow the loops below to index every array with the same i.
  auto perNode = [&](const char* key, std::uint32_t max) {
    std::vector<std::uint32_t> values = description.indices(key, max);
    if (values.size() != n) description.fail(key, "must have one entry per node (" + std::to_string(n) + ")");
    return values;
  };
  const std::vector<std::uint32_t> axis = perNode("axis", 1);
  const std::vector<std::uint32_t> splitKind = perNode("split_kind", 1);
  // The widest bound is used here because the real limits depend on the node count, the leaf count
  // or the axis, and are checked node by node below.
  const std::vector<std::uint32_t> column = perNode("column", kMax);
  const std::vector<std::uint32_t> left = perNode("left", kMax);
  const std::vector<std::uint32_t> right = perNode("right", kMax);
  const std::vector<std::uint32_t> missing = perNode("missing", kMax);
  const std::vector<std::uint32_t> bin = perNode("bin", kMax);
  const std::vector<double> threshold = description.reals("threshold");
  if (threshold.size() != n) description.fail("threshold", "must have one entry per node (" + std::to_string(n) + ")");

  std::size_t numLeaves = 0;
  for (std::size_t i = 0; i < n; ++i) numLeaves += isLeaf[i];
  std::vector<std::uint32_t> parents(n, 0);
  // Each leaf must claim an unused bin below the leaf count, so the bins end up as a permutation
  // of 0 to numLeaves - 1. For three leaves, bins 0, 2, 1 pass, while 0, 0, 1 fail at the second
  // leaf.
  std::vector<char> binSeen(numLeaves, 0);
  auto nodeFail = [&](const char* key, std::size_t i, const std::string& what) {
    description.fail(key, "node " + std::to_string(i) + " " + what);
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (isLeaf[i] == 1) {
      // Routing reads none of these fields at a leaf, so a nonzero one means that the description
      // contradicts itself.
      if (axis[i] != 0 || splitKind[i] != 0 || column[i] != 0 || left[i] != 0 || right[i] != 0 || missing[i] != 0) {
        nodeFail("is_leaf", i, "is a leaf with split data");
      }
      if (threshold[i] != 0.0) nodeFail("threshold", i, "is a leaf with a threshold");
      // The range test comes first, so that binSeen is never indexed past its end.
      if (bin[i] >= numLeaves || binSeen[bin[i]])
        nodeFail("bin", i, "needs a fresh bin below " + std::to_string(numLeaves));
      binSeen[bin[i]] = 1;
      continue;
    }
    if (bin[i] != 0) nodeFail("bin", i, "is internal with a bin");
    const FeatureInfo& feature = axis[i] == 0 ? firstFeature_ : secondFeature_;
    const bool categoricalAxis = isCategorical(feature);
    // Kind 0 compares with a threshold and kind 1 tests a category. Each must match its axis,
    // because routing picks the missing test by the feature and the comparison by the split kind.
    if (splitKind[i] == 0) {
      if (categoricalAxis) nodeFail("split_kind", i, "splits a categorical axis by threshold");
      if (column[i] != feature.columns(0)) nodeFail("column", i, "is not the column of its axis");
      // With a NaN threshold the comparison d <= threshold would be false for every value and send
      // them all right; an infinite one would also send every finite value to one side.
      if (!std::isfinite(threshold[i])) nodeFail("threshold", i, "has a threshold that is not finite");
    } else {
      if (!categoricalAxis) nodeFail("split_kind", i, "splits a continuous axis by category");
      // The search is limited to the node's own axis: a column of the other feature would be found
      // when routing, but the missing test would then have looked at the wrong values.
      if (std::find(feature.columns.begin(), feature.columns.end(), column[i]) == feature.columns.end()) {
        nodeFail("column", i, "is not a category column of its axis");
      }
      if (threshold[i] != 0.5) nodeFail("threshold", i, "is a category split whose threshold is not 0.5");
    }
    // Every child must come after its parent. This rules out cycles, so the loop in routeValues
    // ends, and it forces the last node to be a leaf. With 5 nodes, node 2 may point only to 3 or
    // 4.
    for (const auto* children : {&left, &right, &missing}) {
      const std::uint32_t child = (*children)[i];
      if (child <= i || child >= n) {
        nodeFail(children == &left    ? "left"
                 : children == &right ? "right"
                                      : "missing",
                 i, "needs children after it and below " + std::to_string(n));
      }
    }
    if (left[i] == right[i]) nodeFail("right", i, "has the same left and right child");
    ++parents[left[i]];
    ++parents[right[i]];
    // The missing child may be a third node or share the left or right one, and a shared child is
    // counted once. With children 1 and 2 and missing 2, both have one parent; with missing 3,
    // node 3 gains its own.
    if (missing[i] != left[i] && missing[i] != right[i]) ++parents[missing[i]];
  }
  // Starts at 1 because nothing can point to the root. One parent each, always at a lower index,
  // means that every node is reachable from node 0 by exactly one path.
  for (std::size_t i = 1; i < n; ++i) {
    if (parents[i] != 1) nodeFail("left", i, "has " + std::to_string(parents[i]) + " parents instead of one");
  }

  treeNodes_.assign(n, PairTreeNode{});
  for (std::size_t i = 0; i < n; ++i) {
    // The values are positional and must follow the field order of PairTreeNode.
    treeNodes_[i] = PairTreeNode{isLeaf[i] == 1, column[i], axis[i],    splitKind[i], threshold[i],
                                 left[i],        right[i],  missing[i], bin[i]};
  }
  return static_cast<std::uint32_t>(numLeaves);
}

namespace {

// The node's side of a pair restore: two features whose joined columns are the node's.
void checkPairUse(const PlainReader& description, const DiscretizerUse& use, const PairDiscretizerCore& core) {
  if (use.features.size() != 2) {
    throwInvalid(description.path() + ": a pair discretizer needs two features");
  }
  const IndexColumn& joined = core.joinedColumns();
  // The lengths are compared first because std::equal reads as many elements from the second range
  // as the first one has. Order matters too, since routing finds a value by its position.
  if (use.routingColumns.n_elem != joined.n_elem ||
      !std::equal(joined.begin(), joined.end(), use.routingColumns.begin())) {
    throwInvalid(description.path() + ": the node's columns are not those of its two features");
  }
}

void checkPairBins(const PlainReader& description, const DiscretizerUse& use, std::uint32_t numLeaves) {
  // Each bin that routing can return needs an entry in the node's bin-to-partition map, and the
  // adopted summaries have to line up with the same bins.
  if (use.numBins != numLeaves) {
    throwInvalid(description.path() + ": describes " + std::to_string(numLeaves) +
                                " bins, the node maps " + std::to_string(use.numBins));
  }
}

}  // namespace

// Gathers each sample's values in joined order into one reused buffer and routes it. With joined
// columns 4 and 1, values[0] comes from row 4. A matrix without columns gives an empty result.
void PairDiscretizerCore::routeColumns(const FloatMatrix& X, arma::Row<std::uint32_t>& out) const {
  out.set_size(X.n_cols);
  std::vector<float> values(joinedColumns_.n_elem);
  for (arma::uword i = 0; i < X.n_cols; ++i) {
    for (std::size_t p = 0; p < values.size(); ++p) values[p] = X(joinedColumns_[p], i);
    out[i] = routeValues(values);
  }
}

// ---------------------------------------------------------------------------------------------

PairClassificationDiscretizer::PairClassificationDiscretizer(Criterion criterion, FeatureInfo firstFeature,
                                                             FeatureInfo secondFeature)
    : PairDiscretizerCore(criterion, std::move(firstFeature), std::move(secondFeature)) {}

void PairClassificationDiscretizer::train(const FloatMatrix& X, const IndexColumn& features, const LabelMatrix& y,
                                          const std::vector<std::uint32_t>& nClassesPerOutput,
                                          std::uint32_t minLeafSize, double minGainSplit, std::uint32_t maxDepth,
                                          std::uint32_t maxLeafNodes, const WeightRow& sampleWeights) {
  // Resetting before the checks means that a failed training leaves the object untrained, not
  // holding its previous tree. The nodes are cleared separately because resetTrainedState does not
  // cover them and storeBins appends.
  resetTrainedState();
  treeNodes_.clear();
  checkTrainingShapes(features, X, y.n_cols);
  if (nClassesPerOutput.size() != y.n_rows) throwInvalid("invalid pair CART training shapes");
  const std::vector<float> weights = checkedTrainingWeights(X, sampleWeights);

  // The root's impurity is the first one computed: an unusable criterion fails there.
  ClassImpurity impurity = nullptr;
  // This constructor accepts any criterion, so the test takes place at each training, before
  // growth begins.
  if (criterion_ == Criterion::Gini) {
    impurity = &ClassWeights::gini;
  } else if (criterion_ == Criterion::Entropy) {
    impurity = &ClassWeights::entropy;
  } else {
    throwInvalid("pair CART requires a classification criterion");
  }
  // Labels index the per-class statistics; one out of range would write outside them.
  for (arma::uword o = 0; o < y.n_rows; ++o) {
    for (arma::uword s = 0; s < y.n_cols; ++s) {
      if (y.at(o, s) >= nClassesPerOutput[o]) throwInvalid("pair CART label out of range");
    }
  }

  ClassificationTask task(y, nClassesPerOutput, weights, impurity);
  // The last two limits come from the setters of the base class, which must therefore be called
  // before train.
  const GrowthLimitsView limits{minLeafSize, minGainSplit, maxDepth, maxLeafNodes, minLeafWeight_,
                                firstCutAtAnyGain_};
  std::vector<PairGrowthNode> nodes = growPairTree(X, *this, task, limits, stopPoller_);
  storeTree(nodes);
}

void PairClassificationDiscretizer::storeTree(std::vector<PairGrowthNode>& nodes) {
  storeBins(nodes, treeNodes_, leafSamples_, leafSampleCounts_, leafWeights_, leafStats_);
  // Every leaf is a bin here, so the leaf count equals the bin count. markTrained has to come
  // last, as it takes the bin count from the statistics that storeBins has just filled.
  numLeaves_ = static_cast<std::uint32_t>(leafSamples_.size());
  markTrained();
}

void PairClassificationDiscretizer::binSamples(const FloatMatrix& X, arma::Row<std::uint32_t>& out) const {
  // An untrained object may have no node 0 for the walk to start from. Releasing the training data
  // leaves both the status and the nodes in place, so routing still works afterwards.
  if (!isTrained()) throwUntrained();
  routeColumns(X, out);
}

std::uint32_t PairClassificationDiscretizer::binForValues(std::span<const float> featureValues) const {
  if (!isTrained()) throwUntrained();
  return routeValues(featureValues);
}

PlainRecord PairClassificationDiscretizer::describe() const {
  if (!isTrained()) throwUntrained();
  return describeTree();
}

void PairClassificationDiscretizer::restore(const PlainReader& description, DiscretizerUse use) {
  // Checked before the reset, so a node that does not fit leaves the current state alone. Any
  // later failure leaves the object untrained, because adoptRestoredBins sets the trained status
  // as the last step.
  checkPairUse(description, use, *this);
  resetTrainedState();
  const std::uint32_t numLeaves = restoreTree(description);
  checkPairBins(description, use, numLeaves);
  adoptRestoredBins(numLeaves, std::move(use.bins));
}

// ---------------------------------------------------------------------------------------------

PairRegressionDiscretizer::PairRegressionDiscretizer(Criterion criterion, FeatureInfo firstFeature,
                                                     FeatureInfo secondFeature)
    : PairDiscretizerCore(criterion, std::move(firstFeature), std::move(secondFeature)) {
  // Checked at construction, unlike in the classification class, so train can branch on the
  // criterion without testing it again.
  if (!isRegressionCriterion(criterion_)) {
    throwInvalid("pair CART requires a regression criterion");
  }
}

void PairRegressionDiscretizer::train(const FloatMatrix& X, const IndexColumn& features, const FloatMatrix& y,
                                      std::uint32_t minLeafSize, double minGainSplit, std::uint32_t maxDepth,
                                      std::uint32_t maxLeafNodes, const WeightRow& sampleWeights) {
  // Follows the same order as the classification training: reset, checks, growth, storing. There
  // is no label check, since the targets are real values and never serve as indices.
  resetTrainedState();
  treeNodes_.clear();
  checkTrainingShapes(features, X, y.n_cols);
  const std::vector<float> weights = checkedTrainingWeights(X, sampleWeights);
  const GrowthLimitsView limits{minLeafSize, minGainSplit, maxDepth, maxLeafNodes, minLeafWeight_,
                                firstCutAtAnyGain_};
  // Declared outside the branches because the two tasks are different types, each living only as
  // long as its own growth, while the nodes are stored by common code afterwards.
  std::vector<PairGrowthNode> nodes;
  if (criterion_ == Criterion::AbsoluteError) {
    AbsoluteErrorTask task(y, weights);
    nodes = growPairTree(X, *this, task, limits, stopPoller_);
  } else {
    SquaredErrorTask task(y, weights);
    nodes = growPairTree(X, *this, task, limits, stopPoller_);
  }
  storeTree(nodes);
}

void PairRegressionDiscretizer::storeTree(std::vector<PairGrowthNode>& nodes) {
  storeBins(nodes, treeNodes_, leafSamples_, leafSampleCounts_, leafWeights_, leafStats_);
  numLeaves_ = static_cast<std::uint32_t>(leafSamples_.size());
  markTrained();
}

void PairRegressionDiscretizer::binSamples(const FloatMatrix& X, arma::Row<std::uint32_t>& out) const {
  if (!isTrained()) throwUntrained();
  routeColumns(X, out);
}

std::uint32_t PairRegressionDiscretizer::binForValues(std::span<const float> featureValues) const {
  if (!isTrained()) throwUntrained();
  return routeValues(featureValues);
}

PlainRecord PairRegressionDiscretizer::describe() const {
  // Without this guard an untrained object would yield a description with no nodes, which
  // restoreTree refuses.
  if (!isTrained()) throwUntrained();
  return describeTree();
}

void PairRegressionDiscretizer::restore(const PlainReader& description, DiscretizerUse use) {
  checkPairUse(description, use, *this);
  resetTrainedState();
  // restoreTree must run before the bin check, which needs its leaf count, and both must pass
  // before the summaries are moved out of use.
  const std::uint32_t numLeaves = restoreTree(description);
  checkPairBins(description, use, numLeaves);
  adoptRestoredBins(numLeaves, std::move(use.bins));
}

}  // namespace qvx
