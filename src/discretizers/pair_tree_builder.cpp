// Growth of a pair discretizer's inner tree: the best split of a node over both axes (with a
// missing-value branch), depth-first or best-first growth under the inner limits.
#include "discretizers/pair_tree_builder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "common/constants.hpp"
#include "discretizers/pair_tasks.hpp"

namespace qvx::pair_growth {
namespace {

// Rounding of a few additions and a division, each within a machine epsilon of its operands'
// magnitude, with room to spare: an estimate is trusted only this far beyond its proven bound.
constexpr double kScoreRoundingFactor = 16.0;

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

  bool splittable(const PairGrowthNode& node, const PairSplitCandidate& candidate) const {
    if (!candidate.valid) return false;
    // Under zero-gain splits the first cut of an XOR gains nothing; the cuts below it do.
    if (limits_.rootAtAnyGain && node.depth == 0 && node.impurity > kEpsilon) return true;
    return limits_.minGainSplit <= candidate.gain + kEpsilon;
  }

  // Pre-order: a split node, then its whole left subtree, right subtree and missing subtree.
  void growDepthFirst() {
    std::vector<std::uint32_t> pending{0};
    while (!pending.empty()) {
      const std::uint32_t index = pending.back();
      pending.pop_back();
      if (!withinDepth(nodes_[index])) continue;
      PairSplitCandidate candidate = bestSplit(nodes_[index]);
      if (!splittable(nodes_[index], candidate)) continue;
      split(index, candidate);
      const PairGrowthNode& node = nodes_[index];
      if (node.missing != node.left && node.missing != node.right) pending.push_back(node.missing);
      pending.push_back(node.right);
      pending.push_back(node.left);
    }
  }

  // Each round splits the leaf of the largest gain, the first in node order among equal gains. A
  // leaf's best split depends on its samples only, so it is searched once and kept until the
  // leaf is split or growth ends.
  void growBestFirst() {
    std::uint32_t splits = 1;
    std::vector<std::optional<PairSplitCandidate>> searched;  // per node; empty: not searched yet
    while (true) {
      searched.resize(nodes_.size());
      std::uint32_t bestIndex = 0;
      bool found = false;
      for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
        if (!nodes_[i].isLeaf || !withinDepth(nodes_[i])) continue;
        if (!searched[i]) searched[i] = bestSplit(nodes_[i]);
        const PairSplitCandidate& candidate = *searched[i];
        if (!splittable(nodes_[i], candidate)) continue;
        if (!found || candidate.gain > searched[bestIndex]->gain) {
          bestIndex = i;
          found = true;
        }
      }
      if (!found) return;
      split(bestIndex, *searched[bestIndex]);
      searched[bestIndex].reset();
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
    if (limits_.minLeafWeight > 0.0) {
      prefixWeights_.assign(m + 1, 0.0);
      for (std::size_t i = 0; i < m; ++i) prefixWeights_[i + 1] = prefixWeights_[i] + task_.sampleWeight(sorted_[i]);
    }

    const std::size_t c = std::max<std::uint32_t>(1, limits_.minLeafSize);
    bool replaced = false;
    std::size_t bestLeftSize = 0;
    task_.beginScan(sorted_);
    if constexpr (Task::kEstimatesScores) {
      replaced = chooseCutByEstimates(c, bestLeftSize);
    } else {
      for (std::size_t leftSize = c; leftSize + c <= m; ++leftSize) {
        if (!cutAllowed(leftSize)) continue;
        if (!improves(score(task_.sidesAt(leftSize)))) continue;
        replaced = true;
        bestLeftSize = leftSize;
      }
    }
    if (!replaced) return;
    const float lo = sortedPairs_[bestLeftSize - 1].first;
    const float hi = sortedPairs_[bestLeftSize].first;
    double threshold = 0.5 * static_cast<double>(hi) + 0.5 * static_cast<double>(lo);
    if (!std::isfinite(threshold) || threshold == static_cast<double>(hi)) threshold = lo;
    best.valid = true;
    best.axis = axis;
    best.column = column;
    best.kind = kThresholdSplit;
    best.threshold = threshold;
    best.leftSamples.assign(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(bestLeftSize));
    best.rightSamples.assign(sorted_.begin() + static_cast<std::ptrdiff_t>(bestLeftSize), sorted_.end());
    best.missingSamples = missingList_;
  }

  // Equal values (closer than the value gap) are never cut apart, nor a side left lighter than the
  // least leaf weight.
  bool cutAllowed(std::size_t leftSize) const {
    const float lo = sortedPairs_[leftSize - 1].first;
    const float hi = sortedPairs_[leftSize].first;
    const float gapBound = lo + kValueGap;
    if (!(hi > gapBound)) return false;
    if (!(limits_.minLeafWeight > 0.0)) return true;
    const double left = prefixWeights_[leftSize];
    return left >= limits_.minLeafWeight && prefixWeights_.back() - left >= limits_.minLeafWeight;
  }

  // The cut the exact scan above would keep, for a task whose exact sides cost a pass over the
  // node: every cut is ranked by the task's estimate, whose distance from the exact score is at
  // most `bound`, and a comparison of the tie rule is decided exactly (both scores computed as
  // the exact scan computes them) only when the estimates cannot decide it. The best so far may
  // be known by its estimate only, until a comparison needs its exact score.
  bool chooseCutByEstimates(std::size_t c, std::size_t& bestLeftSize) {
    const std::size_t m = sorted_.size();
    const double missingTotal = missingImpurity_ * missingWeight_;
    // Scores are all 0 without weight, as score() makes them.
    const bool weighted = nodeWeight_ > 0.0;
    double bound = std::numeric_limits<double>::infinity();
    if (!weighted) {
      bound = 0.0;
    } else if (const double totals = task_.estimateErrorBound(); std::isfinite(totals)) {
      // The totals' bound, and the rounding of adding the missing side and of the division.
      bound = (totals + kScoreRoundingFactor * kEpsilon * (task_.totalScale() + std::abs(missingTotal))) /
              nodeWeight_;
    }
    auto estimate = [&](std::size_t leftSize) {
      return weighted ? (task_.estimatedTotal(leftSize) + missingTotal) / nodeWeight_ : 0.0;
    };
    auto exact = [&](std::size_t leftSize) {
      if (!weighted) return 0.0;
      reportWork(m);
      return score(task_.sidesAt(leftSize));
    };

    bool replaced = false;
    bool bestExact = true;  // bestScore_ holds the exact score; otherwise bestEstimate its estimate
    double bestEstimate = bestScore_;
    for (std::size_t leftSize = c; leftSize + c <= m; ++leftSize) {
      if (!cutAllowed(leftSize)) continue;
      const double e = estimate(leftSize);
      const double low = bestExact ? bestScore_ : bestEstimate - bound;
      const double high = bestExact ? bestScore_ : bestEstimate + bound;
      bool better = false;
      bool decided = false;
      if (std::isfinite(e) && std::isfinite(bound)) {
        // Slack for the rounding of these very comparisons.
        const double slack = kScoreRoundingFactor * kEpsilon *
                             (std::abs(e) + bound + (std::isfinite(high) ? std::abs(low) + std::abs(high) : 0.0));
        if (e + bound + slack < low - kEpsilon) {
          better = decided = true;
        } else if (std::isfinite(high) && e - bound - slack >= high - kEpsilon) {
          decided = true;
        }
      }
      double exactScore = 0.0;
      if (!decided) {
        if (!bestExact) {
          bestScore_ = exact(bestLeftSize);
          bestExact = true;
        }
        exactScore = exact(leftSize);
        better = exactScore < bestScore_ - kEpsilon;
      }
      const bool known = !decided;
      if (!better) continue;
      replaced = true;
      bestLeftSize = leftSize;
      bestExact = known;
      if (known) {
        bestScore_ = exactScore;
      } else {
        bestEstimate = e;
      }
    }
    if (replaced && !bestExact) bestScore_ = exact(bestLeftSize);
    return replaced;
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
      if (sides.leftWeight < limits_.minLeafWeight || sides.rightWeight < limits_.minLeafWeight) continue;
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
  std::vector<double> prefixWeights_;  // with a least leaf weight: weight of sorted_'s first i samples
};

}  // namespace

template <typename Task>
std::vector<PairGrowthNode> growPairTree(const FloatMatrix& X, std::array<AxisLayout, 2> axes, Task& task,
                                         const GrowthLimitsView& limits, StopPoller* stop) {
  PairTreeBuilder<Task> builder(X, axes, task, limits, stop);
  return builder.grow();
}

template std::vector<PairGrowthNode> growPairTree(const FloatMatrix&, std::array<AxisLayout, 2>, ClassificationTask&,
                                                  const GrowthLimitsView&, StopPoller*);
template std::vector<PairGrowthNode> growPairTree(const FloatMatrix&, std::array<AxisLayout, 2>, SquaredErrorTask&,
                                                  const GrowthLimitsView&, StopPoller*);
template std::vector<PairGrowthNode> growPairTree(const FloatMatrix&, std::array<AxisLayout, 2>, AbsoluteErrorTask&,
                                                  const GrowthLimitsView&, StopPoller*);

}  // namespace qvx::pair_growth
