// Categorical discretizers: a chain that splits off one category at a time into its own bin,
// then a bin for the remaining categories and a reserved bin for samples with no category.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/types.hpp"
#include "discretizers/categorical_splitter.hpp"
#include "discretizers/inner_discretizer.hpp"

namespace qvx {

// One link of the routing chain; node 0 is the root.
struct CategoricalRoutingNode {
  bool isLeaf = true;
  std::uint32_t leafBin = 0;      // leaf: its bin
  std::uint32_t splitColumn = 0;  // internal: the category column tested
  std::uint32_t next = 0;         // internal: node for samples not in splitColumn
  std::uint32_t hotBin = 0;       // internal: bin of samples in splitColumn
};

// A sample belongs to a category when its value in that column is at least 0.5 (float compare).
template <typename LeafStats, typename LeafValue>
class CategoricalDiscretizer : public virtual InnerDiscretizerT<LeafStats> {
 public:
  using Splitter = CategoricalSplitter<LeafStats, LeafValue>;

  CategoricalDiscretizer() = default;
  ~CategoricalDiscretizer() override = default;
  CategoricalDiscretizer(const CategoricalDiscretizer&) = delete;
  CategoricalDiscretizer& operator=(const CategoricalDiscretizer&) = delete;

  void binSamples(const FloatMatrix& X, arma::Row<std::uint32_t>& out) const override;
  // featureValues: the sample's values in the featureIndices columns, in that order.
  std::uint32_t binForValues(std::span<const float> featureValues) const override;

  // For every bin, the category columns routed to it (the missing-category bin's list is empty).
  std::vector<std::vector<std::uint32_t>> binCategories() const;

  // {"kind": "categorical"} and the chain as arrays with one entry per node: "is_leaf" (0 or 1),
  // "bin" (a leaf's bin, or the bin of samples in the tested column), "column" (the tested
  // category column; 0 for a leaf) and "next" (the node for the other samples; 0 for a leaf).
  PlainRecord describe() const override;
  // Turns this new discretizer into the described trained one over the columns
  // use.routingColumns. The chain must run forward from node 0 through every node, test only
  // those columns and give every learned bin to exactly one node. Leaf values stay empty.
  void restore(const PlainReader& description, DiscretizerUse use);

  const std::vector<std::uint32_t>& featureIndices() const { return featureIndices_; }
  const std::vector<CategoricalRoutingNode>& routingNodes() const { return routingNodes_; }
  // One prediction per bin; the missing-category bin's entry is empty.
  const std::vector<LeafValue>& leafValues() const { return this->requireTrained(leafValues_); }

  void releaseTrainingData() override {
    InnerDiscretizerT<LeafStats>::releaseTrainingData();
    std::vector<LeafValue>().swap(leafValues_);
    std::vector<std::vector<std::uint32_t>>().swap(leafRecords_);
    std::vector<std::uint32_t>().swap(missingSamples_);
  }
  std::size_t retainedTrainingEntries() const override {
    std::size_t entries = InnerDiscretizerT<LeafStats>::retainedTrainingEntries() + leafValues_.size();
    for (const auto& samples : leafRecords_) entries += 1 + samples.size();
    return entries + missingSamples_.size();
  }

 protected:
  // Untrains the discretizer and records the category columns to train on.
  void assignFeatureIndices(const IndexColumn& features);
  // The weights to train with: sampleWeights, or unit weights stored in `unitWeights` when it is empty.
  static std::span<const float> trainingWeights(const FloatMatrix& X, const WeightRow& sampleWeights,
                                                std::vector<float>& unitWeights);
  static void checkFeatureRows(const FloatMatrix& X, const IndexColumn& features);

  void buildTree(Splitter& splitter, std::uint32_t minLeafSize, double minGainSplit, std::uint32_t maxDepth,
                 std::uint32_t maxLeafNodes);
  void processLeaves(Splitter& splitter);

  std::uint32_t buildState_ = 0;  // 0 training, 1 tree grown, 2 leaves turned into bins
  std::vector<std::uint32_t> featureIndices_;
  std::vector<LeafValue> leafValues_;
  std::vector<CategoricalRoutingNode> routingNodes_;
  std::vector<std::vector<std::uint32_t>> leafRecords_;  // per learned bin: its training samples, ascending
  std::vector<std::uint32_t> missingSamples_;  // under missingOwnBin_: the reserved bin's training samples

 private:
  void makeLeaf(const CategoricalSplitCandidate& candidate);
  // Under missingOwnBin_: moves the root's samples of no active category into missingSamples_ when
  // some samples have one (a column missing everywhere keeps them, as it splits nothing).
  void holdOutMissing(Splitter& splitter, CategoricalSplitCandidate& root);
};

extern template class CategoricalDiscretizer<OutputStats, std::vector<std::uint32_t>>;
extern template class CategoricalDiscretizer<OutputStats, std::vector<float>>;

class CategoricalClassificationDiscretizer : public CategoricalDiscretizer<OutputStats, std::vector<std::uint32_t>>,
                                             public ClassificationDiscretizer {
 public:
  // Any criterion is accepted here; training rejects one other than Gini or Entropy.
  explicit CategoricalClassificationDiscretizer(Criterion criterion) : criterion_(criterion) {}

  void train(const FloatMatrix& X, const IndexColumn& features, const LabelMatrix& y,
             const std::vector<std::uint32_t>& nClassesPerOutput, std::uint32_t minLeafSize, double minGainSplit,
             std::uint32_t maxDepth, std::uint32_t maxLeafNodes, const WeightRow& sampleWeights) override;

  Criterion criterion() const { return criterion_; }

 private:
  Criterion criterion_;
};

class CategoricalRegressionDiscretizer : public CategoricalDiscretizer<OutputStats, std::vector<float>>,
                                         public RegressionDiscretizer {
 public:
  // Any criterion is accepted here; training rejects one other than SquaredError or AbsoluteError.
  explicit CategoricalRegressionDiscretizer(Criterion criterion) : criterion_(criterion) {}

  void train(const FloatMatrix& X, const IndexColumn& features, const FloatMatrix& y, std::uint32_t minLeafSize,
             double minGainSplit, std::uint32_t maxDepth, std::uint32_t maxLeafNodes,
             const WeightRow& sampleWeights) override;

  Criterion criterion() const { return criterion_; }

 private:
  Criterion criterion_;
};

}  // namespace qvx
