// Branch assignments for Gini, entropy and squared error: per-partition sums of the bins'
// statistics, updated in place as bins move, and the processors that turn sums into impurity.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "branching/branch_assignment.hpp"
#include "common/types.hpp"

namespace qvx::leaf_aggregate {

// Impurity of one partition from its per-output statistics and its weight.
class ILeafAggregateProcessor {
 public:
  virtual ~ILeafAggregateProcessor() = default;
  virtual double impurity(const std::vector<OutputStats>& stats, double weight) const = 0;
};

class EntropyProcessor final : public ILeafAggregateProcessor {
 public:
  double impurity(const std::vector<OutputStats>& stats, double weight) const override;
};

class GiniProcessor final : public ILeafAggregateProcessor {
 public:
  double impurity(const std::vector<OutputStats>& stats, double weight) const override;
};

class SquaredErrorProcessor final : public ILeafAggregateProcessor {
 public:
  double impurity(const std::vector<OutputStats>& stats, double weight) const override;
};

// LeafStats is one output's statistic of one bin (a sequence of doubles). The aggregates are
// only ever added to and subtracted from, so after many moves they carry ordinary rounding drift.
template <typename LeafStats>
class LeafAggregationBranchAssignment : public BranchAssignment {
 public:
  // assignments: every bin assigned; leafStats: per bin, at least numOutputs sequences.
  LeafAggregationBranchAssignment(std::vector<std::uint32_t>& assignments, std::uint32_t numPartitions,
                                  const std::vector<std::vector<LeafStats>>& leafStats,
                                  const std::vector<double>& leafWeights,
                                  const std::vector<std::uint32_t>& leafSampleCounts, std::uint32_t numOutputs,
                                  std::unique_ptr<ILeafAggregateProcessor> processor);

  double objective() const override { return totalWeight_ > 0.0 ? weightedImpurity_ / totalWeight_ : 0.0; }
  void addLeaf(std::uint32_t leaf, std::uint32_t partition) override;
  void removeLeaf(std::uint32_t leaf) override;

  // Per partition, per output: element-wise sums of the assigned bins' statistics.
  const std::vector<std::vector<LeafStats>>& partitionStats() const { return partitionStats_; }
  const std::vector<double>& partitionWeights() const { return partitionWeights_; }
  const std::vector<double>& partitionImpurity() const { return partitionImpurity_; }
  double weightedImpurity() const { return weightedImpurity_; }
  double totalWeight() const { return totalWeight_; }
  std::uint32_t numOutputs() const { return numOutputs_; }

 private:
  // Sequences only grow (with zeros), so a partition never loses an entry a bin once touched.
  static void addInto(LeafStats& target, const LeafStats& source) {
    if (target.size() < source.size()) target.resize(source.size(), 0.0);
    for (std::size_t i = 0; i < source.size(); ++i) target[i] += source[i];
  }
  static void subtractFrom(LeafStats& target, const LeafStats& source) {
    if (target.size() < source.size()) target.resize(source.size(), 0.0);
    for (std::size_t i = 0; i < source.size(); ++i) target[i] -= source[i];
  }

  double weightedImpurity_ = 0.0;
  double totalWeight_ = 0.0;
  const std::vector<std::vector<LeafStats>>& leafStats_;
  const std::vector<double>& leafWeights_;
  std::uint32_t numOutputs_;
  std::vector<std::vector<LeafStats>> partitionStats_;
  std::vector<double> partitionWeights_;
  std::vector<double> partitionImpurity_;
  std::unique_ptr<ILeafAggregateProcessor> processor_;
};

template <typename LeafStats>
LeafAggregationBranchAssignment<LeafStats>::LeafAggregationBranchAssignment(
    std::vector<std::uint32_t>& assignments, std::uint32_t numPartitions,
    const std::vector<std::vector<LeafStats>>& leafStats, const std::vector<double>& leafWeights,
    const std::vector<std::uint32_t>& leafSampleCounts, std::uint32_t numOutputs,
    std::unique_ptr<ILeafAggregateProcessor> processor)
    : BranchAssignment(assignments, numPartitions, leafSampleCounts),
      leafStats_(leafStats),
      leafWeights_(leafWeights),
      numOutputs_(numOutputs),
      processor_(std::move(processor)) {
  const std::size_t numBins = assignments.size();
  if (leafStats.size() != numBins || leafWeights.size() != numBins) {
    throw std::runtime_error("bin statistics must all be the same length");
  }
  if (leafSampleCounts.size() != numBins) {
    throw std::runtime_error("leafSampleCounts must have the same length as bin statistics");
  }
  for (std::size_t b = 0; b < numBins; ++b) {
    if (assignments[b] >= numPartitions) throw std::runtime_error("assignments[b] must be a valid partition index");
  }
  // addLeaf reads output positions 0 .. numOutputs - 1 of every bin unchecked; a bin with fewer
  // outputs would be read out of bounds, so it is refused here once.
  for (std::size_t b = 0; b < numBins; ++b) {
    if (leafStats[b].size() < numOutputs) {
      throw std::runtime_error("leafStats[b] must hold one statistic per output");
    }
  }
  if (!processor_) throw std::runtime_error("LeafAggregationBranchAssignment: processor required");

  partitionStats_.assign(numPartitions, std::vector<LeafStats>(numOutputs));
  partitionWeights_.assign(numPartitions, 0.0);
  partitionImpurity_.assign(numPartitions, 0.0);
  for (std::size_t b = 0; b < numBins; ++b) {
    const std::uint32_t p = assignments[b];
    partitionWeights_[p] += leafWeights[b];
    partitionSampleCounts[p] += leafSampleCounts[b];
    for (std::uint32_t o = 0; o < numOutputs; ++o) addInto(partitionStats_[p][o], leafStats[b][o]);
  }
  for (std::uint32_t p = 0; p < numPartitions; ++p) {
    totalWeight_ += partitionWeights_[p];
    partitionImpurity_[p] = processor_->impurity(partitionStats_[p], partitionWeights_[p]);
    weightedImpurity_ += partitionImpurity_[p] * partitionWeights_[p];
  }
}

template <typename LeafStats>
void LeafAggregationBranchAssignment<LeafStats>::addLeaf(std::uint32_t leaf, std::uint32_t partition) {
  assert(leaf < assignments.size() && partition < numPartitions);
  weightedImpurity_ -= partitionImpurity_[partition] * partitionWeights_[partition];
  std::vector<LeafStats>& stats = partitionStats_[partition];
  const std::vector<LeafStats>& binStats = leafStats_[leaf];
  for (std::uint32_t o = 0; o < numOutputs_; ++o) addInto(stats[o], binStats[o]);
  partitionWeights_[partition] += leafWeights_[leaf];
  totalWeight_ += leafWeights_[leaf];
  partitionSampleCounts[partition] += leafSampleCounts[leaf];
  partitionImpurity_[partition] = processor_->impurity(stats, partitionWeights_[partition]);
  weightedImpurity_ += partitionImpurity_[partition] * partitionWeights_[partition];
  assignments[leaf] = partition;
}

template <typename LeafStats>
void LeafAggregationBranchAssignment<LeafStats>::removeLeaf(std::uint32_t leaf) {
  assert(leaf < assignments.size());
  const std::uint32_t p = assignments[leaf];
  if (p >= numPartitions) throw std::runtime_error("removeLeaf: leaf is not assigned to a valid partition");
  weightedImpurity_ -= partitionImpurity_[p] * partitionWeights_[p];
  totalWeight_ -= leafWeights_[leaf];
  partitionWeights_[p] -= leafWeights_[leaf];
  partitionSampleCounts[p] -= leafSampleCounts[leaf];
  std::vector<LeafStats>& stats = partitionStats_[p];
  const std::vector<LeafStats>& binStats = leafStats_[leaf];
  for (std::uint32_t o = 0; o < numOutputs_; ++o) subtractFrom(stats[o], binStats[o]);
  partitionImpurity_[p] = processor_->impurity(stats, partitionWeights_[p]);
  weightedImpurity_ += partitionImpurity_[p] * partitionWeights_[p];
  assignments[leaf] = numPartitions;
}

extern template class LeafAggregationBranchAssignment<OutputStats>;

// The concrete kinds, distinguishable at run time; each is built with its matching processor.
class GiniBranchAssignment final : public LeafAggregationBranchAssignment<OutputStats> {
 public:
  using LeafAggregationBranchAssignment<OutputStats>::LeafAggregationBranchAssignment;
};

class EntropyBranchAssignment final : public LeafAggregationBranchAssignment<OutputStats> {
 public:
  using LeafAggregationBranchAssignment<OutputStats>::LeafAggregationBranchAssignment;
};

class SquaredErrorBranchAssignment final : public LeafAggregationBranchAssignment<OutputStats> {
 public:
  using LeafAggregationBranchAssignment<OutputStats>::LeafAggregationBranchAssignment;
};

}  // namespace qvx::leaf_aggregate
