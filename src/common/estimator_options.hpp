// Options of the estimators beyond their constructor arguments: the growth order under a leaf
// budget, the absolute-error search, the handling of zero sample weights, missing values and
// zero-gain splits, and the smoothing of class probabilities. Default values are the behaviour
// of the constructor arguments alone.
#pragma once

#include <cstdint>
#include <vector>

namespace qvx {

// Order of the outer frontier under a leaf budget.
enum class LeafPriority {
  Gain,          // the node's own impurity decrease
  WeightedGain,  // the decrease times the node's share of the total sample weight
};

// The absolute-error branch-assignment implementation (interchangeable; results agree).
enum class MaeBackend {
  MergedLists,  // merged sorted lists per partition
  Sort,         // recompute by sorting
  Bst,          // weighted order-statistics trees
};

struct AbsoluteErrorSettings {
  bool refine = false;  // run coordinate descent on the seeded absolute-error maps
  MaeBackend backend = MaeBackend::MergedLists;
};

// Limits that scale with the node being split, so that a bin is never a sliver of a large node and
// a small node is not kept from splitting by a fixed count. All zero: the fixed limits alone.
struct NodeRelativeLimits {
  // Every bin of a node's inner trees holds at least ceil(this * node samples), on top of the
  // inner minimum leaf size; in [0, 0.5).
  double minBinFraction = 0.0;
  // Above 0: the inner minimum leaf size counts at most ceil(this * node samples) (at least 1) in a
  // node; in [0, 1].
  double smallNodeFraction = 0.0;
  // The branch search's cost per run of bins sandwiched between bins of another child, as a
  // fraction of the node's impurity (single numeric columns only); >= 0.
  double sandwichPenalty = 0.0;
};

// The inner minimum leaf size in a node of `nodeSamples` samples: the fixed minimum, capped by the
// small-node fraction, then raised to the node's minimum bin fraction.
std::uint32_t innerMinLeafSizeForNode(std::uint32_t fixedMinimum, const NodeRelativeLimits& limits,
                                      std::uint64_t nodeSamples);

// Scikit-learn's split requirements of the routing tree, beyond the outer limits; the defaults
// require nothing.
struct SplitRequirements {
  // A node of fewer samples (counted, not weighted) is not split.
  std::uint32_t minSamplesSplit = 0;
  // Every child holds at least this fraction (in [0, 0.5]) of the fit's total sample weight.
  double minWeightFractionLeaf = 0.0;
  // A split is taken only when N_t / N * (impurity - sum_c N_c / N_t * impurity_c) reaches this
  // (weights N: the node's, its children's, the fit's total): the decrease weighed by the node's
  // share, where the outer minimum gain compares the node's own decrease.
  double minImpurityDecrease = 0.0;
};

struct EstimatorOptions {
  LeafPriority leafPriority = LeafPriority::Gain;
  SplitRequirements splitRequirements;
  AbsoluteErrorSettings absoluteError;
  NodeRelativeLimits nodeRelative;
  // Samples of weight 0 are dropped before fitting, so that they move no bin boundary, count
  // towards no minimum leaf size and leave no trace in the per-node sample counts.
  bool zeroWeightAbsent = false;
  // Classification: the m of an m-estimate that shrinks every node's class probabilities towards
  // the root's weighted class distribution (tree/class_node_answers.hpp); 0 keeps the raw
  // frequencies. Finite and >= 0 (checked where it is given). It changes no split, only what the
  // nodes answer, and is read when the answers are compiled (at the end of a fit and at a restore)
  // and by predictions that route node by node.
  double leafSmoothing = 0.0;
  // Per logical feature of the next fit: +1 or -1 constrains the answer to be non-decreasing or
  // non-increasing along that (single continuous) column, 0 leaves it free; empty constrains none.
  // Only single-output squared-error regression and binary classification (on class 1) take it.
  std::vector<std::int8_t> monotonicConstraints;
  // Missing values as a candidate of their own: a column whose present values at a node form a
  // single bin is still searched when missing values reach the node, as present against missing
  // (the same gain as every other split chooses it), and a categorical column's training samples
  // of no category fill its missing-value bin, where routing sends them, instead of the chain's
  // last bin. Off, such a column is no candidate.
  bool missingValueSplit = false;
  // An impure node that no limit stops (minGainSplit 0) takes its best split even when it gains
  // nothing, after every split that gains in a leaf budget's order; every inner tree's first cut
  // is taken whatever its gain. Every child of such a split is smaller than its node, so growth
  // ends. Off, a split must gain more than the tolerance.
  bool zeroGainSplits = false;
  // Threads that train a node's candidate discretizers, the fit's own included; 1 trains them all
  // on the calling thread. The tree is the same for every count.
  std::uint32_t numThreads = 1;
  // Histogram mode: each single-column continuous feature quantised once, before the fit, into at
  // most this many bins (2..255); 0 fits on the exact values.
  std::uint32_t maxBins = 0;
  // Nodes whose X (features x samples, float) exceeds this many bytes are not copied whole: each
  // candidate copies its own rows (single-column continuous features only). 0, the default, never
  // copies a node's X whole, which costs the same time as copying small nodes and less memory. Not
  // an estimator argument; the tree is the same for every value.
  std::uint64_t nodeCopyLimitBytes = 0;
  // Histogram mode: the most bytes of bin histograms the split nodes waiting for their children
  // may hold for the sibling subtraction (a split node's largest child takes its histograms as the
  // node's less its other children's instead of summing them). Beyond it a node's children sum
  // their own; 0 never subtracts. Not an estimator argument; the tree is the same for every thread
  // count, and differs between values only by the rounding of the subtracted sums.
  std::uint64_t histogramSubtractionLimitBytes = std::uint64_t{32} << 20;
};

// The absolute-error settings QuorvexTrees takes from QVXLEARN_MAE_CD and QVXLEARN_MAE_BACKEND:
// the only place the environment is read. Both comparisons are exact and case-sensitive.
AbsoluteErrorSettings absoluteErrorSettingsFromEnvironment();

}  // namespace qvx
