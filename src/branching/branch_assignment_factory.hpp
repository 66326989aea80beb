// Builds the branch assignment for a criterion; for absolute error the caller names the
// implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "branching/branch_assignment.hpp"
#include "common/estimator_options.hpp"
#include "common/types.hpp"

namespace qvx {

// Absolute error (the other criteria fail here). flatLeafStats is accepted and not read.
// maeLeafYs: per bin, per output, target values; maeLeafWs: per bin, sample weights (null = absent).
std::unique_ptr<BranchAssignment> makeBranchAssignment(
    Criterion criterion, std::vector<std::uint32_t>& assignments, std::uint32_t numPartitions,
    const std::vector<std::vector<double>>& flatLeafStats, const std::vector<double>& leafWeights,
    const std::vector<std::uint32_t>& leafSampleCounts, const std::vector<std::vector<std::vector<float>>>* maeLeafYs,
    const std::vector<std::vector<float>>* maeLeafWs, MaeBackend backend = MaeBackend::MergedLists);

// Gini, Entropy and SquaredError over per-bin, per-output statistics.
std::unique_ptr<BranchAssignment> makeBranchAssignment(Criterion criterion, std::vector<std::uint32_t>& assignments,
                                                       std::uint32_t numPartitions, const BinStats& leafStats,
                                                       const std::vector<double>& leafWeights,
                                                       const std::vector<std::uint32_t>& leafSampleCounts,
                                                       const std::vector<std::uint32_t>& classesPerOutput,
                                                       std::uint32_t numOutputs);

}  // namespace qvx
