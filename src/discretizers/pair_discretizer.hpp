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
  std::uint32_t kind = 0;    // kThresholdSplit or kCategorySplit (common/constants.hpp)
  double threshold = 0.0;    // 0.5 for a category split
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint32_t missing = 0;  // a third child, or equal to left or right
  std::uint32_t bin = 0;      // bin of a leaf
};

// A node of the tree while it grows (discretizers/pair_tree_builder.hpp).
struct PairGrowthNode;

// Layout and routing shared by the two pair discretizers.
class PairDiscretizerCore {
 public:
  PairDiscretizerCore(Criterion criterion, FeatureInfo firstFeature, FeatureInfo secondFeature);

  const std::vector<PairTreeNode>& treeNodes() const { return treeNodes_; }
  const FeatureInfo& firstFeature() const { return firstFeature_; }
  const FeatureInfo& secondFeature() const { return secondFeature_; }
  const IndexColumn& joinedColumns() const { return joinedColumns_; }
  // Axis a owns positions axisOffset(a) .. axisOffset(a + 1) - 1 of joinedColumns.
  std::uint32_t axisOffset(std::uint32_t a) const { return axisOffsets_[a]; }
  Criterion criterion() const { return criterion_; }

 protected:
  // {"kind": "pair"} and the tree as arrays with one entry per node: "is_leaf" (0 or 1), "axis",
  // "split_kind" (0 threshold, 1 category), "column", "threshold", "left", "right", "missing"
  // and "bin"; a leaf has only its bin, an internal node no bin (the others are 0).
  PlainRecord describeTree() const;
  // Checks the described tree against the two features and installs it; returns its leaf
  // count. Children come after their parent, every node but the root has exactly one parent
  // (a `missing` equal to `left` or `right` is no second parent), threshold splits read the
  // continuous axis with a finite threshold, category splits one column of the categorical
  // axis, and the leaves own the bins 0 .. leaves - 1 once each.
  std::uint32_t restoreTree(const PlainReader& description);

  // Walks the trained tree; values are laid out like joinedColumns.
  std::uint32_t routeValues(std::span<const float> values) const;
  // out[i] = bin of column i of X; the tree must be trained.
  void routeColumns(const FloatMatrix& X, arma::Row<std::uint32_t>& out) const;
  // Training checks shared by both tasks, run before the root is built.
  void checkTrainingShapes(const IndexColumn& features, const FloatMatrix& X, std::uint64_t yColumns) const;
  // The weights (ones when none are given); also checks that every joined column is a row of X.
  std::vector<float> checkedTrainingWeights(const FloatMatrix& X, const WeightRow& sampleWeights) const;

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
  PlainRecord describe() const override;
  // Turns this new discretizer into the described trained one; its two features must be
  // use.features and its columns use.routingColumns.
  void restore(const PlainReader& description, DiscretizerUse use);

 private:
  void storeTree(std::vector<PairGrowthNode>& nodes);
};

class PairRegressionDiscretizer final : public RegressionDiscretizer, public PairDiscretizerCore {
 public:
  PairRegressionDiscretizer(Criterion criterion, FeatureInfo firstFeature, FeatureInfo secondFeature);
  void train(const FloatMatrix& X, const IndexColumn& features, const FloatMatrix& y, std::uint32_t minLeafSize,
             double minGainSplit, std::uint32_t maxDepth, std::uint32_t maxLeafNodes,
             const WeightRow& sampleWeights) override;
  void binSamples(const FloatMatrix& X, arma::Row<std::uint32_t>& out) const override;
  std::uint32_t binForValues(std::span<const float> featureValues) const override;
  PlainRecord describe() const override;
  // Turns this new discretizer into the described trained one; its two features must be
  // use.features and its columns use.routingColumns.
  void restore(const PlainReader& description, DiscretizerUse use);

 private:
  void storeTree(std::vector<PairGrowthNode>& nodes);
};

}  // namespace qvx
