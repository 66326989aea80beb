// The learner behind RegressionQuorvexTree::fit: argument checks, node statistics and leaf
// predictions (weighted means or weighted medians) and the hooks it gives the shared learner.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tree/outer_learner.hpp"
#include "tree/quorvex_tree.hpp"
#include "tree/regression_criterion.hpp"

namespace qvx {

class RegressionLearner : public OuterLearner<RegressionLearner, FloatMatrix> {
 public:
  // Checks the arguments, resets the estimator, grows the tree and leaves it fitted.
  static void fit(RegressionQuorvexTree& tree, const FloatMatrix& X, const FloatMatrix& y,
                  const WeightRow& sampleWeights, const std::vector<FeatureInfo>& features);

  std::vector<ShapeFunctionNode> makeChildren(ShapeFunctionNode& node);

  // Hooks of the shared split test.
  double nodeImpurity(const ShapeFunctionNode& node) const;
  std::unique_ptr<InnerDiscretizer> trainSingle(const Problem& problem, const FeatureInfo& feature);
  std::unique_ptr<InnerDiscretizer> trainPair(const Problem& problem, const FeatureInfo& first,
                                              const FeatureInfo& second, const IndexColumn& columns);
  void search(ShapeBranchAssignmentSearchResult& result, const InnerDiscretizer& discretizer, const Problem& problem,
              double parentImpurity, bool holdOutLastBin);
  const AdoptionCallback& adoptionCallback() const { return adoptionCallback_; }
  double pairTotalWeight(const Problem& problem) const;
  double jointImpurity(const Problem& problem, const std::vector<std::uint32_t>& cells, std::uint32_t numCells,
                       double totalWeight) const;
  void commitStats(ShapeFunctionNode& node, ShapeBestBranchingState& state) const;
  void searchMonotone(ShapeBranchAssignmentSearchResult& result, const InnerDiscretizer& discretizer,
                      double parentImpurity, const MonotoneSplitRule& rule);
  double nodeValue(std::uint32_t id) const;
  void clipNodeAnswer(std::uint32_t id, const ValueBounds& bounds);

 private:
  RegressionLearner(RegressionQuorvexTree& tree, const FloatMatrix& X, const FloatMatrix& y);

  void grow(std::uint32_t numSamples);
  // Appends a node's statistics, sample count and prediction to the tree; returns its impurity.
  double append(RegressionNodeSummary summary, std::uint32_t numSamples);

  RegressionQuorvexTree& tree_;
  // The criterion's statistics and summaries, chosen once per fit.
  std::unique_ptr<RegressionCriterionPolicy> policy_;
  AdoptionCallback adoptionCallback_;
};

}  // namespace qvx
