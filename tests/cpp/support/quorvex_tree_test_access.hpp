// Test-only access to the estimators' internals: installs hand-built trees and reaches the
// importance bookkeeping and the stored sampler.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/quorvex_tree.hpp"

namespace qvx {

// Gives tests write access to private tree state and to the importance steps, while the helpers
// below it walk a tree through its public accessors. The setters for nodes, class counts and leaf
// predictions each end by discarding the compiled prediction, which would otherwise still describe
// the old data. A hand-built tree takes installTree plus the setter for its estimator's leaf data;
// the two write different fields, so either order works.
struct QuorvexTreeTestAccess {
  // Positions in `nodes` serve as node ids: childIndices[id][partition] is the id of a child, and
  // rootIndex is one of them. Nothing is checked here.
  static void installTree(QuorvexTree& tree, std::vector<ShapeFunctionNode> nodes,
                          std::vector<std::vector<std::uint32_t>> childIndices, std::uint32_t rootIndex = 0) {
    tree.nodes_ = std::move(nodes);
    tree.childIndices_ = std::move(childIndices);
    tree.rootIndex_ = rootIndex;
    tree.fitted_ = true;
    tree.discardCompiledPrediction();
  }

  // Flips only the flag; the nodes and leaf data stay as they are.
  static void setFitted(QuorvexTree& tree, bool fitted) { tree.fitted_ = fitted; }

  static void setClassCounts(ClassificationQuorvexTree& tree, std::vector<std::uint32_t> classesPerOutput,
                             std::vector<std::vector<std::vector<double>>> counts) {
    // The size is read before the next line moves the vector away; {2, 3} gives two outputs.
    tree.numOutputs_ = static_cast<std::uint32_t>(classesPerOutput.size());
    tree.numClassesPerOutput_ = std::move(classesPerOutput);
    tree.classCounts_ = std::move(counts);
    tree.discardCompiledPrediction();
  }

  static void setLeafPredictions(RegressionQuorvexTree& tree, std::uint32_t numOutputs,
                                 std::vector<std::vector<double>> predictions) {
    tree.numOutputs_ = numOutputs;
    tree.leafPredictions_ = std::move(predictions);
    tree.discardCompiledPrediction();
  }

  static void resetImportances(QuorvexTree& tree, std::size_t numFeatures) { tree.resetImportances(numFeatures); }
  static void creditImportance(QuorvexTree& tree, const ShapeFunctionNode& node) { tree.creditImportance(node); }
  static void finalizeImportances(QuorvexTree& tree) { tree.finalizeImportances(); }

  // Returns a reference into the tree, so the tree must outlive its use.
  static const FeatureSampler& sampler(const ClassificationQuorvexTree& tree) { return tree.featureSampler_; }
  static const FeatureSampler& sampler(const RegressionQuorvexTree& tree) { return tree.featureSampler_; }
  static const GrowthConfig& growthConfig(const ClassificationQuorvexTree& tree) { return tree.growthConfig_; }
};

}  // namespace qvx

namespace qvx::testing {

// Ids of the nodes that column `column` of X passes through, root first, walking the public
// node array with the routing helpers.
inline std::vector<std::uint32_t> routePath(const QuorvexTree& tree, const FloatMatrix& X, std::uint32_t column) {
  std::vector<std::uint32_t> path{tree.rootIndex()};
  std::vector<float> values;
  // A root that is a leaf gives a path of one id. The loop stops only at a leaf, so hand-set child
  // indices must not form a cycle.
  while (!tree.nodes().at(path.back()).isLeaf) {
    const ShapeFunctionNode& node = tree.nodes()[path.back()];
    gatherRoutingFeatureValues(node, X, column, values);
    // The partition that the node's bin map gives is the position of the child in the node's child
    // list.
    path.push_back(tree.childIndices().at(path.back()).at(lookupPartition(node, values)));
  }
  return path;
}

// Training samples that pass through every node.
inline std::vector<std::vector<std::uint32_t>> samplesPerNode(const QuorvexTree& tree, const FloatMatrix& X) {
  std::vector<std::vector<std::uint32_t>> perNode(tree.numNodes());
  for (std::uint32_t j = 0; j < X.n_cols; ++j) {
    // Columns are visited in ascending order, so each node's list is sorted, and the root's list
    // holds every column.
    for (std::uint32_t id : routePath(tree, X, j)) perNode[id].push_back(j);
  }
  return perNode;
}

}  // namespace qvx::testing
