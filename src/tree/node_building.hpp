// The two shapes a node of the routing tree takes during growth: a leaf (no split data) and the
// parent of fresh child leaves.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/shape_function_node.hpp"

namespace qvx {

// Leaf form of a node: no split, no discretizer, no per-bin data.
inline void resetToLeaf(ShapeFunctionNode& node) {
  node.isLeaf = true;
  node.gain = 0.0;
  node.splitPriority = 0.0;
  node.feature = 0;
  node.features.clear();
  node.sampleBins.clear();
  node.splitLeafStats.clear();
  node.splitClassCounts.clear();
  node.splitBinWeights.clear();
  node.splitBinSampleCounts.clear();
  node.innerDiscretizer.reset();
}

// One leaf per partition list, in partition order.
inline std::vector<ShapeFunctionNode> buildChildNodes(const ShapeFunctionNode& parent,
                                                      const std::vector<std::vector<std::uint32_t>>& lists,
                                                      std::uint32_t numPartitions) {
  std::vector<ShapeFunctionNode> children(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    ShapeFunctionNode& child = children[i];
    child.depth = parent.depth + 1;
    child.numPartitions = numPartitions;
    child.sampleIndices = IndexColumn(lists[i]);
  }
  return children;
}

}  // namespace qvx
