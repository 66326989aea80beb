// The criterion-specific part of the regression learner, chosen once per fit: node summaries
// (statistics, prediction, impurity) from samples or from a split's per-bin statistics, and the
// joint impurity of a pair's cells. Squared error and absolute error each implement it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/types.hpp"
#include "tree/shape_function_node.hpp"

namespace qvx {

// What the tree keeps of a node: its statistics narrowed to float (empty when the criterion keeps
// none), its per-output prediction and its impurity.
struct RegressionNodeSummary {
  std::vector<float> stats;
  std::vector<double> prediction;
  double impurity = 0.0;
};

class RegressionCriterionPolicy {
 public:
  virtual ~RegressionCriterionPolicy() = default;

  // The summary of the samples (columns of y), accumulated in their order.
  virtual RegressionNodeSummary summarizeSamples(const FloatMatrix& y, const WeightRow& weights,
                                                 const IndexColumn& samples) = 0;
  // The summary of child `partition` of a split node whose samples routed there are `samples`.
  virtual RegressionNodeSummary summarizeChild(const ShapeFunctionNode& node, std::uint32_t partition,
                                               const FloatMatrix& y, const WeightRow& weights,
                                               const IndexColumn& samples) = 0;
  // The impurity of the samples, without the rest of the summary.
  virtual double sampleImpurity(const FloatMatrix& y, const WeightRow& weights, const IndexColumn& samples) = 0;
  // Sum over cells of (cell weight / totalWeight) x the cell's impurity; cells[s] is sample s's cell.
  virtual double jointImpurity(const FloatMatrix& y, const WeightRow& weights, const std::vector<std::uint32_t>& cells,
                               std::uint32_t numCells, double totalWeight) = 0;
  // Whether the split's per-bin statistics are kept on the node (children are summed from them).
  virtual bool keepsBinStats() const = 0;
  // Whether the branch search reads the node's samples (targets and weights) rather than bins.
  virtual bool searchReadsSamples() const = 0;
};

// SquaredError or AbsoluteError; throws std::invalid_argument for any other criterion.
std::unique_ptr<RegressionCriterionPolicy> makeRegressionCriterionPolicy(Criterion criterion);

}  // namespace qvx
