// The working state of a node's bin-to-partition search: which partition every bin belongs
// to, with the map's objective maintained incrementally as bins move.
#pragma once

#include <cstdint>
#include <vector>

namespace qvx {

class BranchAssignment {
 public:
  // assignments: caller-owned partition per bin (numPartitions marks an unassigned bin);
  // leafSampleCounts: caller-owned sample count per bin. Both must outlive this object.
  BranchAssignment(std::vector<std::uint32_t>& assignments, std::uint32_t numPartitions,
                   const std::vector<std::uint32_t>& leafSampleCounts)
      : assignments(assignments),
        numPartitions(numPartitions),
        leafSampleCounts(leafSampleCounts),
        partitionSampleCounts(numPartitions, 0) {}
  virtual ~BranchAssignment() = default;
  BranchAssignment(const BranchAssignment&) = delete;
  BranchAssignment& operator=(const BranchAssignment&) = delete;

  // Weight-averaged impurity (or absolute error) of the assigned bins; 0 for zero weight.
  virtual double objective() const = 0;
  // Precondition (unchecked): `leaf` is unassigned and partition < numPartitions.
  virtual void addLeaf(std::uint32_t leaf, std::uint32_t partition) = 0;
  virtual void removeLeaf(std::uint32_t leaf) = 0;

  std::vector<std::uint32_t>& assignments;
  const std::uint32_t numPartitions;
  const std::vector<std::uint32_t>& leafSampleCounts;
  std::vector<std::uint32_t> partitionSampleCounts;
};

// Whether each of the k partitions of `assignments` sums at least `minWeight` of the bins'
// weights; always true for minWeight <= 0, without a pass over the bins.
inline bool partitionsHoldWeight(const std::vector<std::uint32_t>& assignments, const std::vector<double>& binWeights,
                                 std::uint32_t k, double minWeight) {
  if (!(minWeight > 0.0)) return true;
  std::vector<double> weights(k, 0.0);
  for (std::size_t b = 0; b < assignments.size() && b < binWeights.size(); ++b) {
    if (assignments[b] < k) weights[assignments[b]] += binWeights[b];
  }
  for (const double w : weights) {
    if (w < minWeight) return false;
  }
  return true;
}

}  // namespace qvx
