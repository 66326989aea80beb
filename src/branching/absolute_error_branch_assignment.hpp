// Branch assignments for the absolute-error criterion: the weight-averaged mean absolute deviation
// of the partitions, kept as merged sorted lists, recomputed by sorting, or kept in weighted trees.
#pragma once

#include <cstdint>
#include <vector>

#include "branching/branch_assignment.hpp"
#include "common/radix_sort.hpp"
#include "criteria/weighted_mae_tree.hpp"

namespace qvx {

// Bookkeeping shared by the three implementations: validation, partition weights and counts, and
// the objective. The implementations only decide how a partition's values are kept and summarised.
class AbsoluteErrorBranchAssignmentBase : public BranchAssignment {
 public:
  ~AbsoluteErrorBranchAssignmentBase() override = default;

  double objective() const final;
  void addLeaf(std::uint32_t leaf, std::uint32_t partition) final;
  void removeLeaf(std::uint32_t leaf) final;

  const std::vector<std::vector<std::vector<float>>>& leafYs;  // per bin, per output, target values
  const std::vector<std::vector<float>>& leafWs;               // per bin, sample weights
  const std::vector<double>& leafWeights;                      // per bin, weight reported by the discretizer
  std::uint32_t numOutputs = 0;       // output lists of the first bin that has any
  double weightedLoss = 0.0;          // sum over partitions of partitionLoss * partitionWeights
  double totalWeight = 0.0;           // sum of partitionWeights
  std::vector<double> partitionWeights;  // sum of leafWeights over the partition's bins
  std::vector<double> partitionLoss;     // sum over outputs of the partition's mean absolute deviation

 protected:
  // Validates the inputs and aggregates the partition weights and sample counts; the derived
  // constructor then adds the values and calls computeInitialObjective().
  AbsoluteErrorBranchAssignmentBase(std::vector<std::uint32_t>& assignments, std::uint32_t numPartitions,
                                    const std::vector<std::vector<std::vector<float>>>& leafYs,
                                    const std::vector<std::vector<float>>& leafWs,
                                    const std::vector<double>& leafWeights,
                                    const std::vector<std::uint32_t>& leafSampleCounts);

  void computeInitialObjective();
  // Number of outputs bin `leaf` contributes (its output lists, at most numOutputs).
  std::uint32_t binOutputs(std::uint32_t leaf) const;

  virtual void insertBinValues(std::uint32_t leaf, std::uint32_t partition) = 0;
  virtual void eraseBinValues(std::uint32_t leaf, std::uint32_t partition) = 0;
  // Called after assignments[] already reflects the move.
  virtual double computePartitionLoss(std::uint32_t partition) = 0;
};

// Default: per partition and output, the values kept sorted by merging; O(values in partition) per move.
class AbsoluteErrorBranchAssignment final : public AbsoluteErrorBranchAssignmentBase {
 public:
  AbsoluteErrorBranchAssignment(std::vector<std::uint32_t>& assignments, std::uint32_t numPartitions,
                                const std::vector<std::vector<std::vector<float>>>& leafYs,
                                const std::vector<std::vector<float>>& leafWs, const std::vector<double>& leafWeights,
                                const std::vector<std::uint32_t>& leafSampleCounts);

  std::vector<std::vector<std::vector<float>>> sortedLeafYs;  // per bin, per output, values ascending
  std::vector<std::vector<std::vector<float>>> sortedLeafWs;  // per bin, per output, weights alongside
  std::vector<std::vector<std::vector<float>>> partitionYs;   // per partition, per output, values ascending
  std::vector<std::vector<std::vector<float>>> partitionWs;   // per partition, per output, weights alongside
  std::vector<std::vector<std::vector<std::uint32_t>>> partitionLeafIds;  // bin each entry came from

 private:
  void insertBinValues(std::uint32_t leaf, std::uint32_t partition) override;
  void eraseBinValues(std::uint32_t leaf, std::uint32_t partition) override;
  double computePartitionLoss(std::uint32_t partition) override;

  // Merge targets, swapped with the partition's lists after a merge so their capacity is reused.
  std::vector<float> mergedYs_;
  std::vector<float> mergedWs_;
  std::vector<std::uint32_t> mergedLeafIds_;
};

// Keeps no values: every change collects and sorts the partition's values again.
class AbsoluteErrorBranchAssignmentSort final : public AbsoluteErrorBranchAssignmentBase {
 public:
  AbsoluteErrorBranchAssignmentSort(std::vector<std::uint32_t>& assignments, std::uint32_t numPartitions,
                                    const std::vector<std::vector<std::vector<float>>>& leafYs,
                                    const std::vector<std::vector<float>>& leafWs,
                                    const std::vector<double>& leafWeights,
                                    const std::vector<std::uint32_t>& leafSampleCounts);

 private:
  void insertBinValues(std::uint32_t leaf, std::uint32_t partition) override;
  void eraseBinValues(std::uint32_t leaf, std::uint32_t partition) override;
  double computePartitionLoss(std::uint32_t partition) override;

  // Collection buffers, reused between calls.
  std::vector<std::uint32_t> order_;
  std::vector<std::uint64_t> keys_;
  KeyIndexSorter sorter_;
  std::vector<float> collectedYs_;
  std::vector<float> collectedWs_;
  std::vector<float> sortedYs_;
  std::vector<float> sortedWs_;
};

// Per partition and output, one WeightedMAETree; O(bin values x log distinct values) per move.
class AbsoluteErrorBranchAssignmentBst final : public AbsoluteErrorBranchAssignmentBase {
 public:
  AbsoluteErrorBranchAssignmentBst(std::vector<std::uint32_t>& assignments, std::uint32_t numPartitions,
                                   const std::vector<std::vector<std::vector<float>>>& leafYs,
                                   const std::vector<std::vector<float>>& leafWs,
                                   const std::vector<double>& leafWeights,
                                   const std::vector<std::uint32_t>& leafSampleCounts);

  std::vector<WeightedMAETree> partitionTrees;  // partition p, output o at p * numOutputs + o

 private:
  void insertBinValues(std::uint32_t leaf, std::uint32_t partition) override;
  void eraseBinValues(std::uint32_t leaf, std::uint32_t partition) override;
  double computePartitionLoss(std::uint32_t partition) override;
};

}  // namespace qvx
