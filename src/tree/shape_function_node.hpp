// A node of the outer routing tree: its place in the tree, the inner discretizer that turns
// routing values into a bin, and the bin-to-partition map that picks the child.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/types.hpp"
#include "discretizers/inner_discretizer.hpp"
#include "growth/frontiers.hpp"
#include "tree/flat_bin_stats.hpp"

namespace qvx {

struct ShapeFunctionNode {
  std::uint32_t depth = 0;
  double impurity = 0.0;
  double gain = 0.0;  // impurity decrease of the chosen split; 0 for a leaf
  // Growth only: the node's key in a leaf-budget frontier, set with `gain` by the split test
  // (the gain itself, or the gain times the node's share of the total weight).
  double splitPriority = 0.0;
  std::uint32_t id = 0;  // position in the estimator's nodes
  bool isLeaf = true;
  std::uint32_t numPartitions = 0;  // number of children once split
  std::uint32_t feature = 0;        // routing logical feature (the first one for a pair)
  std::vector<std::uint32_t> features;  // routing logical features: one, or two for a pair
  IndexColumn routingFeatures;          // physical columns read when routing, in discretizer order
  std::vector<std::uint32_t> binToPartition;
  std::shared_ptr<InnerDiscretizer> innerDiscretizer;
  IndexColumn sampleIndices;             // training samples at the node; emptied after fit
  std::vector<std::uint32_t> sampleBins;  // bin of each entry of sampleIndices; emptied after fit
  FlatBinStats splitLeafStats;    // regression (squared error): per bin, per output {sum w*y, sum w*y^2}
  FlatBinStats splitClassCounts;  // classification: per bin, per output, weighted class counts
  std::vector<double> splitBinWeights;
  std::vector<std::uint32_t> splitBinSampleCounts;
};

// Under a leaf budget the outer tree expands the node of the highest split priority first.
template <>
struct frontiers::HeapKey<ShapeFunctionNode> {
  static double of(const ShapeFunctionNode& node) { return node.splitPriority; }
};

}  // namespace qvx
