// The growing inner tree of a pair discretizer: its nodes while they grow, the best split of a
// node, and the entry point that grows a tree for one task (discretizers/pair_tasks.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/fit_control.hpp"
#include "common/types.hpp"
#include "discretizers/pair_discretizer.hpp"

namespace qvx {

// A pair-tree node while the tree grows; only the PairTreeNode part is kept after training.
struct PairGrowthNode : PairTreeNode {
  std::vector<std::uint32_t> samples;  // column indices in the training X, in node order
  std::vector<OutputStats> stats;      // per output: class weights, or {sum w*y, sum w*y^2}
  double weight = 0.0;                 // sum of the samples' weights
  double impurity = 0.0;
  std::uint32_t depth = 0;             // 0 at the root
};

// The best split of one node. The three lists partition the node's samples.
struct PairSplitCandidate {
  bool valid = false;
  std::uint32_t axis = 0;
  std::uint32_t column = 0;
  std::uint32_t kind = 0;  // kThresholdSplit or kCategorySplit (common/constants.hpp)
  double threshold = 0.0;
  double gain = 0.0;  // impurity decrease weighted by the node's share of the root weight
  std::vector<std::uint32_t> leftSamples;     // threshold split: ascending value order
  std::vector<std::uint32_t> rightSamples;    // ditto; category split: node order
  std::vector<std::uint32_t> missingSamples;  // missing on the split axis, node order
};

namespace pair_growth {

// One axis of the pair: a continuous feature's single column or a categorical feature's one-hot
// columns, as rows of the training X.
struct AxisLayout {
  bool categorical = false;
  std::span<const std::uint32_t> columns;
};

struct GrowthLimitsView {
  std::uint32_t minLeafSize;
  double minGainSplit;
  std::uint32_t maxDepth;
  std::uint32_t maxLeafNodes;  // 0: depth-first without a budget; otherwise best-first
  double minLeafWeight = 0.0;  // least summed weight of either side of a cut (0: no bound)
  bool rootAtAnyGain = false;  // an impure root takes its best cut whatever its gain
};

// Grows the tree over every column of X; nodes come after their parent, the root first. `stop`
// (nullptr: never stopped) is told the work of every split search. Instantiated for the tasks of
// discretizers/pair_tasks.hpp.
template <typename Task>
std::vector<PairGrowthNode> growPairTree(const FloatMatrix& X, std::array<AxisLayout, 2> axes, Task& task,
                                         const GrowthLimitsView& limits, StopPoller* stop);

}  // namespace pair_growth
}  // namespace qvx
