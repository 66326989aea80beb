// Pair CART discretizers: the root split against a brute-force search, tree invariants and
// routing of missing values, growth orders, the float gap, and every argument message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/constants.hpp"
#include "common/random.hpp"
#include "criteria/impurity.hpp"
#include "criteria/weighted_mae_summary.hpp"
#include "discretizers/pair_discretizer.hpp"
#include "support/expect_error.hpp"
#include "support/fit_inputs.hpp"
#include "support/inner_limits.hpp"

namespace qvx {
namespace {

// Trains pair discretizers, trees that split on two logical features, and checks them against slow
// searches that score each candidate from its plain sample list. Seeded random data go both to the
// trained discretizer and to referenceSplits; referenceBest then picks a split by the tie rule,
// and referenceTree repeats that to grow a whole tree for a node by node comparison.
// expectConsistentTree needs no reference and checks structure, bin totals and routing instead.
// The remaining tests use small tables for missing values, float gaps, growth order and error
// messages. Matrices hold one feature per row and one sample per column throughout.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

using testing::categorical;
using testing::continuous;
using testing::expectError;

// Each inner list is one feature across the samples. The width is taken from the first list, so no
// later list may be longer than it.
FloatMatrix fromRows(const std::vector<std::vector<float>>& rows) {
  FloatMatrix X(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) X(r, c) = rows[r][c];
  }
  return X;
}

using Limits = testing::InnerLimits;
// What the pair tests train with unless a case says otherwise: leaves of one sample, the engine's
// smallest gain, no depth or leaf limit.
constexpr Limits kDefaultLimits{1, 1e-7, 0, 0};

void train(PairClassificationDiscretizer& d, const FloatMatrix& X, const LabelMatrix& y,
           const std::vector<std::uint32_t>& nClasses, const Limits& limits = kDefaultLimits,
           const WeightRow& w = WeightRow()) {
  d.train(X, d.joinedColumns(), y, nClasses, limits.minLeafSize, limits.minGainSplit, limits.maxDepth,
          limits.maxLeafNodes, w);
}

void train(PairRegressionDiscretizer& d, const FloatMatrix& X, const FloatMatrix& y,
           const Limits& limits = kDefaultLimits, const WeightRow& w = WeightRow()) {
  d.train(X, d.joinedColumns(), y, limits.minLeafSize, limits.minGainSplit, limits.maxDepth, limits.maxLeafNodes, w);
}

// Takes the values by copy so that a braced list has storage for the duration of the call. One
// value is needed per joined column, the first axis before the second.
std::uint32_t binOf(const InnerDiscretizer& d, std::vector<float> values) { return d.binForValues(values); }

std::uint32_t leafCount(const std::vector<PairTreeNode>& nodes) {
  return static_cast<std::uint32_t>(std::count_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.isLeaf; }));
}

// ---------------------------------------------------------------------------------------------
// Invariants of every trained pair tree.

using StatsOfList = std::function<std::vector<OutputStats>(const std::vector<std::uint32_t>&)>;

// Adds up training samples bottom-up. Walking the indices backwards means both children are final
// before their parent reads them, which holds only while children are stored after their parent.
std::vector<std::uint32_t> subtreeCounts(const InnerDiscretizer& d, const std::vector<PairTreeNode>& nodes) {
  std::vector<std::uint32_t> counts(nodes.size(), 0);
  for (std::size_t i = nodes.size(); i-- > 0;) {  // children always come after their parent
    const PairTreeNode& node = nodes[i];
    if (node.isLeaf) {
      counts[i] = d.leafSampleCounts()[node.bin];
    } else {
      counts[i] = counts[node.left] + counts[node.right];
      // Without a third child, missing repeats left or right, and adding it again would count that
      // side twice.
      if (node.missing != node.left && node.missing != node.right) counts[i] += counts[node.missing];
    }
  }
  return counts;
}

// Callers pass the same object as d and core, once for the bins and once for the tree. The size
// checks come first and stop the function, since the later loops index the bin arrays and nodes
// without further tests.
void expectConsistentTree(const InnerDiscretizer& d, const PairDiscretizerCore& core, const FloatMatrix& X,
                          const WeightRow& w, bool depthFirst, const StatsOfList& statsOf, const std::string& label) {
  SCOPED_TRACE(label);
  ASSERT_TRUE(d.isTrained());
  const std::vector<PairTreeNode>& nodes = core.treeNodes();
  ASSERT_FALSE(nodes.empty());
  const auto bins = d.leafSamples().size();
  ASSERT_EQ(d.numLeaves(), bins);
  ASSERT_EQ(leafCount(nodes), bins);
  ASSERT_EQ(d.leafSampleCounts().size(), bins);
  ASSERT_EQ(d.leafWeights().size(), bins);
  ASSERT_EQ(d.leafStats().size(), bins);

  std::uint32_t nextBin = 0;
  std::vector<int> parents(nodes.size(), 0);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const PairTreeNode& node = nodes[i];
    if (node.isLeaf) {
      // The post-increment makes the expected bin run 0, 1, 2 over the leaves in node order, so a
      // bin number can be found without looking at the tree's shape.
      EXPECT_EQ(node.bin, nextBin++) << "bins follow node order, node " << i;
      continue;
    }
    // Children after their parent is what makes the backward pass of subtreeCounts and the
    // one-parent check meaningful. Siblings are adjacent, and a separate missing child, if there
    // is one, sits directly after right.
    ASSERT_GT(node.left, i);
    ASSERT_EQ(node.right, node.left + 1);
    ASSERT_TRUE(node.missing == node.left || node.missing == node.right || node.missing == node.right + 1);
    // Checked before parents is indexed with these numbers.
    ASSERT_LT(std::max(node.right, node.missing), nodes.size());
    ++parents[node.left];
    ++parents[node.right];
    if (node.missing == node.right + 1) ++parents[node.missing];
    EXPECT_EQ(node.kind, node.axis == 0 ? core.firstFeature().kind : core.secondFeature().kind);
    if (node.kind == 1) {
      EXPECT_EQ(node.threshold, 0.5);
    }
  }
  EXPECT_EQ(parents[0], 0);
  // One parent for each node but the root, together with children stored after parents, rules out
  // cycles, shared subtrees and orphans.
  for (std::size_t i = 1; i < nodes.size(); ++i) EXPECT_EQ(parents[i], 1) << "node " << i;

  // Without a missing child the samples missing on the axis follow the larger side, left on ties.
  const std::vector<std::uint32_t> counts = subtreeCounts(d, nodes);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const PairTreeNode& node = nodes[i];
    if (node.isLeaf) continue;
    if (node.missing == node.right + 1) {
      EXPECT_GT(counts[node.missing], 0u) << "a missing child holds samples, node " << i;
    } else {
      // Sizes are counts of samples, not weights. The strict comparison sends a tie left.
      EXPECT_EQ(node.missing, counts[node.left] < counts[node.right] ? node.right : node.left) << "node " << i;
    }
  }

  // Depth-first growth appends children in pre-order of the split nodes.
  if (depthFirst) {
    // The variable next is the index at which the following split must have put its children. If
    // the root has two children at 1 and 2 and node 1 splits, node 1's children must start at 3.
    std::uint32_t next = 1;
    std::vector<std::uint32_t> pending{0};
    while (!pending.empty()) {
      const PairTreeNode& node = nodes[pending.back()];
      pending.pop_back();
      if (node.isLeaf) continue;
      EXPECT_EQ(node.left, next);
      const bool third = node.missing == node.right + 1;
      next += third ? 3 : 2;
      // The stack returns the last entry first, so missing goes in first and left last, which
      // makes left the next node visited.
      if (third) pending.push_back(node.missing);
      pending.push_back(node.right);
      pending.push_back(node.left);
    }
    // Reaching the node count shows that the walk accounted for all stored nodes.
    EXPECT_EQ(next, nodes.size());
  }

  // Bins partition the training samples, and routing a training sample finds its own bin.
  std::vector<int> seen(X.n_cols, 0);
  arma::Row<std::uint32_t> routed;
  d.binSamples(X, routed);
  ASSERT_EQ(routed.n_elem, X.n_cols);
  for (std::uint32_t b = 0; b < bins; ++b) {
    const auto& samples = d.leafSamples()[b];
    EXPECT_EQ(d.leafSampleCounts()[b], samples.size());
    double weight = 0.0;
    for (const std::uint32_t s : samples) {
      ASSERT_LT(s, X.n_cols);
      ++seen[s];
      weight += w.n_elem == 0 ? 1.0 : static_cast<double>(w[s]);
      EXPECT_EQ(routed[s], b) << "sample " << s;
    }
    // An exact comparison: the discretizer has to arrive at the same double as this loop over the
    // bin's own list. The statistics on the next line are held to the same standard.
    EXPECT_EQ(d.leafWeights()[b], weight) << "bin " << b;
    EXPECT_EQ(d.leafStats()[b], statsOf(samples)) << "bin " << b;
  }
  // Together with the routing check above, this shows that no sample is lost or placed in two
  // bins.
  for (std::size_t s = 0; s < seen.size(); ++s) EXPECT_EQ(seen[s], 1) << "sample " << s;
}

// Builds the expected class weights of a bin from its samples. The returned function keeps
// references to y and w, so both must outlive it, while nClasses is copied.
StatsOfList classStatsOf(const LabelMatrix& y, const std::vector<std::uint32_t>& nClasses, const WeightRow& w) {
  return [&y, nClasses, &w](const std::vector<std::uint32_t>& samples) {
    std::vector<OutputStats> stats;
    // One vector per output with one slot per class, so {3, 2} gives lengths 3 and 2. Classes
    // absent from the bin keep a zero slot.
    for (std::uint32_t k : nClasses) stats.emplace_back(k, 0.0);
    for (const std::uint32_t s : samples) {
      const double weight = w.n_elem == 0 ? 1.0 : w[s];
      for (std::size_t o = 0; o < nClasses.size(); ++o) stats[o][y(o, s)] += weight;
    }
    return stats;
  };
}

// Regression counterpart of classStatsOf: slot 0 of each output is the weighted sum and slot 1 the
// weighted sum of squares. It also refers to y and w without copying them.
StatsOfList regressionStatsOf(const FloatMatrix& y, const WeightRow& w) {
  return [&y, &w](const std::vector<std::uint32_t>& samples) {
    std::vector<OutputStats> stats(y.n_rows, OutputStats(2, 0.0));
    for (const std::uint32_t s : samples) {
      const double weight = w.n_elem == 0 ? 1.0 : w[s];
      for (std::size_t o = 0; o < y.n_rows; ++o) {
        const double v = y(o, s);
        stats[o][0] += weight * v;
        stats[o][1] += weight * v * v;
      }
    }
    return stats;
  };
}

// ---------------------------------------------------------------------------------------------
// Brute-force root split: every candidate enumerated, every side summarised from its list.

struct ReferenceSplit {
  // One candidate with the samples it would send to each side. The score is the weighted mean
  // impurity of the children, so lower is better.
  std::uint32_t axis = 0;
  std::uint32_t column = 0;
  double threshold = 0.0;
  double score = 0.0;
  std::vector<std::uint32_t> left, right, missing;
};

struct ListSummary {
  double weight = 0.0;
  double impurity = 0.0;
};
using ListImpurity = std::function<ListSummary(const std::vector<std::uint32_t>&)>;

// Every candidate split of the node holding `all` (in node order).
std::vector<ReferenceSplit> referenceSplits(const FloatMatrix& X, const FeatureInfo& first, const FeatureInfo& second,
                                            const std::vector<std::uint32_t>& all, std::uint32_t minLeafSize,
                                            const ListImpurity& impurityOf) {
  // Serves as the common divisor of all scores in this node, so the samples missing on an axis
  // weigh in as well as those that can be compared.
  const double nodeWeight = impurityOf(all).weight;
  std::vector<ReferenceSplit> splits;
  const FeatureInfo* features[2] = {&first, &second};
  // The order of the candidates is part of the result, since referenceBest lets the first of
  // equals win: first axis before second, then categories in column order or thresholds from low
  // to high.
  for (std::uint32_t axis = 0; axis < 2; ++axis) {
    const FeatureInfo& f = *features[axis];
    std::vector<std::uint32_t> present, missing;
    for (const std::uint32_t s : all) {
      bool isMissing = true;
      if (f.kind == 1) {
        // A sample is missing on a categorical axis when no column reaches 0.5. The negated
        // comparison also counts NaN as inactive.
        for (const std::uint32_t c : f.columns) isMissing = isMissing && !(X(c, s) >= 0.5f);
      } else {
        // Infinite values count as missing too, not as very large or very small numbers.
        isMissing = !std::isfinite(X(f.columns[0], s));
      }
      (isMissing ? missing : present).push_back(s);
    }
    const ListSummary m = impurityOf(missing);
    auto add = [&](std::uint32_t column, double threshold, std::vector<std::uint32_t> left,
                   std::vector<std::uint32_t> right) {
      const ListSummary l = impurityOf(left), r = impurityOf(right);
      ReferenceSplit split{axis, column, threshold, 0.0, std::move(left), std::move(right), missing};
      // In a node of zero weight the scores stay 0, so all candidates tie and the first one is
      // taken.
      if (nodeWeight > 0.0) {
        // For example, a left side with impurity 0.5 and weight 4, a pure right side of weight 2
        // and nothing missing score 2 / 6, about 0.333.
        split.score = (r.impurity * r.weight + l.impurity * l.weight + m.impurity * m.weight) / nodeWeight;
      }
      splits.push_back(std::move(split));
    };
    if (f.kind == 1) {
      for (const std::uint32_t c : f.columns) {
        std::vector<std::uint32_t> left, right;
        // Samples with this category inactive go left and active ones go right. Samples without
        // any active category are not in present and go to the missing side.
        for (const std::uint32_t s : present) (X(c, s) < 0.5f ? left : right).push_back(s);
        // A split leaving every sample in one child is no candidate.
        const bool whole = left.size() == all.size() || right.size() == all.size() || missing.size() == all.size();
        // A minimum of 1 or more already keeps both sides non-empty, so the whole test only
        // matters when minLeafSize is 0. The missing side is not held to the minimum.
        if (left.size() >= minLeafSize && right.size() >= minLeafSize && !whole) add(c, 0.5, left, right);
      }
    } else {
      const std::uint32_t c = f.columns[0];
      std::vector<std::uint32_t> sorted = present;
      // Stability keeps samples with equal values in node order. The lists are later compared with
      // the trained bins element by element, so the order inside a side counts.
      std::stable_sort(sorted.begin(), sorted.end(), [&](auto a, auto b) { return X(c, a) < X(c, b); });
      // At least one sample stays on each side even for a minimum of 0; starting at L = 0 would
      // read sorted[L - 1] before the first element.
      const std::size_t k = std::max<std::uint32_t>(1, minLeafSize);
      for (std::size_t L = k; L + k <= sorted.size(); ++L) {
        const float lo = X(c, sorted[L - 1]), hi = X(c, sorted[L]);
        // Refuses a cut between equal or nearly equal values. The sum is a float: just above 1 it
        // rounds to the next float, so a neighbour one step away is refused and one two steps away
        // is accepted.
        if (!(hi > lo + 1e-7f)) continue;
        double threshold = 0.5 * hi + 0.5 * lo;
        // A value equal to the threshold goes left, so a midpoint that came out as hi would pull
        // the smallest right sample over. Falling back to lo still separates the same two groups.
        if (!std::isfinite(threshold) || threshold == hi) threshold = lo;
        add(c, threshold, {sorted.begin(), sorted.begin() + L}, {sorted.begin() + L, sorted.end()});
      }
    }
  }
  return splits;
}

// At the root, node order is simply sample order 0 to n - 1, which fixes how ties are ordered in
// the sorted lists.
std::vector<ReferenceSplit> referenceRootSplits(const FloatMatrix& X, const FeatureInfo& first,
                                                const FeatureInfo& second, std::uint32_t minLeafSize,
                                                const ListImpurity& impurityOf) {
  std::vector<std::uint32_t> all(X.n_cols);
  for (std::uint32_t s = 0; s < X.n_cols; ++s) all[s] = s;
  return referenceSplits(X, first, second, all, minLeafSize, impurityOf);
}

// The split the first-examined-wins rule picks.
std::size_t referenceBest(const std::vector<ReferenceSplit>& splits) {
  // Returns splits.size() when there is nothing to choose. A later candidate must win by more than
  // kEpsilon, so rounding noise does not displace an earlier one, and a NaN score fails the
  // comparison and is not picked.
  double bestScore = std::numeric_limits<double>::infinity();
  std::size_t best = splits.size();
  for (std::size_t i = 0; i < splits.size(); ++i) {
    if (splits[i].score < bestScore - kEpsilon) {
      bestScore = splits[i].score;
      best = i;
    }
  }
  return best;
}

// Seeded data with ties, dyadic and zero weights, NaN and infinite values, samples without an
// active category and category values of exactly 0.5. Rows: 0 continuous with missing values,
// 1..3 one-hot categories, 4 continuous without missing values.
struct RandomData {
  FloatMatrix X;
  LabelMatrix labels;
  FloatMatrix targets;
  // Stays empty for WeightKind::Unit, which the helpers read as weight 1 for each sample.
  WeightRow weights;
};

// Unit passes no weights, Dyadic draws 0, 0.5, 1 or 1.5, whose small sums are exact in binary, and
// Arbitrary draws whole numbers below 1000 divided by 7, most of which have to be rounded.
enum class WeightKind { Unit, Dyadic, Arbitrary };

RandomData randomData(std::uint64_t seed, std::uint32_t n, WeightKind weightKind) {
  // The draws come from one stream, so adding, removing or reordering one changes the data that
  // follow for the same seed.
  Rng rng(seed);
  RandomData data;
  data.X.zeros(5, n);
  data.labels.set_size(2, n);
  data.targets.set_size(2, n);
  if (weightKind != WeightKind::Unit) data.weights.set_size(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    const auto roll = uniformBelow(rng, 20);
    // About one value in twenty is NaN and one in twenty infinite. The others lie on a grid from 0
    // to 3.5 in steps of 0.5, so ties are frequent.
    data.X(0, s) = roll == 0 ? kNaN : roll == 1 ? kInf : 0.5f * static_cast<float>(uniformBelow(rng, 8));
    const auto category = uniformBelow(rng, 4);
    // Category 3 has no column and leaves the three rows inactive. A quarter of the active entries
    // are exactly 0.5, the smallest value that counts as active.
    if (category < 3) data.X(1 + category, s) = uniformBelow(rng, 4) == 0 ? 0.5f : 1.0f;
    // The value 0.49 lies just below the limit, so this sample remains without a category although
    // its row is not zero.
    if (category == 3 && uniformBelow(rng, 2) == 0) data.X(1, s) = 0.49f;
    data.X(4, s) = static_cast<float>(uniformBelow(rng, 20)) / 3.0f;
    data.labels(0, s) = static_cast<std::uint32_t>(uniformBelow(rng, 3));
    data.labels(1, s) = static_cast<std::uint32_t>(uniformBelow(rng, 2));
    data.targets(0, s) = 0.25f * static_cast<float>(uniformBelow(rng, 10));
    data.targets(1, s) = 0.5f * static_cast<float>(uniformBelow(rng, 6)) - 1.0f;
    if (weightKind == WeightKind::Dyadic) data.weights[s] = 0.5f * static_cast<float>(uniformBelow(rng, 4));
    if (weightKind == WeightKind::Arbitrary) data.weights[s] = static_cast<float>(uniformBelow(rng, 1000)) / 7.0f;
  }
  return data;
}

struct AxisPair {
  const char* name;
  FeatureInfo first, second;
};

// Covers both orders of a categorical and a continuous axis. Row 0 brings missing values and row 4
// has none, while the categorical axis has samples with no active category.
std::vector<AxisPair> axisPairs() {
  return {{"continuous+categorical", continuous(0), categorical({1, 2, 3})},
          {"continuous+continuous", continuous(0), continuous(4)},
          {"categorical+continuous", categorical({1, 2, 3}), continuous(4)}};
}

double weightOf(const WeightRow& w, std::uint32_t s) { return w.n_elem == 0 ? 1.0 : static_cast<double>(w[s]); }

// Scores a sample list from scratch for one classification criterion. The result refers to data,
// which must outlive it; the trained tree's own running sums are not involved.
ListImpurity classificationListImpurity(Criterion criterion, const RandomData& data,
                                        const std::vector<std::uint32_t>& nClasses) {
  return [criterion, &data, nClasses](const std::vector<std::uint32_t>& samples) {
    std::vector<OutputStats> stats;
    for (std::uint32_t k : nClasses) stats.emplace_back(k, 0.0);
    double weight = 0.0;
    for (const std::uint32_t s : samples) {
      weight += weightOf(data.weights, s);
      for (std::size_t o = 0; o < nClasses.size(); ++o) stats[o][data.labels(o, s)] += weightOf(data.weights, s);
    }
    return ListSummary{weight, criterion == Criterion::Gini ? giniImpurity(stats) : entropyImpurity(stats)};
  };
}

// Regression counterpart of classificationListImpurity. Squared error can be computed from the
// accumulated sums, while absolute error needs the individual values and is gathered again below.
ListImpurity regressionListImpurity(Criterion criterion, const RandomData& data) {
  return [criterion, &data](const std::vector<std::uint32_t>& samples) {
    ListSummary summary;
    std::vector<OutputStats> stats(data.targets.n_rows, OutputStats(2, 0.0));
    for (const std::uint32_t s : samples) {
      const double w = weightOf(data.weights, s);
      summary.weight += w;
      for (std::size_t o = 0; o < data.targets.n_rows; ++o) {
        const double v = data.targets(o, s);
        stats[o][0] += w * v;
        stats[o][1] += w * v * v;
      }
    }
    // Returns weight 0 and impurity 0 before a criterion runs. The missing side is often empty,
    // and this way it adds nothing to a score.
    if (samples.empty()) return summary;
    if (criterion == Criterion::SquaredError) {
      summary.impurity = squaredErrorImpurity(stats, summary.weight);
      return summary;
    }
    for (std::size_t o = 0; o < data.targets.n_rows; ++o) {
      std::vector<float> values, weights;
      for (const std::uint32_t s : samples) {
        values.push_back(data.targets(o, s));
        weights.push_back(static_cast<float>(weightOf(data.weights, s)));
      }
      // The deviations of the outputs are added up, not averaged.
      summary.impurity += summarizeWeightedMae(values, weights).deviation;
    }
    return summary;
  };
}

// Trains with a budget of two leaves (one split) and compares the root split with the reference.
// `exact`: the sums involved are exact, so the very candidate of the tie rule must be chosen;
// otherwise the chosen candidate's reference score must equal the best one up to rounding.
void expectRootSplitMatchesReference(const InnerDiscretizer& d, const PairDiscretizerCore& core,
                                     const std::vector<ReferenceSplit>& splits, bool exact, const std::string& label) {
  SCOPED_TRACE(label);
  const std::size_t best = referenceBest(splits);
  const std::vector<PairTreeNode>& nodes = core.treeNodes();
  // No candidate in the reference means that training must have kept the root as the only node.
  if (best == splits.size()) {
    EXPECT_EQ(nodes.size(), 1u);
    return;
  }
  ASSERT_FALSE(nodes[0].isLeaf);
  const PairTreeNode& root = nodes[0];
  // Axis, column and threshold identify a candidate. The threshold is compared exactly, so the
  // trained tree has to compute the midpoint just as referenceSplits does.
  auto chosen = std::find_if(splits.begin(), splits.end(), [&](const ReferenceSplit& s) {
    return s.axis == root.axis && s.column == root.column && s.threshold == root.threshold;
  });
  ASSERT_NE(chosen, splits.end());
  if (exact) {
    EXPECT_EQ(chosen - splits.begin(), static_cast<std::ptrdiff_t>(best));
  } else {
    // With rounded sums another candidate may win a near tie, so only its score is held to the
    // best one.
    EXPECT_LE(chosen->score, splits[best].score + 1e-12);
  }
  // Bins follow node order, so a single split puts left in bin 0, right in bin 1 and missing in
  // bin 2. The order of the samples within each bin is compared too.
  EXPECT_EQ(d.leafSamples()[0], chosen->left);
  EXPECT_EQ(d.leafSamples()[1], chosen->right);
  if (chosen->missing.empty()) {
    EXPECT_EQ(d.numLeaves(), 2u);
  } else {
    // A third child does not use up the leaf budget: a budget of two leaves still ends with three
    // bins. With left at 1 and right at 2, missing is node 3.
    ASSERT_EQ(d.numLeaves(), 3u);
    EXPECT_EQ(root.missing, 3u);
    EXPECT_EQ(d.leafSamples()[2], chosen->missing);
  }
}

TEST(PairDiscretizer, RootSplitMatchesBruteForceSearchOnRandomData) {
  const std::vector<std::uint32_t> nClasses{3, 2};
  for (const AxisPair& axes : axisPairs()) {
    for (const WeightKind weightKind : {WeightKind::Unit, WeightKind::Dyadic, WeightKind::Arbitrary}) {
      for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        const RandomData data = randomData(seed, 40, weightKind);
        for (const std::uint32_t minLeafSize : {1u, 4u}) {
          // A gain floor of -1.0 lets splits without any gain through, so the choice among
          // candidates is tested apart from the stopping rule. The final 2 permits a single split.
          const Limits limits{minLeafSize, -1.0, 0, 2};
          const std::string label = std::string(axes.name) + " seed " + std::to_string(seed) + " weights " +
                                    std::to_string(static_cast<int>(weightKind)) + " minLeafSize " +
                                    std::to_string(minLeafSize);
          for (const Criterion criterion : {Criterion::Gini, Criterion::Entropy}) {
            PairClassificationDiscretizer d(criterion, axes.first, axes.second);
            train(d, data.X, data.labels, nClasses, limits, data.weights);
            const auto splits = referenceRootSplits(data.X, axes.first, axes.second, minLeafSize,
                                                    classificationListImpurity(criterion, data, nClasses));
            expectRootSplitMatchesReference(d, d, splits, weightKind != WeightKind::Arbitrary,
                                            label + " classification " + std::to_string(static_cast<int>(criterion)));
          }
          for (const Criterion criterion : {Criterion::SquaredError, Criterion::AbsoluteError}) {
            PairRegressionDiscretizer d(criterion, axes.first, axes.second);
            train(d, data.X, data.targets, limits, data.weights);
            const auto splits = referenceRootSplits(data.X, axes.first, axes.second, minLeafSize,
                                                    regressionListImpurity(criterion, data));
            // Absolute error is held to the exact candidate for all weight kinds; squared error
            // only where the weights are unit or dyadic.
            const bool exact = criterion == Criterion::AbsoluteError || weightKind != WeightKind::Arbitrary;
            expectRootSplitMatchesReference(d, d, splits, exact,
                                            label + " regression " + std::to_string(static_cast<int>(criterion)));
          }
        }
      }
    }
  }
}

// The whole tree as a plain search grows it: every candidate of every node scored from its
// lists, and in best-first growth every leaf searched again in every round.
struct ReferenceTree {
  std::vector<PairTreeNode> nodes;
  std::vector<std::vector<std::uint32_t>> leafSamples;  // in bin order
};

// Favours plainness over speed: apart from the nodes themselves it keeps no sorted order or
// running sums between steps. The result is laid out like a trained tree, so indices and bins can
// be compared directly.
ReferenceTree referenceTree(const FloatMatrix& X, const FeatureInfo& first, const FeatureInfo& second,
                            const Limits& limits, const ListImpurity& impurityOf) {
  // The growth below relies on a new PairTreeNode being a leaf, because split only ever clears
  // that flag and nothing sets it.
  struct Node {
    PairTreeNode tree;
    std::vector<std::uint32_t> samples;
    ListSummary summary;
    std::uint32_t depth = 0;
  };
  std::vector<Node> nodes(1);
  for (std::uint32_t s = 0; s < X.n_cols; ++s) nodes[0].samples.push_back(s);
  nodes[0].summary = impurityOf(nodes[0].samples);
  const double rootWeight = nodes[0].summary.weight;
  struct Choice {
    bool splittable = false;
    double gain = 0.0;
    ReferenceSplit split;
  };
  // Finds the best split of one node without changing the tree. Splittable stays false at the
  // depth limit, without candidates, or when the gain is too small.
  auto choose = [&](const Node& node) {
    Choice choice;
    if (limits.maxDepth != 0 && node.depth >= limits.maxDepth) return choice;
    const std::vector<ReferenceSplit> splits =
        referenceSplits(X, first, second, node.samples, limits.minLeafSize, impurityOf);
    const std::size_t best = referenceBest(splits);
    if (best == splits.size()) return choice;
    choice.split = splits[best];
    // Scales the impurity decrease by the node's share of the root weight, so gains of different
    // leaves can be compared. A decrease of 8 in a node holding a quarter of the weight is a gain
    // of 2.
    choice.gain =
        rootWeight > 0.0 ? (node.summary.impurity - choice.split.score) * node.summary.weight / rootWeight : 0.0;
    // The small allowance accepts a gain that rounding left just under the floor. A NaN gain makes
    // the comparison false and the node stays a leaf.
    choice.splittable = limits.minGainSplit <= choice.gain + kEpsilon;
    return choice;
  };
  auto split = [&](std::uint32_t index, const ReferenceSplit& chosen) {
    // Taken before the children are appended, so it is the index that the left child will get.
    const auto leftIndex = static_cast<std::uint32_t>(nodes.size());
    const std::uint32_t depth = nodes[index].depth + 1;
    for (const auto* list : {&chosen.left, &chosen.right, &chosen.missing}) {
      // An empty missing list creates no node; left and right are appended in any case.
      if (list == &chosen.missing && list->empty()) break;
      Node child;
      child.samples = *list;
      child.summary = impurityOf(*list);
      child.depth = depth;
      nodes.push_back(std::move(child));
    }
    // This reference is taken only after the children were added, because push_back may move the
    // nodes and leave an earlier reference dangling.
    PairTreeNode& tree = nodes[index].tree;
    const FeatureInfo& feature = chosen.axis == 0 ? first : second;
    tree.isLeaf = false;
    tree.axis = chosen.axis;
    tree.column = chosen.column;
    tree.kind = feature.kind == kCategoricalFeature ? kCategorySplit : kThresholdSplit;
    tree.threshold = chosen.threshold;
    tree.left = leftIndex;
    tree.right = leftIndex + 1;
    if (!chosen.missing.empty()) {
      tree.missing = leftIndex + 2;
    } else {
      // Follows the rule that expectConsistentTree checks: the side with more samples receives
      // missing values, and equal sizes mean left.
      tree.missing = chosen.left.size() < chosen.right.size() ? tree.right : tree.left;
    }
  };
  // A budget of 0 means unlimited leaves and selects depth-first growth; any other value selects
  // best-first growth, and the two number their nodes differently.
  if (limits.maxLeafNodes == 0) {
    std::vector<std::uint32_t> pending{0};
    while (!pending.empty()) {
      const std::uint32_t index = pending.back();
      pending.pop_back();
      const Choice choice = choose(nodes[index]);
      if (!choice.splittable) continue;
      split(index, choice.split);
      const PairTreeNode& tree = nodes[index].tree;
      // A third child is pushed first and therefore visited last, after the whole left and right
      // subtrees.
      if (tree.missing != tree.left && tree.missing != tree.right) pending.push_back(tree.missing);
      pending.push_back(tree.right);
      pending.push_back(tree.left);
    }
  } else {
    for (std::uint32_t leaves = 1; leaves < limits.maxLeafNodes;) {
      std::optional<std::pair<std::uint32_t, Choice>> best;
      for (std::uint32_t i = 0; i < nodes.size(); ++i) {
        // Searches each current leaf anew in each round. That repeats work, but no stored choice
        // can go stale.
        if (!nodes[i].tree.isLeaf) continue;
        Choice choice = choose(nodes[i]);
        // The strict comparison keeps the leaf with the lowest node index when gains are equal.
        if (choice.splittable && (!best || choice.gain > best->second.gain)) best.emplace(i, std::move(choice));
      }
      if (!best) break;
      split(best->first, best->second.split);
      // A split counts as one more leaf even if it also made a missing child, so a budget of 7
      // permits at most 6 splits.
      ++leaves;
    }
  }
  ReferenceTree tree;
  for (Node& node : nodes) {
    if (node.tree.isLeaf) {
      // Bins are numbered only once growth is over, since a leaf met earlier may have been split
      // later. The size of the list so far is the next bin number.
      node.tree.bin = static_cast<std::uint32_t>(tree.leafSamples.size());
      tree.leafSamples.push_back(node.samples);
    }
    tree.nodes.push_back(node.tree);
  }
  return tree;
}

void expectSameTree(const InnerDiscretizer& d, const PairDiscretizerCore& core, const ReferenceTree& reference,
                    const std::string& label) {
  SCOPED_TRACE(label);
  const std::vector<PairTreeNode>& nodes = core.treeNodes();
  ASSERT_EQ(nodes.size(), reference.nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const PairTreeNode& a = nodes[i];
    const PairTreeNode& b = reference.nodes[i];
    // All fields are compared for leaves as well, so a trained leaf must hold the same values as a
    // default node in its unused split fields. Thresholds must match exactly.
    EXPECT_TRUE(a.isLeaf == b.isLeaf && a.axis == b.axis && a.column == b.column && a.kind == b.kind &&
                a.threshold == b.threshold && a.left == b.left && a.right == b.right && a.missing == b.missing &&
                a.bin == b.bin)
        << "node " << i;
  }
  EXPECT_EQ(d.leafSamples(), reference.leafSamples);
}

// Whole trees, depth-first and best-first, against the plain search, on data with ties in values
// and scores, missing values, zero and arbitrary weights and targets that are not numbers. The
// sums are exact where the growth and the plain search add in different orders (classification
// and squared error with arbitrary weights are compared on the root only, above).
TEST(PairDiscretizer, GrownTreesMatchThePlainSearchOnRandomData) {
  const std::vector<std::uint32_t> nClasses{3, 2};
  std::uint64_t seed = 100;
  for (const AxisPair& axes : axisPairs()) {
    for (const WeightKind weightKind : {WeightKind::Unit, WeightKind::Dyadic, WeightKind::Arbitrary}) {
      for (const std::uint32_t n : {40u, 150u}) {
        for (const bool spreadTargets : {false, true}) {
          // The seed advances for each combination, so no two of them share a data set.
          RandomData data = randomData(++seed, n, weightKind);
          Rng rng(seed);
          if (spreadTargets) {
            // Nearly all targets distinct, so that scores differ; a few are not numbers.
            for (std::uint32_t s = 0; s < n; ++s) {
              // Draws from about a million steps of 1/1024, which puts the targets between -300
              // and just under 724.
              data.targets(0, s) = static_cast<float>(uniformBelow(rng, 1u << 20)) / 1024.0f - 300.0f;
              // NaN targets go into the second output only, for seeds divisible by 3 and about one
              // sample in 25.
              if (seed % 3 == 0 && uniformBelow(rng, 25) == 0) data.targets(1, s) = kNaN;
            }
          }
          for (const Limits& limits : {Limits{1, 1e-7, 0, 0}, Limits{3, 0.0, 0, 0}, Limits{1, -1.0, 3, 0},
                                       Limits{1, 1e-7, 0, 7}, Limits{2, 0.0, 2, 50}}) {
            const std::string label = std::string(axes.name) + " n " + std::to_string(n) + " seed " +
                                      std::to_string(seed) + " weights " +
                                      std::to_string(static_cast<int>(weightKind)) + " minLeafSize " +
                                      std::to_string(limits.minLeafSize) + " maxDepth " +
                                      std::to_string(limits.maxDepth) + " maxLeafNodes " +
                                      std::to_string(limits.maxLeafNodes);
            const bool exactSums = weightKind != WeightKind::Arbitrary;
            // Spreading alters the targets and not the labels, so classification runs on the plain
            // variant alone.
            if (exactSums && !spreadTargets) {
              for (const Criterion criterion : {Criterion::Gini, Criterion::Entropy}) {
                PairClassificationDiscretizer d(criterion, axes.first, axes.second);
                train(d, data.X, data.labels, nClasses, limits, data.weights);
                expectSameTree(d, d,
                               referenceTree(data.X, axes.first, axes.second, limits,
                                             classificationListImpurity(criterion, data, nClasses)),
                               label + " classification " + std::to_string(static_cast<int>(criterion)));
              }
            }
            for (const Criterion criterion : {Criterion::SquaredError, Criterion::AbsoluteError}) {
              // Leaves absolute error as the criterion that runs for all weights and both kinds of
              // targets.
              if (criterion == Criterion::SquaredError && (!exactSums || spreadTargets)) continue;
              PairRegressionDiscretizer d(criterion, axes.first, axes.second);
              train(d, data.X, data.targets, limits, data.weights);
              expectSameTree(
                  d, d, referenceTree(data.X, axes.first, axes.second, limits, regressionListImpurity(criterion, data)),
                  label + " regression " + std::to_string(static_cast<int>(criterion)));
            }
          }
        }
      }
    }
  }
}

TEST(PairDiscretizer, GrownTreesKeepTheirInvariantsOnRandomData) {
  const std::vector<std::uint32_t> nClasses{3, 2};
  for (const AxisPair& axes : axisPairs()) {
    for (const WeightKind weightKind : {WeightKind::Unit, WeightKind::Arbitrary}) {
      for (std::uint64_t seed = 11; seed <= 14; ++seed) {
        const RandomData data = randomData(seed, 60, weightKind);
        for (const Limits& limits : {Limits{1, 1e-7, 0, 0}, Limits{3, 0.0, 0, 0}, Limits{2, 1e-7, 3, 0},
                                     Limits{1, 1e-7, 0, 6}, Limits{1, 1e-7, 2, 50}}) {
          // The pre-order check fits only growth without a leaf budget; best-first growth appends
          // children in order of gain.
          const bool depthFirst = limits.maxLeafNodes == 0;
          const std::string label = std::string(axes.name) + " seed " + std::to_string(seed) + " minLeafSize " +
                                    std::to_string(limits.minLeafSize) + " maxDepth " +
                                    std::to_string(limits.maxDepth) + " maxLeafNodes " +
                                    std::to_string(limits.maxLeafNodes);
          PairClassificationDiscretizer c(Criterion::Entropy, axes.first, axes.second);
          train(c, data.X, data.labels, nClasses, limits, data.weights);
          expectConsistentTree(c, c, data.X, data.weights, depthFirst,
                               classStatsOf(data.labels, nClasses, data.weights), label + " entropy");
          for (const Criterion criterion : {Criterion::SquaredError, Criterion::AbsoluteError}) {
            PairRegressionDiscretizer r(criterion, axes.first, axes.second);
            train(r, data.X, data.targets, limits, data.weights);
            expectConsistentTree(r, r, data.X, data.weights, depthFirst, regressionStatsOf(data.targets, data.weights),
                                 label + " regression " + std::to_string(static_cast<int>(criterion)));
            if (limits.maxDepth != 0) {
              // Depth limit: no root-to-leaf path has more than maxDepth splits.
              std::vector<std::uint32_t> depth(r.treeNodes().size(), 0);
              // One forward pass is enough because parents come before their children. If missing
              // repeats left or right, the same depth is simply written twice.
              for (std::size_t i = 0; i < r.treeNodes().size(); ++i) {
                const PairTreeNode& node = r.treeNodes()[i];
                if (node.isLeaf) continue;
                // A node that splits must itself lie above the limit: for maxDepth 2 splits occur
                // at depths 0 and 1 only.
                EXPECT_LT(depth[i], limits.maxDepth) << label;
                depth[node.left] = depth[node.right] = depth[node.missing] = depth[i] + 1;
              }
            }
          }
        }
      }
    }
  }
}

// With an ample leaf budget best-first growth splits every leaf that depth-first growth splits,
// so both end with the same bins, in a different node order.
TEST(PairDiscretizer, BestFirstWithAmpleBudgetFindsTheDepthFirstBins) {
  for (std::uint64_t seed = 21; seed <= 24; ++seed) {
    const RandomData data = randomData(seed, 50, WeightKind::Dyadic);
    PairRegressionDiscretizer depthFirst(Criterion::SquaredError, continuous(0), categorical({1, 2, 3}));
    PairRegressionDiscretizer bestFirst(Criterion::SquaredError, continuous(0), categorical({1, 2, 3}));
    train(depthFirst, data.X, data.targets, Limits{2, 1e-7, 0, 0}, data.weights);
    // The budget of 100000 can never bind with 50 samples, so growth ends only through the leaf
    // size and gain limits shared with the other tree.
    train(bestFirst, data.X, data.targets, Limits{2, 1e-7, 0, 100000}, data.weights);
    using Bins = std::set<std::vector<std::uint32_t>>;
    const auto& a = depthFirst.leafSamples();
    const auto& b = bestFirst.leafSamples();
    // Sets drop the order of the bins, which differs between the two growth orders, but the order
    // of samples inside each bin still has to agree.
    EXPECT_EQ(Bins(a.begin(), a.end()), Bins(b.begin(), b.end())) << "seed " << seed;
    // Guards against an empty success in which both trees hardly split at all.
    EXPECT_GT(a.size(), 3u) << "seed " << seed;
  }
}

// ---------------------------------------------------------------------------------------------
// Missing values.

TEST(PairDiscretizer, WithoutMissingTrainingValuesTheMissingBranchIsTheLargerChild) {
  struct Case {
    std::vector<std::uint32_t> labels;
    double threshold;
    bool missingIsLeft;
  };
  // The sides hold 2 and 4, 4 and 2, and 3 and 3 samples. The last case is the tie, which must
  // send missing values left.
  const Case cases[] = {{{0, 0, 1, 1, 1, 1}, 2.5, false}, {{0, 0, 0, 0, 1, 1}, 4.5, true}, {{0, 0, 0, 1, 1, 1}, 3.5, true}};
  // The second axis is constant and offers no threshold, so the split has to come from axis 0.
  const FloatMatrix X = fromRows({{1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0, 0}});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.labels));
    PairClassificationDiscretizer d(Criterion::Gini, continuous(0), continuous(1));
    train(d, X, LabelMatrix(arma::Row<std::uint32_t>(c.labels)), {2});
    const auto& nodes = d.treeNodes();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].threshold, c.threshold);
    EXPECT_EQ(nodes[0].missing, c.missingIsLeft ? nodes[0].left : nodes[0].right);
    const std::uint32_t expectedBin = c.missingIsLeft ? 0 : 1;
    EXPECT_EQ(binOf(d, {kNaN, 0.0f}), expectedBin);
    EXPECT_EQ(binOf(d, {-kInf, 0.0f}), expectedBin);
    EXPECT_EQ(binOf(d, {static_cast<float>(c.threshold), 0.0f}), 0u);  // the threshold itself goes left
  }
}

TEST(PairDiscretizer, MissingTrainingValuesGetAThirdChildThatRoutesNaN) {
  // Samples 6 and 7 are missing on axis 0, one as NaN and one as infinity, and should end up
  // together.
  const FloatMatrix X = fromRows({{1, 2, 3, 4, 5, 6, kNaN, kInf}, {0, 0, 0, 0, 0, 0, 0, 0}});
  const LabelMatrix y = LabelMatrix(arma::Row<std::uint32_t>{0, 0, 0, 1, 1, 1, 1, 0});
  PairClassificationDiscretizer d(Criterion::Entropy, continuous(0), continuous(1));
  train(d, X, y, {2});
  const auto& nodes = d.treeNodes();
  ASSERT_FALSE(nodes[0].isLeaf);
  EXPECT_EQ(nodes[0].threshold, 3.5);
  // Index 3 comes directly after left at 1 and right at 2, so this is a separate child and not one
  // of the two sides.
  EXPECT_EQ(nodes[0].missing, 3u);
  EXPECT_EQ(d.leafSamples()[2], (std::vector<std::uint32_t>{6, 7}));
  // Axis 1 is constant and the missing child has no value on axis 0, so it stays one bin.
  ASSERT_TRUE(nodes[3].isLeaf);
  EXPECT_EQ(nodes[3].bin, 2u);
  EXPECT_EQ(binOf(d, {kNaN, 7.0f}), nodes[3].bin);
  EXPECT_EQ(binOf(d, {kInf, 7.0f}), nodes[3].bin);
}

// Walks the tree by hand, taking `missing` at every node that splits the categorical axis 0.
TEST(PairDiscretizer, CategoricalAxisWithoutActiveCategoryRoutesThroughMissing) {
  Rng rng(5);
  const std::uint32_t n = 80;
  FloatMatrix X(4, n, arma::fill::zeros);
  LabelMatrix y(1, n);
  for (std::uint32_t s = 0; s < n; ++s) {
    const auto category = uniformBelow(rng, 4);
    if (category < 3) X(category, s) = 1.0f;
    X(3, s) = static_cast<float>(uniformBelow(rng, 10));
    // Samples without a category get a class of their own. For the others the label flips when row
    // 3 exceeds 4, so neither axis explains it alone.
    y(0, s) = category == 3 ? 2 : static_cast<std::uint32_t>((category + (X(3, s) > 4.0f ? 1 : 0)) % 2);
  }
  PairClassificationDiscretizer d(Criterion::Gini, categorical({0, 1, 2}), continuous(3));
  train(d, X, y, {3});
  const auto& nodes = d.treeNodes();
  ASSERT_FALSE(nodes[0].isLeaf);
  EXPECT_EQ(nodes[0].axis, 0u);
  EXPECT_EQ(nodes[0].missing, nodes[0].right + 1) << "training saw samples without a category";
  for (const float v : {0.0f, 3.0f, 4.5f, 9.0f}) {
    // Neither probe has an active category: the first is all zeros, the second has NaN, 0.49 and a
    // negative value. Both must take the same path through missing.
    for (const std::vector<float>& probe :
         {std::vector<float>{0, 0, 0, v}, std::vector<float>{kNaN, 0.49f, -1, v}}) {
      std::uint32_t index = 0;
      int categoricalSplits = 0;
      while (!nodes[index].isLeaf) {
        const PairTreeNode& node = nodes[index];
        if (node.axis == 0) {
          ++categoricalSplits;
          index = node.missing;
        } else {
          // On the continuous axis the value itself decides, and equality goes left. The last
          // entry of the probe belongs to this axis.
          index = probe[3] <= node.threshold ? node.left : node.right;
        }
      }
      // Makes sure the walk really passed a categorical split, as otherwise the comparison would
      // say nothing about missing.
      EXPECT_GE(categoricalSplits, 1);
      EXPECT_EQ(binOf(d, probe), nodes[index].bin) << "value " << v;
    }
  }
  EXPECT_EQ(binOf(d, {0.5f, 0, 0, 1}), binOf(d, {1, 0, 0, 1})) << "0.5 is an active category";
}

// ---------------------------------------------------------------------------------------------
// Thresholds and the float gap.

TEST(PairDiscretizer, AdjacentFloatsAreNeverSeparatedButThreeStepsApartAre) {
  struct Case {
    int steps;
    std::uint32_t leaves;
  };
  // One step above 1 is too close to cut, so a single leaf remains. Two steps are already enough.
  const Case cases[] = {{1, 1}, {2, 2}, {3, 2}};
  for (const Case& c : cases) {
    float upper = 1.0f;
    for (int i = 0; i < c.steps; ++i) upper = std::nextafter(upper, 2.0f);
    const FloatMatrix X = fromRows({{1.0f, 1.0f, 1.0f, upper, upper, upper}, {0, 0, 0, 0, 0, 0}});
    PairClassificationDiscretizer classifier(Criterion::Gini, continuous(0), continuous(1));
    train(classifier, X, LabelMatrix(arma::Row<std::uint32_t>{0, 0, 0, 1, 1, 1}), {2});
    PairRegressionDiscretizer regressor(Criterion::AbsoluteError, continuous(0), continuous(1));
    train(regressor, X, FloatMatrix(arma::Row<float>{0, 0, 0, 5, 5, 5}));
    for (const PairDiscretizerCore* core : {static_cast<const PairDiscretizerCore*>(&classifier),
                                            static_cast<const PairDiscretizerCore*>(&regressor)}) {
      SCOPED_TRACE("steps " + std::to_string(c.steps));
      EXPECT_EQ(leafCount(core->treeNodes()), c.leaves);
      if (c.leaves == 2) {
        // The midpoint is computed in double. At three steps it falls halfway between two floats
        // and a float could not hold it.
        EXPECT_EQ(core->treeNodes()[0].threshold, 0.5 * static_cast<double>(upper) + 0.5);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Growth.

TEST(PairDiscretizer, LeafBudgetOfOneKeepsTheRootAndTwoAllowsOneSplit) {
  // Sample 6 is missing on the first axis here, while XNoMissing has a 7 in its place; the other
  // entries are equal.
  const FloatMatrix X = fromRows({{1, 2, 3, 4, 5, 6, kNaN, 8}, {0, 1, 0, 1, 0, 1, 0, 1}});
  const FloatMatrix XNoMissing = fromRows({{1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 0, 1, 0, 1, 0, 1}});
  const FloatMatrix y(arma::Row<float>{0, 1, 2, 3, 10, 11, 12, 13});
  struct Case {
    const char* name;
    const FloatMatrix* X;
    std::uint32_t maxLeafNodes;
    std::uint32_t nodes;
  };
  // A split adds two nodes, or three with a missing child, so a budget of 2 gives 3 or 4 nodes and
  // a budget of 3 gives 5 through two splits.
  const Case cases[] = {{"budget 1", &X, 1, 1}, {"budget 2 with a missing child", &X, 2, 4},
                        {"budget 2", &XNoMissing, 2, 3}, {"budget 3", &XNoMissing, 3, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairRegressionDiscretizer d(Criterion::SquaredError, continuous(0), continuous(1));
    train(d, *c.X, y, Limits{1, 1e-7, 0, c.maxLeafNodes});
    EXPECT_EQ(d.treeNodes().size(), c.nodes);
    EXPECT_EQ(d.numLeaves(), leafCount(d.treeNodes()));
    if (c.maxLeafNodes == 1) {
      ASSERT_EQ(d.numLeaves(), 1u);
      EXPECT_EQ(d.leafSampleCounts()[0], 8u);
      // A tree that is only a root has no value to compare, so even a sample missing on both axes
      // gets bin 0.
      EXPECT_EQ(binOf(d, {kNaN, kNaN}), 0u);
    }
  }
}

// After the root split the second split goes to the leaf with the larger gain, the first leaf
// on ties. A gain is weighted by the leaf's share of the root weight: in the last case the
// small leaf has the larger impurity decrease (25 against 9) but the smaller gain.
TEST(PairDiscretizer, BestFirstSplitsTheLeafWithTheLargestGain) {
  struct Case {
    std::vector<float> targets;
    double rootThreshold;
    std::uint32_t splitNode;
  };
  // In the first case the halves have variances 25 and 0.25, so node 1 splits next, and the second
  // case mirrors it. The third has 25 on both sides, a tie that goes to node 1. In the last case
  // the gains are 25 * 2 / 8 = 6.25 and 9 * 6 / 8 = 6.75, so node 2 wins.
  const Case cases[] = {{{0, 0, 10, 10, 100, 100, 101, 101}, 4.5, 1},
                        {{100, 100, 101, 101, 0, 0, 10, 10}, 4.5, 2},
                        {{0, 0, 10, 10, 100, 100, 110, 110}, 4.5, 1},
                        {{0, 10, 100, 100, 100, 106, 106, 106}, 2.5, 2}};
  const FloatMatrix X = fromRows({{1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 0, 0, 0, 0, 0}});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.targets));
    PairRegressionDiscretizer d(Criterion::SquaredError, continuous(0), continuous(1));
    // A budget of three leaves permits exactly one split after the root, which shows which leaf
    // was preferred.
    train(d, X, FloatMatrix(arma::Row<float>(c.targets)), Limits{1, 1e-7, 0, 3});
    const auto& nodes = d.treeNodes();
    ASSERT_EQ(nodes.size(), 5u);
    EXPECT_EQ(nodes[0].threshold, c.rootThreshold);
    EXPECT_FALSE(nodes[c.splitNode].isLeaf);
    // The root's children are nodes 1 and 2, so 3 - splitNode is the sibling that must have stayed
    // a leaf.
    EXPECT_TRUE(nodes[3 - c.splitNode].isLeaf);
    EXPECT_EQ(nodes[c.splitNode].left, 3u);
  }
}

// Gini of a two-class node is twice the variance of its 0/1 target, so both criteria rank every
// candidate alike and grow the same tree.
TEST(PairDiscretizer, GiniAndSquaredErrorGrowTheSameTreeOnATwoClassTarget) {
  for (std::uint64_t seed = 31; seed <= 34; ++seed) {
    Rng rng(seed);
    const std::uint32_t n = 60;
    FloatMatrix X(4, n, arma::fill::zeros);
    LabelMatrix labels(1, n);
    FloatMatrix targets(1, n);
    for (std::uint32_t s = 0; s < n; ++s) {
      X(0, s) = static_cast<float>(uniformBelow(rng, 1000)) / 100.0f;
      // Exactly one category is active per sample and row 0 is finite, so no third child appears
      // in either tree.
      X(1 + uniformBelow(rng, 3), s) = 1.0f;
      // The positive class depends on both axes, so a single split cannot separate it in general.
      const bool positive = X(0, s) > 4.0f && X(2, s) == 0.0f;
      labels(0, s) = positive ? 1 : 0;
      targets(0, s) = positive ? 1.0f : 0.0f;
    }
    PairClassificationDiscretizer c(Criterion::Gini, continuous(0), categorical({1, 2, 3}));
    PairRegressionDiscretizer r(Criterion::SquaredError, continuous(0), categorical({1, 2, 3}));
    // Both use the same gain floor of 1e-7 although Gini gains are twice as large. The floor has
    // to stay tiny beside real gains, or it could stop one tree earlier than the other.
    train(c, X, labels, {2});
    train(r, X, targets);
    ASSERT_EQ(c.treeNodes().size(), r.treeNodes().size()) << "seed " << seed;
    // A lone split without missing samples gives 3 nodes, so more than 3 means that at least two
    // splits were compared.
    EXPECT_GT(c.treeNodes().size(), 3u);
    for (std::size_t i = 0; i < c.treeNodes().size(); ++i) {
      const PairTreeNode& a = c.treeNodes()[i];
      const PairTreeNode& b = r.treeNodes()[i];
      EXPECT_TRUE(a.isLeaf == b.isLeaf && a.axis == b.axis && a.column == b.column && a.kind == b.kind &&
                  a.threshold == b.threshold && a.left == b.left && a.right == b.right && a.missing == b.missing &&
                  a.bin == b.bin)
          << "seed " << seed << " node " << i;
    }
    EXPECT_EQ(c.leafSamples(), r.leafSamples()) << "seed " << seed;
  }
}

// A category split that leaves every sample in one child would be found again in that child.
TEST(PairDiscretizer, ZeroMinimumLeafSizeNeverRepeatsASplitForever) {
  const FloatMatrix allActive = fromRows({{1, 1, 1, 1}, {0, 0, 0, 0}, {5, 5, 5, 5}});
  // Two samples have the first category and two have none. Splitting on it leaves the left side
  // empty but still divides the samples between right and missing.
  const FloatMatrix someMissing = fromRows({{1, 1, 0, 0}, {0, 0, 0, 0}, {5, 5, 5, 5}});
  const LabelMatrix y(arma::Row<std::uint32_t>{0, 1, 0, 0});
  for (const FloatMatrix* X : {&allActive, &someMissing}) {
    PairClassificationDiscretizer d(Criterion::Gini, categorical({0, 1}), continuous(2));
    // A minimum of 0 admits empty sides and a gain floor of 0.0 admits splits that gain nothing,
    // so neither limit would end a repeated split.
    train(d, *X, y, {2}, Limits{0, 0.0, 0, 0});
    std::uint32_t total = 0;
    for (const std::uint32_t count : d.leafSampleCounts()) total += count;
    EXPECT_EQ(total, 4u);
    // Four nodes allow for one split with a missing child and nothing below it.
    EXPECT_LE(d.treeNodes().size(), 4u);
  }
}

// ---------------------------------------------------------------------------------------------
// Messages and states.

TEST(PairDiscretizer, ConstructorsRejectUnusableFeaturesAndCriteria) {
  FeatureInfo emptyContinuous;
  FeatureInfo emptyCategorical;
  emptyCategorical.kind = 1;
  FeatureInfo wideContinuous;
  wideContinuous.columns = IndexColumn{0, 1};
  struct Case {
    const char* name;
    bool regression;
    Criterion criterion;
    FeatureInfo first, second;
    const char* message;
  };
  // Some rows break two rules at once to fix the order of the checks: emptiness comes before the
  // width of a continuous feature, and both come before the criterion.
  const Case cases[] = {
      {"empty first", false, Criterion::Gini, emptyContinuous, continuous(1), "pair CART logical features cannot be empty"},
      {"empty second", true, Criterion::SquaredError, continuous(0), emptyCategorical,
       "pair CART logical features cannot be empty"},
      {"emptiness is checked first", true, Criterion::Gini, wideContinuous, emptyCategorical,
       "pair CART logical features cannot be empty"},
      {"wide continuous", false, Criterion::Gini, continuous(0), wideContinuous,
       "pair CART continuous logical features require one column"},
      {"columns before criterion", true, Criterion::Gini, wideContinuous, continuous(1),
       "pair CART continuous logical features require one column"},
      {"regression with Gini", true, Criterion::Gini, continuous(0), continuous(1),
       "pair CART requires a regression criterion"},
      {"regression with Entropy", true, Criterion::Entropy, continuous(0), categorical({1, 2}),
       "pair CART requires a regression criterion"},
  };
  for (const Case& c : cases) {
    expectError<std::invalid_argument>(
        [&] {
          // Construction alone must throw; the object is otherwise unused.
          if (c.regression) {
            PairRegressionDiscretizer d(c.criterion, c.first, c.second);
          } else {
            PairClassificationDiscretizer d(c.criterion, c.first, c.second);
          }
        },
        c.message, c.name);
  }
  // The classification constructor accepts a regression criterion. The refusal comes at training,
  // which the next test covers.
  PairClassificationDiscretizer accepted(Criterion::SquaredError, continuous(0), categorical({1, 2}));
  EXPECT_EQ(accepted.joinedColumns().n_elem, 3u);
  // Offsets mark where each axis starts in the joined columns: axis 0 has column 0, axis 1 starts
  // at 1, and offset 2 is the end, 3.
  EXPECT_EQ(accepted.axisOffset(1), 1u);
  EXPECT_EQ(accepted.axisOffset(2), 3u);
}

TEST(PairDiscretizer, TrainingRejectsBadArgumentsAndLeavesTheDiscretizerUntrained) {
  const FloatMatrix X = fromRows({{1, 2, 3, 4}, {0, 1, 0, 1}, {1, 0, 1, 0}});
  const LabelMatrix y(arma::Row<std::uint32_t>{0, 1, 0, 1});
  const FloatMatrix targets(arma::Row<float>{0, 1, 0, 1});
  const IndexColumn joined{0, 1, 2};
  const IndexColumn shortFeatures{0, 1};
  const std::vector<std::uint32_t> classes{2};
  struct Case {
    const char* name;
    std::function<void(PairClassificationDiscretizer&)> classify;
    std::function<void(PairRegressionDiscretizer&)> regress;
    const char* message;
  };
  // Each row has one call per discretizer type that breaks the same rule, and both must give the
  // same message. Keeping only two rows of X leaves joined column 2 without data.
  const Case cases[] = {
      {"features length", [&](auto& d) { d.train(X, shortFeatures, y, classes, 1, 0.0, 0, 0, WeightRow()); },
       [&](auto& d) { d.train(X, shortFeatures, targets, 1, 0.0, 0, 0, WeightRow()); },
       "invalid pair CART training shapes"},
      {"y columns", [&](auto& d) { d.train(X, joined, LabelMatrix(1, 3, arma::fill::zeros), classes, 1, 0, 0, 0, {}); },
       [&](auto& d) { d.train(X, joined, FloatMatrix(1, 5, arma::fill::zeros), 1, 0.0, 0, 0, WeightRow()); },
       "invalid pair CART training shapes"},
      {"weights length", [&](auto& d) { d.train(X, joined, y, classes, 1, 0.0, 0, 0, WeightRow(5, arma::fill::ones)); },
       [&](auto& d) { d.train(X, joined, targets, 1, 0.0, 0, 0, WeightRow(3, arma::fill::ones)); },
       "pair CART sample weight length mismatch"},
      {"column outside X", [&](auto& d) { d.train(X.rows(0, 1), joined, y, classes, 1, 0.0, 0, 0, WeightRow()); },
       [&](auto& d) { d.train(X.rows(0, 1), joined, targets, 1, 0.0, 0, 0, WeightRow()); },
       "pair CART feature out of range"},
  };
  for (const Case& c : cases) {
    PairClassificationDiscretizer classifier(Criterion::Gini, continuous(0), categorical({1, 2}));
    PairRegressionDiscretizer regressor(Criterion::AbsoluteError, continuous(0), categorical({1, 2}));
    // Trained first: a failing train must not leave the previous tree usable.
    train(classifier, X, y, classes);
    train(regressor, X, targets);
    expectError<std::invalid_argument>([&] { c.classify(classifier); }, c.message,
                                                  std::string(c.name) + " classification");
    expectError<std::invalid_argument>([&] { c.regress(regressor); }, c.message,
                                                  std::string(c.name) + " regression");
    // Goes through the common base, so the untrained state is checked alike for both types.
    for (const InnerDiscretizer* d : {static_cast<const InnerDiscretizer*>(&classifier),
                                      static_cast<const InnerDiscretizer*>(&regressor)}) {
      EXPECT_FALSE(d->isTrained()) << c.name;
      EXPECT_EQ(d->numLeaves(), 0u) << c.name;
    }
    EXPECT_TRUE(classifier.treeNodes().empty()) << c.name;
  }

  struct ClassCase {
    const char* name;
    Criterion criterion;
    std::vector<std::uint32_t> classes;
    const char* message;
  };
  // The data have a single output with labels 0 and 1. Two class counts therefore do not fit it,
  // and a count of 1 leaves label 1 out of range.
  const ClassCase classCases[] = {
      {"class counts per output", Criterion::Gini, {2, 2}, "invalid pair CART training shapes"},
      {"regression criterion", Criterion::SquaredError, {2}, "pair CART requires a classification criterion"},
      {"label above its class count", Criterion::Entropy, {1}, "pair CART label out of range"},
  };
  for (const ClassCase& c : classCases) {
    PairClassificationDiscretizer d(c.criterion, continuous(0), categorical({1, 2}));
    expectError<std::invalid_argument>([&] { train(d, X, y, c.classes); }, c.message, c.name);
    EXPECT_FALSE(d.isTrained()) << c.name;
  }
}

TEST(PairDiscretizer, RoutingRequiresTrainingAndMatchingValues) {
  const std::string untrained = "Cannot use discretizer outputs without first training it";
  PairRegressionDiscretizer d(Criterion::SquaredError, continuous(0), categorical({1, 2}));
  EXPECT_FALSE(d.isTrained());
  EXPECT_EQ(d.numLeaves(), 0u);
  const FloatMatrix X = fromRows({{1, 2, 3, 4}, {0, 1, 0, 1}, {1, 0, 1, 0}});
  arma::Row<std::uint32_t> out;
  // The same message is expected from routing one sample, routing a matrix and reading the bins,
  // so none of them may work on an untrained object.
  expectError<std::runtime_error>([&] { binOf(d, {1, 0, 1}); }, untrained, "binForValues");
  expectError<std::runtime_error>([&] { d.binSamples(X, out); }, untrained, "binSamples");
  expectError<std::runtime_error>([&] { (void)d.leafSamples(); }, untrained, "leafSamples");

  // The targets follow the two category rows exactly, while the values of row 0 alternate between
  // the targets.
  train(d, X, FloatMatrix(arma::Row<float>{0, 5, 0, 5}));
  ASSERT_TRUE(d.isTrained());
  // Three values are needed, one for the continuous column and one for each category; two are
  // refused before any routing.
  expectError<std::invalid_argument>([&] { binOf(d, {1, 0}); },
                                                "pair router values do not match routing features", "short values");
  // A matrix with too few rows raises a different exception type from a short value list, so the
  // two cases are checked separately.
  EXPECT_THROW(d.binSamples(X.rows(0, 1), out), std::out_of_range);
  d.binSamples(X, out);
  EXPECT_EQ(out.n_elem, 4u);
  // Samples 0 and 1 have targets 0 and 5 and must part, while samples 0 and 2 share both target
  // and category and must meet again.
  EXPECT_NE(out[0], out[1]);
  EXPECT_EQ(out[0], out[2]);
}

}  // namespace
}  // namespace qvx
