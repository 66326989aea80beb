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

}  // namespace qvx
