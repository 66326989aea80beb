// Growing the categorical chain with the shared growth loop, turning its leaves into bins,
// and routing samples through it.
#include "discretizers/categorical_discretizer.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/constants.hpp"
#include "common/errors.hpp"
#include "criteria/criterion_traits.hpp"
#include "growth/grow_tree.hpp"

namespace qvx {

// Both train methods call this after checkFeatureRows, so a bad column index throws while an
// earlier trained result is still in place. The order given here is kept: it decides ties in the
// split search and is the order in which binForValues expects its values.
template <typename LeafStats, typename LeafValue>
void CategoricalDiscretizer<LeafStats, LeafValue>::assignFeatureIndices(const IndexColumn& features) {
  // Untrain first: routing must never combine new columns with an old chain.
  this->resetTrainedState();
  buildState_ = 0;
  featureIndices_.assign(features.begin(), features.end());
}

// The returned span owns nothing. It points into sampleWeights or into unitWeights, so the caller
// must keep both alive and unchanged for as long as a splitter reads the weights.
template <typename LeafStats, typename LeafValue>
std::span<const float> CategoricalDiscretizer<LeafStats, LeafValue>::trainingWeights(const FloatMatrix& X,
                                                                                    const WeightRow& sampleWeights,
                                                                                    std::vector<float>& unitWeights) {
  if (!sampleWeights.is_empty()) {
    if (sampleWeights.n_elem != X.n_cols) throwInvalid("sample_weights length must match X.n_cols");
    return {sampleWeights.memptr(), sampleWeights.n_elem};
  }
  unitWeights.assign(X.n_cols, 1.0f);
  return unitWeights;
}

// The split search later reads X without bounds checks, so this test has to come before it. With 5
// rows in X, index 4 passes and index 5 throws; an empty column list passes.
template <typename LeafStats, typename LeafValue>
void CategoricalDiscretizer<LeafStats, LeafValue>::checkFeatureRows(const FloatMatrix& X,
                                                                   const IndexColumn& features) {
  for (std::uint32_t column : features) {
    if (column >= X.n_rows) throwInvalid("feature index out of range for X");
  }
}

// The bin number is the count of records before the push, so leafRecords_[bin] holds exactly that
// bin's samples: with two records present, the new leaf gets bin 2. The node at
// candidate.nodeIndex must already exist, as it is overwritten in place.
template <typename LeafStats, typename LeafValue>
void CategoricalDiscretizer<LeafStats, LeafValue>::makeLeaf(const CategoricalSplitCandidate& candidate) {
  const auto bin = static_cast<std::uint32_t>(leafRecords_.size());
  leafRecords_.push_back(candidate.samples);
  routingNodes_[candidate.nodeIndex] = CategoricalRoutingNode{true, bin, 0, 0, 0};
}

// Grows the chain and fills routingNodes_ and leafRecords_ together. If category 7 is split off
// first and then 4, node 0 tests 7 (bin 0, next 1), node 1 tests 4 (bin 1, next 2) and node 2 is
// the leaf with bin 2. A finished chain with at least one learned bin therefore has as many nodes
// as learned bins.
template <typename LeafStats, typename LeafValue>
void CategoricalDiscretizer<LeafStats, LeafValue>::buildTree(Splitter& splitter, std::uint32_t minLeafSize,
                                                              double minGainSplit, std::uint32_t maxDepth,
                                                              std::uint32_t maxLeafNodes) {
  this->resetTrainedState();
  routingNodes_.assign(1, CategoricalRoutingNode{});
  leafRecords_.clear();
  leafValues_.clear();
  buildState_ = 0;

  CategoricalSplitCandidate root = splitter.makeRoot();
  missingSamples_.clear();
  if (this->missingOwnBin_) holdOutMissing(splitter, root);
  // A pure root skips the search, and a root without a valid category fails it; either way all its
  // samples go to bin 0. When the search succeeds, its result stays stored in root, ready for the
  // growth loop.
  if (root.impurity <= kEpsilon || !splitter.findBestSplit(root, minLeafSize)) {
    makeLeaf(root);
  } else {
    // Every split turns its hot side into a bin at once, so at most one candidate (the latest
    // rest) is ever waiting to be split.
    std::optional<CategoricalSplitCandidate> pending;

    // The search of a node run just before growTree asks canSplit about it (the root here, each
    // rest in attachChildren) is deterministic; its answer is handed back instead of scanning
    // the categories a second time.
    std::optional<std::uint32_t> searchedNode = 0;
    // True because the condition above has just searched the root successfully, so the first
    // question about node 0 needs no new scan.
    bool searchedResult = true;

    // A remembered answer is used once and then dropped. Returning it without a search is valid
    // only because findBestSplit has already written the chosen category and both sample lists
    // into the same candidate.
    auto canSplit = [&](CategoricalSplitCandidate& candidate, std::uint32_t leafSize) {
      if (candidate.terminal) return false;
      if (searchedNode && *searchedNode == candidate.nodeIndex) {
        searchedNode.reset();
        return searchedResult;
      }
      return splitter.findBestSplit(candidate, leafSize);
    };
    auto makeChildren = [&](CategoricalSplitCandidate& candidate) { return splitter.makeChildren(candidate); };
    // Relies on makeChildren returning the rest first and the hot side second. The hot side is
    // recorded before the rest, so it gets the lower bin number.
    auto attachChildren = [&](CategoricalSplitCandidate& parent, std::vector<CategoricalSplitCandidate>& children) {
      CategoricalSplitCandidate& rest = children[0];
      CategoricalSplitCandidate& hot = children[1];
      // The parent is being split now. If it stayed pending, the makeLeaf after growth would
      // overwrite its internal node with a leaf and record its samples a second time.
      if (pending && pending->nodeIndex == parent.nodeIndex) pending.reset();

      const auto hotBin = static_cast<std::uint32_t>(leafRecords_.size());
      leafRecords_.push_back(hot.samples);

      const auto restNode = static_cast<std::uint32_t>(routingNodes_.size());
      // restNode was read from the size before the push below, so next already names the node
      // about to be appended. Appending only after the parent also makes every link point forward,
      // which restore demands.
      routingNodes_[parent.nodeIndex] = CategoricalRoutingNode{false, 0, parent.splitCategory, restNode, hotBin};
      routingNodes_.push_back(CategoricalRoutingNode{});
      rest.nodeIndex = restNode;

      // Besides dropping an old answer, this lets searchedNode tell the test further down whether
      // the rest was searched at all. Without the reset, an old searchedResult could keep an
      // unsearched rest pending.
      searchedNode.reset();
      // A maxDepth of 0 means no depth limit. With maxDepth 2, a rest at depth 1 is still
      // searched, while one at depth 2 becomes a leaf at once.
      if (rest.impurity > kEpsilon && (maxDepth == 0 || rest.depth < maxDepth)) {
        searchedNode = restNode;
        searchedResult = splitter.findBestSplit(rest, minLeafSize);
      }
      if (searchedNode && searchedResult) {
        routingNodes_[restNode].isLeaf = false;
        // This is a copy, so its samples and node index remain usable after growTree returns,
        // whatever happened to the children vector.
        pending = rest;
      } else {
        makeLeaf(rest);
      }
    };

    GrowthConfig config{minLeafSize, minGainSplit, maxDepth, maxLeafNodes, kEpsilon};
    config.rootAtAnyGain = this->firstCutAtAnyGain_;
    growTree(config, root, canSplit, makeChildren, attachChildren);

    // Left by a limit or by the gain test. A root that is never split is not pending: it learns
    // no bin at all.
    if (pending) makeLeaf(*pending);
  }

  buildState_ = 1;
  // Counts learned bins only; the reserved missing-category bin is added later by processLeaves
  // and is not included.
  this->numLeaves_ = static_cast<std::uint32_t>(leafRecords_.size());
}

// Filters the root before its first search. If samples 1 and 3 of 0 to 4 have no active category,
// missingSamples_ becomes {1, 3} and the root keeps {0, 2, 4}; both lists stay ascending.
template <typename LeafStats, typename LeafValue>
void CategoricalDiscretizer<LeafStats, LeafValue>::holdOutMissing(Splitter& splitter,
                                                                   CategoricalSplitCandidate& root) {
  std::vector<std::uint32_t> present;
  present.reserve(root.samples.size());
  for (const std::uint32_t s : root.samples) {
    const bool active = std::any_of(featureIndices_.begin(), featureIndices_.end(),
                                    [&](std::uint32_t row) { return isActiveCategory(splitter.valueAt(row, s)); });
    (active ? present : missingSamples_).push_back(s);
  }
  // If either group is empty there is nothing to separate. The root has not been modified yet, so
  // clearing the list is enough, and processLeaves then appends an empty reserved bin.
  if (present.empty() || missingSamples_.empty()) {
    missingSamples_.clear();
    return;
  }
  root.samples = std::move(present);
  // makeRoot computed these figures over all samples. They must be refreshed here because
  // buildTree tests root.impurity straight after this call.
  root.count = static_cast<std::uint32_t>(root.samples.size());
  root.weight = splitter.weightOf(root.samples);
  root.impurity = splitter.impurity(root.samples);
}

// Fills parallel vectors in which index i describes bin i, in the order of leafRecords_. The
// reserved bin must be pushed last, since routing finds it at numBins_ - 1, and markTrained comes
// only once every vector has its final length.
template <typename LeafStats, typename LeafValue>
void CategoricalDiscretizer<LeafStats, LeafValue>::processLeaves(Splitter& splitter) {
  // Each grown tree can be processed once: the state moves on to 2 below, so a second call without
  // a new buildTree throws.
  if (buildState_ != 1) throwInternal("tree must be fit before leaves are processed");
  this->leafSamples_.clear();
  leafValues_.clear();
  this->leafStats_.clear();
  this->leafSampleCounts_.clear();
  this->leafWeights_.clear();

  for (const std::vector<std::uint32_t>& samples : leafRecords_) {
    this->leafSamples_.push_back(samples);
    leafValues_.push_back(splitter.leafValue(samples));
    this->leafStats_.push_back(splitter.stats(samples));
    this->leafSampleCounts_.push_back(static_cast<std::uint32_t>(samples.size()));
    this->leafWeights_.push_back(splitter.weightOf(samples));
  }
  buildState_ = 2;

  if (!missingSamples_.empty()) {
    // The missing-category bin holds the training samples held out of the chain.
    this->leafSamples_.push_back(missingSamples_);
    leafValues_.push_back(splitter.leafValue(missingSamples_));
    this->leafStats_.push_back(splitter.stats(missingSamples_));
    this->leafSampleCounts_.push_back(static_cast<std::uint32_t>(missingSamples_.size()));
    this->leafWeights_.push_back(splitter.weightOf(missingSamples_));
    // Swapping with a temporary gives the memory back, which clear() would not do. The samples
    // have already been copied into leafSamples_.
    std::vector<std::uint32_t>().swap(missingSamples_);
    this->markTrained();
    return;
  }
  // The missing-category bin: shaped like bin 0, all zeros, and never given a training sample.
  std::vector<LeafStats> zeroStats;
  // Copying bin 0 gives the zero entry the same number of outputs and the same lengths. When the
  // root was never split there is no bin 0, and the entry stays an empty list.
  if (!this->leafStats_.empty()) {
    zeroStats = this->leafStats_.front();
    for (LeafStats& s : zeroStats) std::fill(s.begin(), s.end(), 0.0);
  }
  this->leafSamples_.emplace_back();
  leafValues_.emplace_back();
  this->leafStats_.push_back(std::move(zeroStats));
  this->leafSampleCounts_.push_back(0);
  this->leafWeights_.push_back(0.0);
  this->markTrained();
}

// Follows the chain until a tested category is active or the leaf is reached, so chain order
// decides when several categories are active. With columns {4, 7} and a chain that tests 7 first,
// the values {1, 1} go to the bin of 7.
template <typename LeafStats, typename LeafValue>
std::uint32_t CategoricalDiscretizer<LeafStats, LeafValue>::binForValues(std::span<const float> featureValues) const {
  if (featureValues.size() != featureIndices_.size()) {
    throwInvalid("featureValues length must match trained featureIndices count");
  }
  if (this->status_ != 1) throwUntrained();
  const std::uint32_t missingBin = this->numBins_ - 1;
  // This has to come before the walk. A sample with no active category would fail every test and
  // end in the leaf for the remaining categories.
  if (std::none_of(featureValues.begin(), featureValues.end(), isActiveCategory)) return missingBin;

  std::uint32_t node = 0;
  while (true) {
    const CategoricalRoutingNode& current = routingNodes_[node];
    if (current.isLeaf) return current.leafBin;
    // splitColumn is a row number of X, whereas featureValues is addressed by position. With
    // columns {4, 7}, a node testing 7 reads featureValues[1].
    const auto position = std::find(featureIndices_.begin(), featureIndices_.end(), current.splitColumn);
    if (position == featureIndices_.end()) throwInternal("routing split feature not in featureIndices");
    if (isActiveCategory(featureValues[position - featureIndices_.begin()])) return current.hotBin;
    node = current.next;
  }
}

template <typename LeafStats, typename LeafValue>
void CategoricalDiscretizer<LeafStats, LeafValue>::binSamples(const FloatMatrix& X,
                                                              arma::Row<std::uint32_t>& out) const {
  if (this->status_ != 1) throwUntrained();
  out.set_size(X.n_cols);
  // The probe below reads column 0, so a matrix without samples has to return first; out already
  // has length zero.
  if (X.n_cols == 0) return;
  // Checked access once per trained column gives the matrix library's index error for a row
  // outside X; every chain column is one of them, so the loop below may read unchecked.
  for (std::uint32_t row : featureIndices_) {
    [[maybe_unused]] const float probe = X(row, 0);
  }

  const std::uint32_t missingBin = this->numBins_ - 1;
  for (arma::uword i = 0; i < X.n_cols; ++i) {
    // Matrix columns are samples and are stored contiguously, so this pointer can be indexed by
    // row number. The walk below therefore uses splitColumn directly, without the position lookup
    // of binForValues.
    const float* column = X.colptr(i);
    bool anyHot = false;
    for (std::uint32_t row : featureIndices_) {
      if (isActiveCategory(column[row])) {
        anyHot = true;
        break;
      }
    }
    if (!anyHot) {
      out[i] = missingBin;
      continue;
    }
    std::uint32_t node = 0;
    while (true) {
      const CategoricalRoutingNode& current = routingNodes_[node];
      if (current.isLeaf) {
        out[i] = current.leafBin;
        break;
      }
      if (isActiveCategory(column[current.splitColumn])) {
        out[i] = current.hotBin;
        break;
      }
      node = current.next;
    }
  }
}

// Routes one artificial sample per category, with only that category active, through binForValues,
// so the answer cannot drift from real routing. For columns {4, 7, 9} and a chain that splits off
// only 7, the result is {7}, {4, 9} and an empty list.
template <typename LeafStats, typename LeafValue>
std::vector<std::vector<std::uint32_t>> CategoricalDiscretizer<LeafStats, LeafValue>::binCategories() const {
  if (this->status_ != 1) throwUntrained();
  std::vector<std::vector<std::uint32_t>> categories(this->numBins_);
  std::vector<float> values(featureIndices_.size(), 0.0f);
  for (std::uint32_t column : featureIndices_) {
    // binForValues looks up the first position of a column, so a column listed twice must be
    // switched on there. It then appears twice in its bin's list.
    const auto first = std::find(featureIndices_.begin(), featureIndices_.end(), column) - featureIndices_.begin();
    values[first] = 1.0f;
    categories[binForValues(values)].push_back(column);
    values[first] = 0.0f;
  }
  return categories;
}

// Each node owns one bin, so leafBin and hotBin share one array and is_leaf tells which is meant.
// A chain testing 7 and then 4 gives is_leaf 0, 0, 1, bin 0, 1, 2, column 7, 4, 0 and next 1, 2,
// 0.
template <typename LeafStats, typename LeafValue>
PlainRecord CategoricalDiscretizer<LeafStats, LeafValue>::describe() const {
  if (this->status_ != 1) throwUntrained();
  std::vector<std::int64_t> isLeaf, bin, column, next;
  for (const CategoricalRoutingNode& node : routingNodes_) {
    isLeaf.push_back(node.isLeaf ? 1 : 0);
    bin.push_back(node.isLeaf ? node.leafBin : node.hotBin);
    column.push_back(node.isLeaf ? 0 : node.splitColumn);
    next.push_back(node.isLeaf ? 0 : node.next);
  }
  PlainRecord record;
  record.set("kind", PlainValue::ofText("categorical"));
  record.set("is_leaf", PlainValue::ofIntegers(std::move(isLeaf)));
  record.set("bin", PlainValue::ofIntegers(std::move(bin)));
  record.set("column", PlainValue::ofIntegers(std::move(column)));
  record.set("next", PlainValue::ofIntegers(std::move(next)));
  return record;
}

// All checks run before any member changes, so a rejected description throws and leaves the
// discretizer as it was.
template <typename LeafStats, typename LeafValue>
void CategoricalDiscretizer<LeafStats, LeafValue>::restore(const PlainReader& description, DiscretizerUse use) {
  if (use.features.size() != 1 || use.features[0].kind != 1) {
    throwInvalid(description.path() + ": a categorical discretizer needs one categorical feature");
  }
  constexpr std::uint32_t kMax = 0xFFFFFFFFu;
  const std::vector<std::uint32_t> isLeaf = description.indices("is_leaf", 1);
  const std::vector<std::uint32_t> bin = description.indices("bin", kMax);
  const std::vector<std::uint32_t> column = description.indices("column", kMax);
  const std::vector<std::uint32_t> next = description.indices("next", kMax);
  const std::size_t n = isLeaf.size();
  if (n == 0) description.fail("is_leaf", "the chain has no node");
  // The walk below indexes all four arrays with the same node number, so their lengths must be
  // known to agree first.
  for (const char* key : {"bin", "column", "next"}) {
    if (description.indices(key, kMax).size() != n) {
      description.fail(key, "must have one entry per node (" + std::to_string(n) + ")");
    }
  }

  // Every node owns one bin: a leaf its own, a tested node the bin of the samples in its column.
  const std::vector<std::uint32_t> columns(use.routingColumns.begin(), use.routingColumns.end());
  std::vector<char> binSeen(n, 0);
  std::size_t node = 0;
  // Links must move strictly forward, so the walk takes at most n steps and the last node can only
  // be a leaf. Counting visits exposes skipped nodes: with three nodes and next 2, 2, 0, the leaf
  // is reached on visit 2 and the description is rejected.
  for (std::size_t visited = 1;; ++visited) {
    if (bin[node] >= n || binSeen[bin[node]]) {
      description.fail("bin", "entry " + std::to_string(node) + " is not a fresh bin below " + std::to_string(n));
    }
    binSeen[bin[node]] = 1;
    if (isLeaf[node] == 1) {
      if (column[node] != 0 || next[node] != 0) {
        description.fail("column", "leaf " + std::to_string(node) + " has a column or a next node");
      }
      if (visited != n) description.fail("next", "the chain ends before reaching every node");
      break;
    }
    if (std::find(columns.begin(), columns.end(), column[node]) == columns.end()) {
      description.fail("column", "entry " + std::to_string(node) + " is not one of the feature's columns");
    }
    if (next[node] <= node || next[node] >= n) {
      description.fail("next",
                       "entry " + std::to_string(node) + " must point forward to a node below " + std::to_string(n));
    }
    node = next[node];
  }
  // The extra bin is the reserved one for samples without a category, which has no node: a chain
  // of 3 nodes needs 4 bins.
  if (use.numBins != n + 1) {
    throwInvalid(description.path() + ": describes " + std::to_string(n + 1) + " bins, the node maps " +
                                std::to_string(use.numBins));
  }

  this->resetTrainedState();
  featureIndices_ = columns;
  routingNodes_.assign(n, CategoricalRoutingNode{});
  for (std::size_t i = 0; i < n; ++i) {
    routingNodes_[i] = isLeaf[i] == 1 ? CategoricalRoutingNode{true, bin[i], 0, 0, 0}
                                      : CategoricalRoutingNode{false, 0, column[i], next[i], bin[i]};
  }
  leafRecords_.clear();
  leafValues_.clear();
  // Marks the leaves as already turned into bins, so processLeaves refuses to run on a restored
  // chain.
  buildState_ = 2;
  this->adoptRestoredBins(static_cast<std::uint32_t>(n), std::move(use.bins));
}

template class CategoricalDiscretizer<OutputStats, std::vector<std::uint32_t>>;
template class CategoricalDiscretizer<OutputStats, std::vector<float>>;

// ---------------------------------------------------------------------------------------------

void CategoricalClassificationDiscretizer::train(const FloatMatrix& X, const IndexColumn& features,
                                                 const LabelMatrix& y,
                                                 const std::vector<std::uint32_t>& nClassesPerOutput,
                                                 std::uint32_t minLeafSize, double minGainSplit,
                                                 std::uint32_t maxDepth, std::uint32_t maxLeafNodes,
                                                 const WeightRow& sampleWeights) {
  if (y.n_cols != X.n_cols) throwInvalid("y columns must equal X.n_cols");
  if (nClassesPerOutput.size() != y.n_rows) throwInvalid("nClassesPerOutput length must equal y.n_rows");
  for (std::uint32_t numClasses : nClassesPerOutput) {
    if (numClasses < 2) throwInvalid("numClasses must be >= 2");
  }
  checkFeatureRows(X, features);
  assignFeatureIndices(features);
  // Declared here, not inside the helper, because the weights span may point into it until
  // processLeaves is done.
  std::vector<float> unitWeights;
  const std::span<const float> weights = trainingWeights(X, sampleWeights, unitWeights);
  if (!isClassificationCriterion(criterion_)) {
    throwInvalid("CategoricalClassificationSplitter requires Gini or Entropy");
  }
  CategoricalClassificationSplitter splitter(X, weights, featureIndices_, y, nClassesPerOutput, criterion_);
  // The poller and the minimum leaf weight are read during the search, so both must be set before
  // buildTree.
  splitter.setStopPoller(stopPoller_);
  splitter.setMinLeafWeight(minLeafWeight_);
  buildTree(splitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
  processLeaves(splitter);
}

void CategoricalRegressionDiscretizer::train(const FloatMatrix& X, const IndexColumn& features, const FloatMatrix& y,
                                             std::uint32_t minLeafSize, double minGainSplit, std::uint32_t maxDepth,
                                             std::uint32_t maxLeafNodes, const WeightRow& sampleWeights) {
  if (y.n_cols != X.n_cols) throwInvalid("y columns must equal X.n_cols");
  checkFeatureRows(X, features);
  assignFeatureIndices(features);
  std::vector<float> unitWeights;
  const std::span<const float> weights = trainingWeights(X, sampleWeights, unitWeights);
  if (!isRegressionCriterion(criterion_)) {
    throwInvalid("CategoricalRegressionSplitter requires SquaredError or AbsoluteError");
  }
  // The criterion selects the Stats type, which exists only inside this lambda. The splitter built
  // from it must serve both growth and leaf processing, so both calls are made here.
  withRegressionStatistics(criterion_, [&]<typename Stats>(std::type_identity<Stats>) {
    CategoricalRegressionSplitter<Stats> splitter(X, weights, featureIndices_, y);
    splitter.setStopPoller(stopPoller_);
    splitter.setMinLeafWeight(minLeafWeight_);
    buildTree(splitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
    processLeaves(splitter);
  });
}

}  // namespace qvx
