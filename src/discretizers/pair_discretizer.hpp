// Pair CART discretizers: a small tree that may split on either of two logical features,
// with a third branch for samples missing on the split axis. Its leaves are the bins.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/types.hpp"
#include "discretizers/inner_discretizer.hpp"

namespace qvx {

struct PairTreeNode {
  bool isLeaf = true;
  std::uint32_t column = 0;  // physical column read by the split
  std::uint32_t axis = 0;    // 0 or 1
  std::uint32_t kind = 0;    // 0 threshold split, 1 category split
  double threshold = 0.0;    // 0.5 for a category split
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint32_t missing = 0;  // a third child, or equal to left or right
  std::uint32_t bin = 0;      // bin of a leaf
};

// Layout and routing shared by the two pair discretizers.
class PairDiscretizerCore {
 public:
  PairDiscretizerCore(Criterion criterion, FeatureInfo firstFeature, FeatureInfo secondFeature);

  const std::vector<PairTreeNode>& treeNodes() const { return treeNodes_; }
  const FeatureInfo& firstFeature() const { return firstFeature_; }
  const FeatureInfo& secondFeature() const { return secondFeature_; }
  const IndexColumn& joinedColumns() const { return joinedColumns_; }

 protected:
  Criterion criterion_;
  FeatureInfo firstFeature_;
  FeatureInfo secondFeature_;
  IndexColumn joinedColumns_;
  std::uint32_t axisOffsets_[3] = {0, 0, 0};
  std::vector<PairTreeNode> treeNodes_;
};

class PairClassificationDiscretizer final : public ClassificationDiscretizer, public PairDiscretizerCore {
 public:
  PairClassificationDiscretizer(Criterion criterion, FeatureInfo firstFeature, FeatureInfo secondFeature);
  void train(const FloatMatrix& X, const IndexColumn& features, const LabelMatrix& y,
             const std::vector<std::uint32_t>& nClassesPerOutput, std::uint32_t minLeafSize, double minGainSplit,
             std::uint32_t maxDepth, std::uint32_t maxLeafNodes, const WeightRow& sampleWeights) override;
  void binSamples(const FloatMatrix& X, arma::Row<std::uint32_t>& out) const override;
  std::uint32_t binForValues(std::span<const float> featureValues) const override;
};

class PairRegressionDiscretizer final : public RegressionDiscretizer, public PairDiscretizerCore {
 public:
  PairRegressionDiscretizer(Criterion criterion, FeatureInfo firstFeature, FeatureInfo secondFeature);
  void train(const FloatMatrix& X, const IndexColumn& features, const FloatMatrix& y, std::uint32_t minLeafSize,
             double minGainSplit, std::uint32_t maxDepth, std::uint32_t maxLeafNodes,
             const WeightRow& sampleWeights) override;
  void binSamples(const FloatMatrix& X, arma::Row<std::uint32_t>& out) const override;
  std::uint32_t binForValues(std::span<const float> featureValues) const override;
};

}  // namespace qvx
