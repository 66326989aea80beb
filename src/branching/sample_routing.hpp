// The samples of a split node: the bin of each sample from the discretizer's per-bin lists, and
// the sample lists of the children from the bin-to-partition map.
#pragma once

#include <cstdint>
#include <vector>

#include "common/types.hpp"

namespace qvx {

// sampleBins[s] = the bin whose list holds node sample s (0 for a sample no list holds).
void fillSampleBinsFromDiscretizer(std::uint32_t numSamples,
                                   const std::vector<std::vector<std::uint32_t>>& leafSamples,
                                   std::vector<std::uint32_t>& sampleBins);

// One list of sample indices per partition, each in the node's sample order.
std::vector<std::vector<std::uint32_t>> routeSamplesToPartitions(const IndexColumn& sampleIndices,
                                                                 const std::vector<std::uint32_t>& sampleBins,
                                                                 const std::vector<std::uint32_t>& binToPartition,
                                                                 std::uint32_t numPartitions);

}  // namespace qvx
