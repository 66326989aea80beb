// The samples of a split node: the bin of each sample and the lists routed to the children.
#include "branching/sample_routing.hpp"

#include <stdexcept>

#include "common/errors.hpp"

namespace qvx {

// Turns a discretizer's per-bin sample lists into the children's sample lists in two steps. The
// per-bin lists are first inverted into one bin id per sample position, then each position goes
// through the bin-to-partition map. Positions are local to the node until routeSamplesToPartitions
// replaces them with the entries of sampleIndices.
void fillSampleBinsFromDiscretizer(std::uint32_t numSamples,
                                   const std::vector<std::vector<std::uint32_t>>& leafSamples,
                                   std::vector<std::uint32_t>& sampleBins) {
  // The buffer is reset in full, so no bin id from an earlier call survives.
  sampleBins.assign(numSamples, 0);
  for (std::size_t b = 0; b < leafSamples.size(); ++b) {
    for (const std::uint32_t s : leafSamples[b]) {
      if (s >= numSamples) throwInternal("fillSampleBinsFromDiscretizer: sample index >= Xsub columns");
      sampleBins[s] = static_cast<std::uint32_t>(b);
    }
  }
}

std::vector<std::vector<std::uint32_t>> routeSamplesToPartitions(const IndexColumn& sampleIndices,
                                                                 const std::vector<std::uint32_t>& sampleBins,
                                                                 const std::vector<std::uint32_t>& binToPartition,
                                                                 std::uint32_t numPartitions) {
  if (sampleBins.size() != sampleIndices.n_elem) {
    throwInternal("routeSamplesToPartitions: sampleBins length mismatch");
  }
  std::vector<std::vector<std::uint32_t>> children(numPartitions);
  for (std::size_t i = 0; i < sampleBins.size(); ++i) {
    const std::uint32_t b = sampleBins[i];
    if (b >= binToPartition.size()) throwInternal("routeSamplesToPartitions: bin id out of range");
    const std::uint32_t p = binToPartition[b];
    if (p >= numPartitions) throwInternal("routeSamplesToPartitions: partition out of range");
    // With sampleIndices {7, 9}, sampleBins {1, 0} and binToPartition {0, 1}, child 0 receives 9
    // and child 1 receives 7.
    children[p].push_back(sampleIndices[i]);
  }
  return children;
}

}  // namespace qvx
