// Training and routing of the pair CART discretizers: split search over two axes with a
// missing-value branch, depth-first or best-first growth, and the leaves as bins.
#include "discretizers/pair_discretizer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/constants.hpp"
#include "common/errors.hpp"
#include "criteria/impurity.hpp"
#include "criteria/weighted_mae_summary.hpp"

namespace qvx {
namespace {

bool isCategorical(const FeatureInfo& feature) { return feature.kind == kCategoricalFeature; }

// Sample count, weight and impurity of both sides of one threshold.
struct SideSummary {
  double leftWeight = 0.0;
  double leftImpurity = 0.0;
  double rightWeight = 0.0;
  double rightImpurity = 0.0;
};

using ImpurityFn = double (*)(const std::vector<OutputStats>&);

// ---------------------------------------------------------------------------------------------
// Task policies: node statistics, the impurity of a sample list, and the threshold scan over a
// node's present samples sorted by value (sidesAt is called with increasing left sizes).

class ClassificationTask {
 public:
  static constexpr bool kSidesVisitEverySample = false;
  ClassificationTask(const LabelMatrix& y, const std::vector<std::uint32_t>& nClassesPerOutput,
                     const std::vector<float>& weights, ImpurityFn impurity)
      : y_(y), nClasses_(nClassesPerOutput), weights_(weights), impurity_(impurity) {
    zeroStats_.resize(nClasses_.size());
    for (std::size_t o = 0; o < nClasses_.size(); ++o) zeroStats_[o].assign(nClasses_[o], 0.0);
    scratch_ = zeroStats_;
    left_ = zeroStats_;
    right_ = zeroStats_;
  }

  void buildNode(PairGrowthNode& node) const {
    node.stats = zeroStats_;
    node.weight = accumulate(node.samples, node.stats);
    node.impurity = impurity_(node.stats);
  }

  double listImpurity(std::span<const std::uint32_t> samples, double& weight) {
    resetTo(scratch_, zeroStats_);
    weight = accumulate(samples, scratch_);
    return impurity_(scratch_);
  }

  // Left starts empty and right holds every present sample; samples move across as L grows.
  void beginScan(std::span<const std::uint32_t> sorted) {
    sorted_ = sorted;
    moved_ = 0;
    resetTo(left_, zeroStats_);
    resetTo(right_, zeroStats_);
    leftWeight_ = 0.0;
    rightWeight_ = accumulate(sorted, right_);
  }

  SideSummary sidesAt(std::size_t leftSize) {
    const std::size_t outputs = nClasses_.size();
    for (; moved_ < leftSize; ++moved_) {
      const std::uint32_t s = sorted_[moved_];
      const double w = weights_[s];
      leftWeight_ += w;
      rightWeight_ -= w;
      for (std::size_t o = 0; o < outputs; ++o) {
        const std::uint32_t label = y_.at(o, s);
        left_[o][label] += w;
        right_[o][label] -= w;
      }
    }
    return {leftWeight_, impurity_(left_), rightWeight_, impurity_(right_)};
  }

 private:
  static void resetTo(std::vector<OutputStats>& stats, const std::vector<OutputStats>& zeros) {
    for (std::size_t o = 0; o < stats.size(); ++o) std::copy(zeros[o].begin(), zeros[o].end(), stats[o].begin());
  }

  double accumulate(std::span<const std::uint32_t> samples, std::vector<OutputStats>& stats) const {
    const std::size_t outputs = nClasses_.size();
    double weight = 0.0;
    for (const std::uint32_t s : samples) {
      const double w = weights_[s];
      weight += w;
      for (std::size_t o = 0; o < outputs; ++o) stats[o][y_.at(o, s)] += w;
    }
    return weight;
  }

  const LabelMatrix& y_;
  const std::vector<std::uint32_t>& nClasses_;
  const std::vector<float>& weights_;
  ImpurityFn impurity_;
  std::vector<OutputStats> zeroStats_, scratch_, left_, right_;
  std::span<const std::uint32_t> sorted_;
  std::size_t moved_ = 0;
  double leftWeight_ = 0.0;
  double rightWeight_ = 0.0;
};

// Regression node statistics are {sum w*y, sum w*y^2} per output under both criteria.
class RegressionTaskBase {
 protected:
  RegressionTaskBase(const FloatMatrix& y, const std::vector<float>& weights)
      : y_(y), weights_(weights), outputs_(y.n_rows) {}

  double accumulate(std::span<const std::uint32_t> samples, std::vector<OutputStats>& stats) const {
    stats.assign(outputs_, OutputStats(2, 0.0));
    double weight = 0.0;
    for (const std::uint32_t s : samples) {
      const double w = weights_[s];
      weight += w;
      for (std::size_t o = 0; o < outputs_; ++o) {
        const double v = y_.at(o, s);
        stats[o][0] += w * v;
        stats[o][1] += w * v * v;
      }
    }
    return weight;
  }

  const FloatMatrix& y_;
  const std::vector<float>& weights_;
  std::size_t outputs_;
};

// Squared error: the left side's sums grow in sorted order, exactly as a recomputation over the
// left list would add them; the right side's sums are suffix sums accumulated from the end.
class SquaredErrorTask : RegressionTaskBase {
 public:
  static constexpr bool kSidesVisitEverySample = false;
  SquaredErrorTask(const FloatMatrix& y, const std::vector<float>& weights) : RegressionTaskBase(y, weights) {
    leftStats_.assign(outputs_, OutputStats(2, 0.0));
    rightStats_ = leftStats_;
  }

  void buildNode(PairGrowthNode& node) const {
    node.weight = accumulate(node.samples, node.stats);
    node.impurity = node.samples.empty() ? 0.0 : squaredErrorImpurity(node.stats, node.weight);
  }

  double listImpurity(std::span<const std::uint32_t> samples, double& weight) {
    weight = accumulate(samples, scratch_);
    return samples.empty() ? 0.0 : squaredErrorImpurity(scratch_, weight);
  }

  void beginScan(std::span<const std::uint32_t> sorted) {
    sorted_ = sorted;
    moved_ = 0;
    leftWeight_ = 0.0;
    leftSums_.assign(2 * outputs_, 0.0);
    const std::size_t m = sorted.size();
    suffixWeight_.assign(m + 1, 0.0);
    suffixSums_.assign((m + 1) * 2 * outputs_, 0.0);
    for (std::size_t i = m; i-- > 0;) {
      const std::uint32_t s = sorted[i];
      const double w = weights_[s];
      suffixWeight_[i] = suffixWeight_[i + 1] + w;
      const double* next = &suffixSums_[(i + 1) * 2 * outputs_];
      double* here = &suffixSums_[i * 2 * outputs_];
      for (std::size_t o = 0; o < outputs_; ++o) {
        const double v = y_.at(o, s);
        here[2 * o] = next[2 * o] + w * v;
        here[2 * o + 1] = next[2 * o + 1] + w * v * v;
      }
    }
  }

  SideSummary sidesAt(std::size_t leftSize) {
    for (; moved_ < leftSize; ++moved_) {
      const std::uint32_t s = sorted_[moved_];
      const double w = weights_[s];
      leftWeight_ += w;
      for (std::size_t o = 0; o < outputs_; ++o) {
        const double v = y_.at(o, s);
        leftSums_[2 * o] += w * v;
        leftSums_[2 * o + 1] += w * v * v;
      }
    }
    const double* right = &suffixSums_[leftSize * 2 * outputs_];
    for (std::size_t o = 0; o < outputs_; ++o) {
      leftStats_[o][0] = leftSums_[2 * o];
      leftStats_[o][1] = leftSums_[2 * o + 1];
      rightStats_[o][0] = right[2 * o];
      rightStats_[o][1] = right[2 * o + 1];
    }
    const double rightWeight = suffixWeight_[leftSize];
    return {leftWeight_, squaredErrorImpurity(leftStats_, leftWeight_), rightWeight,
            squaredErrorImpurity(rightStats_, rightWeight)};
  }

 private:
  std::vector<OutputStats> scratch_, leftStats_, rightStats_;
  std::span<const std::uint32_t> sorted_;
  std::size_t moved_ = 0;
  double leftWeight_ = 0.0;
  std::vector<double> leftSums_, suffixWeight_, suffixSums_;
};

// Absolute error: every side is summarised afresh from its (target, weight) list.
class AbsoluteErrorTask : RegressionTaskBase {
 public:
  // sidesAt summarises both sides afresh: a scan is quadratic in the node's size.
  static constexpr bool kSidesVisitEverySample = true;
  AbsoluteErrorTask(const FloatMatrix& y, const std::vector<float>& weights) : RegressionTaskBase(y, weights) {}

  void buildNode(PairGrowthNode& node) {
    node.weight = accumulate(node.samples, node.stats);
    double unused = 0.0;
    node.impurity = listImpurity(node.samples, unused);
  }

  double listImpurity(std::span<const std::uint32_t> samples, double& weight) {
    gatherWeights(samples);
    weight = 0.0;
    for (const float w : listWeights_) weight += w;
    if (samples.empty()) return 0.0;
    double total = 0.0;
    for (std::size_t o = 0; o < outputs_; ++o) {
      listValues_.resize(samples.size());
      for (std::size_t i = 0; i < samples.size(); ++i) listValues_[i] = y_.at(o, samples[i]);
      total += summarizeWeightedMae(listValues_, listWeights_).deviation;
    }
    return total;
  }

  // Targets and weights laid out once in sorted order; each side is a contiguous range of them.
  void beginScan(std::span<const std::uint32_t> sorted) {
    const std::size_t m = sorted.size();
    gatherWeights(sorted);
    sortedWeights_.swap(listWeights_);
    sortedValues_.resize(outputs_ * m);
    for (std::size_t o = 0; o < outputs_; ++o) {
      for (std::size_t i = 0; i < m; ++i) sortedValues_[o * m + i] = y_.at(o, sorted[i]);
    }
    count_ = m;
  }

  SideSummary sidesAt(std::size_t leftSize) {
    SideSummary sides;
    for (std::size_t i = 0; i < leftSize; ++i) sides.leftWeight += sortedWeights_[i];
    for (std::size_t i = leftSize; i < count_; ++i) sides.rightWeight += sortedWeights_[i];
    const std::span<const float> weights(sortedWeights_);
    for (std::size_t o = 0; o < outputs_; ++o) {
      const std::span<const float> values(&sortedValues_[o * count_], count_);
      sides.leftImpurity += summarizeWeightedMae(values.first(leftSize), weights.first(leftSize)).deviation;
      sides.rightImpurity += summarizeWeightedMae(values.subspan(leftSize), weights.subspan(leftSize)).deviation;
    }
    return sides;
  }

 private:
  void gatherWeights(std::span<const std::uint32_t> samples) {
    listWeights_.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) listWeights_[i] = weights_[samples[i]];
  }

  std::vector<float> listValues_, listWeights_, sortedValues_, sortedWeights_;
  std::size_t count_ = 0;
};

// ---------------------------------------------------------------------------------------------

struct AxisLayout {
  bool categorical = false;
  std::span<const std::uint32_t> columns;
};

struct GrowthLimitsView {
  std::uint32_t minLeafSize;
  double minGainSplit;
  std::uint32_t maxDepth;
  std::uint32_t maxLeafNodes;
};

template <typename Task>
class PairTreeBuilder {
 public:
  // `stop` (nullptr: never stopped) is told the work of every split search and threshold.
  PairTreeBuilder(const FloatMatrix& X, std::array<AxisLayout, 2> axes, Task& task, const GrowthLimitsView& limits,
                  StopPoller* stop)
      : X_(X), axes_(axes), task_(task), limits_(limits), stop_(stop) {
    const std::uint32_t n = X.n_cols;
    for (std::uint32_t a = 0; a < 2; ++a) {
      missing_[a].resize(n);
      for (std::uint32_t s = 0; s < n; ++s) missing_[a][s] = isMissing(a, s) ? 1 : 0;
    }
  }

  std::vector<PairGrowthNode> grow() {
    const std::uint32_t n = X_.n_cols;
    std::vector<std::uint32_t> all(n);
    for (std::uint32_t s = 0; s < n; ++s) all[s] = s;
    nodes_.push_back(makeNode(std::move(all), 0));
    rootWeight_ = nodes_[0].weight;
    if (limits_.maxLeafNodes == 0) {
      growDepthFirst();
    } else if (limits_.maxLeafNodes > 1) {
      growBestFirst();
    }
    return std::move(nodes_);
  }

 private:
  bool isMissing(std::uint32_t axis, std::uint32_t s) const {
    const AxisLayout& layout = axes_[axis];
    if (!layout.categorical) return !std::isfinite(X_.at(layout.columns[0], s));
    for (const std::uint32_t c : layout.columns) {
      if (isActiveCategory(X_.at(c, s))) return false;
    }
    return true;
  }

  PairGrowthNode makeNode(std::vector<std::uint32_t> samples, std::uint32_t depth) {
    PairGrowthNode node;
    node.samples = std::move(samples);
    node.depth = depth;
    task_.buildNode(node);
    return node;
  }

  bool withinDepth(const PairGrowthNode& node) const {
    return limits_.maxDepth == 0 || node.depth < limits_.maxDepth;
  }

  bool splittable(const PairSplitCandidate& candidate) const {
    return candidate.valid && limits_.minGainSplit <= candidate.gain + kEpsilon;
  }

  // Pre-order: a split node, then its whole left subtree, right subtree and missing subtree.
  void growDepthFirst() {
    std::vector<std::uint32_t> pending{0};
    while (!pending.empty()) {
      const std::uint32_t index = pending.back();
      pending.pop_back();
      if (!withinDepth(nodes_[index])) continue;
      PairSplitCandidate candidate = bestSplit(nodes_[index]);
      if (!splittable(candidate)) continue;
      split(index, candidate);
      const PairGrowthNode& node = nodes_[index];
      if (node.missing != node.left && node.missing != node.right) pending.push_back(node.missing);
      pending.push_back(node.right);
      pending.push_back(node.left);
    }
  }

  void growBestFirst() {
    std::uint32_t splits = 1;
    while (true) {
      PairSplitCandidate best;
      std::uint32_t bestIndex = 0;
      bool found = false;
      // Every leaf is re-evaluated each round; the first leaf in node order wins equal gains.
      for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
        if (!nodes_[i].isLeaf || !withinDepth(nodes_[i])) continue;
        PairSplitCandidate candidate = bestSplit(nodes_[i]);
        if (!splittable(candidate)) continue;
        if (!found || candidate.gain > best.gain) {
          best = std::move(candidate);
          bestIndex = i;
          found = true;
        }
      }
      if (!found) return;
      split(bestIndex, best);
      if (++splits >= limits_.maxLeafNodes) return;
    }
  }

  void split(std::uint32_t index, PairSplitCandidate& candidate) {
    const std::uint32_t depth = nodes_[index].depth + 1;
    const std::size_t leftCount = candidate.leftSamples.size();
    const std::size_t rightCount = candidate.rightSamples.size();
    PairGrowthNode left = makeNode(std::move(candidate.leftSamples), depth);
    PairGrowthNode right = makeNode(std::move(candidate.rightSamples), depth);
    const bool hasMissing = !candidate.missingSamples.empty();
    PairGrowthNode missing;
    if (hasMissing) missing = makeNode(std::move(candidate.missingSamples), depth);

    const auto leftIndex = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(std::move(left));
    nodes_.push_back(std::move(right));
    if (hasMissing) nodes_.push_back(std::move(missing));

    PairGrowthNode& node = nodes_[index];
    node.isLeaf = false;
    node.column = candidate.column;
    node.axis = candidate.axis;
    node.kind = candidate.kind;
    node.threshold = candidate.threshold;
    node.left = leftIndex;
    node.right = leftIndex + 1;
    // Without a missing child, unseen missing samples follow the side that saw more samples.
    if (hasMissing) {
      node.missing = leftIndex + 2;
    } else {
      node.missing = leftCount < rightCount ? node.right : node.left;
    }
    std::vector<std::uint32_t>().swap(node.samples);
  }

  PairSplitCandidate bestSplit(const PairGrowthNode& node) {
    PairSplitCandidate best;
    bestScore_ = std::numeric_limits<double>::infinity();
    nodeWeight_ = node.weight;
    for (std::uint32_t axis = 0; axis < 2; ++axis) {
      reportWork(node.samples.size());
      present_.clear();
      missingList_.clear();
      for (const std::uint32_t s : node.samples) (missing_[axis][s] ? missingList_ : present_).push_back(s);
      missingWeight_ = 0.0;
      missingImpurity_ = task_.listImpurity(missingList_, missingWeight_);
      if (axes_[axis].categorical) {
        scanCategories(node, axis, best);
      } else {
        scanThresholds(axis, best);
      }
    }
    if (best.valid) {
      best.gain = rootWeight_ > 0.0 ? (node.impurity - bestScore_) * node.weight / rootWeight_ : 0.0;
    }
    return best;
  }

  double score(const SideSummary& sides) const {
    if (nodeWeight_ <= 0.0) return 0.0;
    return (sides.rightImpurity * sides.rightWeight + sides.leftImpurity * sides.leftWeight +
            missingImpurity_ * missingWeight_) /
           nodeWeight_;
  }

  // Axes and candidates are examined in a fixed order; a later candidate must beat the best by
  // more than the tolerance, so the first of equal scores wins.
  bool improves(double candidateScore) {
    if (candidateScore < bestScore_ - kEpsilon) {
      bestScore_ = candidateScore;
      return true;
    }
    return false;
  }

  void scanThresholds(std::uint32_t axis, PairSplitCandidate& best) {
    const std::uint32_t column = axes_[axis].columns[0];
    sortedPairs_.clear();
    for (const std::uint32_t s : present_) sortedPairs_.emplace_back(X_.at(column, s), s);
    // Stable: equal values keep the node's order, which fixes the sides' sample order.
    std::stable_sort(sortedPairs_.begin(), sortedPairs_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t m = sortedPairs_.size();
    sorted_.resize(m);
    for (std::size_t i = 0; i < m; ++i) sorted_[i] = sortedPairs_[i].second;

    const std::size_t c = std::max<std::uint32_t>(1, limits_.minLeafSize);
    bool replaced = false;
    std::size_t bestLeftSize = 0;
    double bestThreshold = 0.0;
    task_.beginScan(sorted_);
    for (std::size_t leftSize = c; leftSize + c <= m; ++leftSize) {
      if constexpr (Task::kSidesVisitEverySample) reportWork(m);
      const float lo = sortedPairs_[leftSize - 1].first;
      const float hi = sortedPairs_[leftSize].first;
      const float gapBound = lo + kValueGap;
      if (!(hi > gapBound)) continue;
      if (!improves(score(task_.sidesAt(leftSize)))) continue;
      double threshold = 0.5 * static_cast<double>(hi) + 0.5 * static_cast<double>(lo);
      if (!std::isfinite(threshold) || threshold == static_cast<double>(hi)) threshold = lo;
      replaced = true;
      bestLeftSize = leftSize;
      bestThreshold = threshold;
    }
    if (!replaced) return;
    best.valid = true;
    best.axis = axis;
    best.column = column;
    best.kind = kThresholdSplit;
    best.threshold = bestThreshold;
    best.leftSamples.assign(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(bestLeftSize));
    best.rightSamples.assign(sorted_.begin() + static_cast<std::ptrdiff_t>(bestLeftSize), sorted_.end());
    best.missingSamples = missingList_;
  }

  void scanCategories(const PairGrowthNode& node, std::uint32_t axis, PairSplitCandidate& best) {
    bool replaced = false;
    for (const std::uint32_t column : axes_[axis].columns) {
      leftList_.clear();
      rightList_.clear();
      for (const std::uint32_t s : present_) (isActiveCategory(X_.at(column, s)) ? rightList_ : leftList_).push_back(s);
      if (leftList_.size() < limits_.minLeafSize || rightList_.size() < limits_.minLeafSize) continue;
      // With a minimum leaf size of 0 a side may be empty; a split that leaves every sample in
      // one child would be chosen again in that child forever, so it is not a candidate.
      const std::size_t total = node.samples.size();
      if (leftList_.size() == total || rightList_.size() == total || missingList_.size() == total) continue;
      SideSummary sides;
      sides.leftImpurity = task_.listImpurity(leftList_, sides.leftWeight);
      sides.rightImpurity = task_.listImpurity(rightList_, sides.rightWeight);
      if (!improves(score(sides))) continue;
      replaced = true;
      best.valid = true;
      best.axis = axis;
      best.column = column;
      best.kind = kCategorySplit;
      best.threshold = 0.5;
      best.leftSamples = leftList_;
      best.rightSamples = rightList_;
    }
    if (replaced) best.missingSamples = missingList_;
  }

  void reportWork(std::uint64_t work) {
    if (stop_ != nullptr) stop_->advance(work);
  }

  const FloatMatrix& X_;
  std::array<AxisLayout, 2> axes_;
  Task& task_;
  GrowthLimitsView limits_;
  StopPoller* stop_;
  std::array<std::vector<std::uint8_t>, 2> missing_;  // per axis, per training sample
  std::vector<PairGrowthNode> nodes_;
  double rootWeight_ = 0.0;

  // Scratch of one split search.
  double bestScore_ = 0.0;
  double nodeWeight_ = 0.0;
  double missingWeight_ = 0.0;
  double missingImpurity_ = 0.0;
  std::vector<std::uint32_t> present_, missingList_, sorted_, leftList_, rightList_;
  std::vector<std::pair<float, std::uint32_t>> sortedPairs_;
};

template <typename Task>
std::vector<PairGrowthNode> growPairTree(const FloatMatrix& X, const PairDiscretizerCore& core, Task& task,
                                         const GrowthLimitsView& limits, StopPoller* stop) {
  const IndexColumn& joined = core.joinedColumns();
  std::array<AxisLayout, 2> axes;
  const FeatureInfo* features[2] = {&core.firstFeature(), &core.secondFeature()};
  for (std::uint32_t a = 0; a < 2; ++a) {
    axes[a].categorical = isCategorical(*features[a]);
    axes[a].columns = std::span<const std::uint32_t>(joined.memptr() + core.axisOffset(a),
                                                     core.axisOffset(a + 1) - core.axisOffset(a));
  }
  PairTreeBuilder<Task> builder(X, axes, task, limits, stop);
  return builder.grow();
}

// Leaves become bins in node order.
void storeBins(std::vector<PairGrowthNode>& nodes, std::vector<PairTreeNode>& treeNodes,
               std::vector<std::vector<std::uint32_t>>& leafSamples, std::vector<std::uint32_t>& leafSampleCounts,
               std::vector<double>& leafWeights, std::vector<std::vector<OutputStats>>& leafStats) {
  std::uint32_t bins = 0;
  for (PairGrowthNode& node : nodes) {
    if (!node.isLeaf) continue;
    node.bin = bins++;
    leafSampleCounts.push_back(static_cast<std::uint32_t>(node.samples.size()));
    leafSamples.push_back(std::move(node.samples));
    leafWeights.push_back(node.weight);
    leafStats.push_back(std::move(node.stats));
  }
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
  for (const FeatureInfo* feature : {&firstFeature_, &secondFeature_}) {
    if (!isCategorical(*feature) && feature->columns.n_elem != 1) {
      throwInvalid("pair CART continuous logical features require one column");
    }
  }
  joinedColumns_ = arma::join_cols(firstFeature_.columns, secondFeature_.columns);
  axisOffsets_[1] = firstFeature_.columns.n_elem;
  axisOffsets_[2] = joinedColumns_.n_elem;
}

void PairDiscretizerCore::checkTrainingShapes(const IndexColumn& features, const FloatMatrix& X,
                                              std::uint64_t yColumns) const {
  if (features.n_elem != joinedColumns_.n_elem || yColumns != X.n_cols) {
    throwInvalid("invalid pair CART training shapes");
  }
}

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

std::uint32_t PairDiscretizerCore::routeValues(std::span<const float> values) const {
  if (values.size() != joinedColumns_.n_elem) throwInvalid("pair router values do not match routing features");
  std::uint32_t index = 0;
  while (!treeNodes_[index].isLeaf) {
    const PairTreeNode& node = treeNodes_[index];
    const std::uint32_t begin = axisOffsets_[node.axis];
    const std::uint32_t end = axisOffsets_[node.axis + 1];
    const bool categorical = isCategorical(node.axis == 0 ? firstFeature_ : secondFeature_);
    bool missing = true;
    if (categorical) {
      for (std::uint32_t p = begin; p < end; ++p) {
        if (isActiveCategory(values[p])) {
          missing = false;
          break;
        }
      }
    } else {
      missing = !std::isfinite(values[begin]);
    }
    if (missing) {
      index = node.missing;
      continue;
    }
    std::uint32_t position = 0;
    while (position < joinedColumns_.n_elem && joinedColumns_[position] != node.column) ++position;
    if (position == joinedColumns_.n_elem) throw std::runtime_error("pair CART routing feature not found");
    const float d = values[position];
    if (node.kind == kCategorySplit) {
      index = isActiveCategory(d) ? node.right : node.left;
    } else {
      index = d <= node.threshold ? node.left : node.right;
    }
  }
  return treeNodes_[index].bin;
}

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

std::uint32_t PairDiscretizerCore::restoreTree(const PlainReader& description) {
  constexpr std::uint32_t kMax = 0xFFFFFFFFu;
  const std::vector<std::uint32_t> isLeaf = description.indices("is_leaf", 1);
  const std::size_t n = isLeaf.size();
  if (n == 0) description.fail("is_leaf", "the tree has no node");
  auto perNode = [&](const char* key, std::uint32_t max) {
    std::vector<std::uint32_t> values = description.indices(key, max);
    if (values.size() != n) description.fail(key, "must have one entry per node (" + std::to_string(n) + ")");
    return values;
  };
  const std::vector<std::uint32_t> axis = perNode("axis", 1);
  const std::vector<std::uint32_t> splitKind = perNode("split_kind", 1);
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
  std::vector<char> binSeen(numLeaves, 0);
  auto nodeFail = [&](const char* key, std::size_t i, const std::string& what) {
    description.fail(key, "node " + std::to_string(i) + " " + what);
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (isLeaf[i] == 1) {
      if (axis[i] != 0 || splitKind[i] != 0 || column[i] != 0 || left[i] != 0 || right[i] != 0 || missing[i] != 0) {
        nodeFail("is_leaf", i, "is a leaf with split data");
      }
      if (threshold[i] != 0.0) nodeFail("threshold", i, "is a leaf with a threshold");
      if (bin[i] >= numLeaves || binSeen[bin[i]])
        nodeFail("bin", i, "needs a fresh bin below " + std::to_string(numLeaves));
      binSeen[bin[i]] = 1;
      continue;
    }
    if (bin[i] != 0) nodeFail("bin", i, "is internal with a bin");
    const FeatureInfo& feature = axis[i] == 0 ? firstFeature_ : secondFeature_;
    const bool categoricalAxis = isCategorical(feature);
    if (splitKind[i] == 0) {
      if (categoricalAxis) nodeFail("split_kind", i, "splits a categorical axis by threshold");
      if (column[i] != feature.columns(0)) nodeFail("column", i, "is not the column of its axis");
      if (!std::isfinite(threshold[i])) nodeFail("threshold", i, "has a threshold that is not finite");
    } else {
      if (!categoricalAxis) nodeFail("split_kind", i, "splits a continuous axis by category");
      if (std::find(feature.columns.begin(), feature.columns.end(), column[i]) == feature.columns.end()) {
        nodeFail("column", i, "is not a category column of its axis");
      }
      if (threshold[i] != 0.5) nodeFail("threshold", i, "is a category split whose threshold is not 0.5");
    }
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
    if (missing[i] != left[i] && missing[i] != right[i]) ++parents[missing[i]];
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (parents[i] != 1) nodeFail("left", i, "has " + std::to_string(parents[i]) + " parents instead of one");
  }

  treeNodes_.assign(n, PairTreeNode{});
  for (std::size_t i = 0; i < n; ++i) {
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
  if (use.routingColumns.n_elem != joined.n_elem ||
      !std::equal(joined.begin(), joined.end(), use.routingColumns.begin())) {
    throwInvalid(description.path() + ": the node's columns are not those of its two features");
  }
}

void checkPairBins(const PlainReader& description, const DiscretizerUse& use, std::uint32_t numLeaves) {
  if (use.numBins != numLeaves) {
    throwInvalid(description.path() + ": describes " + std::to_string(numLeaves) +
                                " bins, the node maps " + std::to_string(use.numBins));
  }
}

}  // namespace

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
  resetTrainedState();
  treeNodes_.clear();
  checkTrainingShapes(features, X, y.n_cols);
  if (nClassesPerOutput.size() != y.n_rows) throwInvalid("invalid pair CART training shapes");
  const std::vector<float> weights = checkedTrainingWeights(X, sampleWeights);

  // The root's impurity is the first one computed: an unusable criterion fails there.
  ImpurityFn impurity = nullptr;
  if (criterion_ == Criterion::Gini) {
    impurity = giniImpurity;
  } else if (criterion_ == Criterion::Entropy) {
    impurity = entropyImpurity;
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
  std::vector<PairGrowthNode> nodes =
      growPairTree(X, *this, task, {minLeafSize, minGainSplit, maxDepth, maxLeafNodes}, stopPoller_);
  storeTree(nodes);
}

void PairClassificationDiscretizer::storeTree(std::vector<PairGrowthNode>& nodes) {
  storeBins(nodes, treeNodes_, leafSamples_, leafSampleCounts_, leafWeights_, leafStats_);
  numLeaves_ = static_cast<std::uint32_t>(leafSamples_.size());
  markTrained();
}

void PairClassificationDiscretizer::binSamples(const FloatMatrix& X, arma::Row<std::uint32_t>& out) const {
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
  if (criterion_ != Criterion::SquaredError && criterion_ != Criterion::AbsoluteError) {
    throwInvalid("pair CART requires a regression criterion");
  }
}

void PairRegressionDiscretizer::train(const FloatMatrix& X, const IndexColumn& features, const FloatMatrix& y,
                                      std::uint32_t minLeafSize, double minGainSplit, std::uint32_t maxDepth,
                                      std::uint32_t maxLeafNodes, const WeightRow& sampleWeights) {
  resetTrainedState();
  treeNodes_.clear();
  checkTrainingShapes(features, X, y.n_cols);
  const std::vector<float> weights = checkedTrainingWeights(X, sampleWeights);
  const GrowthLimitsView limits{minLeafSize, minGainSplit, maxDepth, maxLeafNodes};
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
  if (!isTrained()) throwUntrained();
  return describeTree();
}

void PairRegressionDiscretizer::restore(const PlainReader& description, DiscretizerUse use) {
  checkPairUse(description, use, *this);
  resetTrainedState();
  const std::uint32_t numLeaves = restoreTree(description);
  checkPairBins(description, use, numLeaves);
  adoptRestoredBins(numLeaves, std::move(use.bins));
}

}  // namespace qvx
