// The aggregation branch assignments of Gini, entropy and the target-sums criteria: the bins'
// statistics copied flat once, and per-partition statistics updated in place as bins move.
#include "branching/leaf_aggregate.hpp"

#include <algorithm>
#include <cassert>
#include <stdexcept>

#include "common/errors.hpp"

namespace qvx::leaf_aggregate {

// The common base of every criterion's aggregation. The branch search casts to exactly this type
// to read partition statistics and weights without knowing the criterion.
template class LeafAggregationBranchAssignment<OutputStats>;

// Class weights have per-output widths of their own (offset(o)), not the sums' fixed width.
static_assert(!TargetSums<ClassWeights>);

// Validates the input, flattens the bins' statistics, lays out one partition's storage, then adds
// each bin to its starting partition. Every bin must start in a valid partition here; the
// unassigned marker that removeLeaf writes is refused.
template <typename Criterion>
LeafAggregation<Criterion>::LeafAggregation(std::vector<std::uint32_t>& assignments, std::uint32_t numPartitions,
                                            const BinStats& leafStats, const std::vector<double>& leafWeights,
                                            const std::vector<std::uint32_t>& leafSampleCounts,
                                            std::uint32_t numOutputs)
    : LeafAggregationBranchAssignment<OutputStats>(assignments, numPartitions, leafSampleCounts),
      leafWeights_(leafWeights) {
  numOutputs_ = numOutputs;
  const std::size_t numBins = assignments.size();
  if (leafStats.size() != numBins || leafWeights.size() != numBins) {
    throwInternal("bin statistics must all be the same length");
  }
  if (leafSampleCounts.size() != numBins) {
    throwInternal("leafSampleCounts must have the same length as bin statistics");
  }
  for (std::size_t b = 0; b < numBins; ++b) {
    if (assignments[b] >= numPartitions) throwInternal("assignments[b] must be a valid partition index");
  }
  // addLeaf reads output positions 0 .. numOutputs - 1 of every bin unchecked; a bin with fewer
  // outputs would be read out of bounds, so it is refused here once.
  for (std::size_t b = 0; b < numBins; ++b) {
    if (leafStats[b].size() < numOutputs) {
      throwInternal("leafStats[b] must hold one statistic per output");
    }
  }

  // A partition's statistics hold, per output, the longest sequence of any bin.
  std::vector<std::uint32_t> widths(numOutputs, 0);
  // Bin b, output o is slot b * numOutputs + o and spans flatOffsets_[slot] to flatOffsets_[slot +
  // 1]; the extra entry closes the last slot. Two bins with two outputs of lengths 2, 3 and 2, 0
  // give offsets 0, 2, 5, 7, 7, so bin 1, output 0 is the range 5 to 7.
  flatOffsets_.reserve(numBins * numOutputs + 1);
  flatOffsets_.push_back(0);
  for (std::size_t b = 0; b < numBins; ++b) {
    for (std::uint32_t o = 0; o < numOutputs; ++o) {
      const OutputStats& source = leafStats[b][o];
      widths[o] = std::max(widths[o], static_cast<std::uint32_t>(source.size()));
      flatStats_.insert(flatStats_.end(), source.begin(), source.end());
      flatOffsets_.push_back(flatStats_.size());
    }
  }
  const Stats shape = Criterion::make(widths);
  // Where output o's sequence starts in a partition's statistics.
  if constexpr (TargetSums<Stats>) {
    // Target sums lay every output out with one fixed width; a bin brings that width or nothing.
    const std::uint32_t width = numOutputs == 0 ? 0 : static_cast<std::uint32_t>(shape.data().size() / numOutputs);
    // With 4 values for 2 outputs the width is 2 and the offsets are 0 and 2. An output that is
    // empty in every bin passes the check with width 0.
    for (std::uint32_t o = 0; o < numOutputs; ++o) {
      outputOffsets_.push_back(width * o);
      if (widths[o] != 0 && widths[o] != width) {
        throwInternal("leafStats[b] must hold {sum w*y, sum w*y^2} per output");
      }
    }
  } else {
    for (std::uint32_t o = 0; o < numOutputs; ++o) outputOffsets_.push_back(shape.offset(o));
  }
  partitions_.assign(numPartitions, shape);
  // The longest sequence moved into each partition and output so far; partitionStats uses it as
  // the length to return.
  touched_.assign(static_cast<std::size_t>(numPartitions) * numOutputs, 0);
  partitionWeights_.assign(numPartitions, 0.0);
  partitionImpurity_.assign(numPartitions, 0.0);
  for (std::size_t b = 0; b < numBins; ++b) {
    const std::uint32_t p = assignments[b];
    partitionWeights_[p] += leafWeights[b];
    partitionSampleCounts[p] += leafSampleCounts[b];
    moveBinStats(p, static_cast<std::uint32_t>(b), /*add=*/true);
  }
  // Impurity depends on a partition's complete statistics, so it is computed only after all bins
  // are in. Impurities 0.5 and 0 with weights 4 and 6 give a weighted sum of 2 over a total weight
  // of 10.
  for (std::uint32_t p = 0; p < numPartitions; ++p) {
    totalWeight_ += partitionWeights_[p];
    partitionImpurity_[p] = Criterion::impurity(partitions_[p], partitionWeights_[p]);
    weightedImpurity_ += partitionImpurity_[p] * partitionWeights_[p];
  }
}

// Changes only the statistics and touched lengths. The callers must update weight, count and
// impurity around it, or the aggregates stop agreeing.
template <typename Criterion>
void LeafAggregation<Criterion>::moveBinStats(std::uint32_t partition, std::uint32_t leaf, bool add) {
  double* target = partitions_[partition].data().data();
  std::uint32_t* touched = touched_.data() + static_cast<std::size_t>(partition) * numOutputs_;
  for (std::uint32_t o = 0; o < numOutputs_; ++o) {
    const std::size_t slot = static_cast<std::size_t>(leaf) * numOutputs_ + o;
    const double* source = flatStats_.data() + flatOffsets_[slot];
    const auto length = static_cast<std::uint32_t>(flatOffsets_[slot + 1] - flatOffsets_[slot]);
    double* out = target + outputOffsets_[o];
    if (add) {
      for (std::uint32_t i = 0; i < length; ++i) out[i] += source[i];
    } else {
      for (std::uint32_t i = 0; i < length; ++i) out[i] -= source[i];
    }
    // Never shrinks, even on removal: a partition that loses its longest bin keeps that length,
    // with the trailing values back at about zero.
    touched[o] = std::max(touched[o], length);
  }
}

// The bin must be in no partition, since nothing is taken from a previous one; a move is
// removeLeaf followed by addLeaf.
template <typename Criterion>
void LeafAggregation<Criterion>::addLeaf(std::uint32_t leaf, std::uint32_t partition) {
  assert(leaf < assignments.size() && partition < numPartitions);
  // The old contribution must go while the old impurity and weight are still stored. For example,
  // 0.5 * 4 = 2 is subtracted here, and if a bin of weight 2 brings the impurity to 0.4, 0.4 * 6 =
  // 2.4 is added back below.
  weightedImpurity_ -= partitionImpurity_[partition] * partitionWeights_[partition];
  moveBinStats(partition, leaf, /*add=*/true);
  partitionWeights_[partition] += leafWeights_[leaf];
  totalWeight_ += leafWeights_[leaf];
  partitionSampleCounts[partition] += leafSampleCounts[leaf];
  // Needs both the new statistics and the new weight, so it follows both updates.
  partitionImpurity_[partition] = Criterion::impurity(partitions_[partition], partitionWeights_[partition]);
  weightedImpurity_ += partitionImpurity_[partition] * partitionWeights_[partition];
  assignments[leaf] = partition;
}

template <typename Criterion>
void LeafAggregation<Criterion>::removeLeaf(std::uint32_t leaf) {
  assert(leaf < assignments.size());
  const std::uint32_t p = assignments[leaf];
  // Checked before any aggregate changes, so a failed call leaves the state as it was. A second
  // removal of the same bin ends here.
  if (p >= numPartitions) throwInternal("removeLeaf: leaf is not assigned to a valid partition");
  weightedImpurity_ -= partitionImpurity_[p] * partitionWeights_[p];
  totalWeight_ -= leafWeights_[leaf];
  // Weights and statistics are floating point, so adding and removing a bin can leave a small
  // rounding residue; the integer sample counts return exactly.
  partitionWeights_[p] -= leafWeights_[leaf];
  partitionSampleCounts[p] -= leafSampleCounts[leaf];
  moveBinStats(p, leaf, /*add=*/false);
  partitionImpurity_[p] = Criterion::impurity(partitions_[p], partitionWeights_[p]);
  weightedImpurity_ += partitionImpurity_[p] * partitionWeights_[p];
  // numPartitions is one past the last valid index and marks the bin as unassigned until addLeaf
  // places it.
  assignments[leaf] = numPartitions;
}

template <typename Criterion>
std::vector<std::vector<OutputStats>> LeafAggregation<Criterion>::partitionStats() const {
  std::vector<std::vector<OutputStats>> result(numPartitions, std::vector<OutputStats>(numOutputs_));
  for (std::uint32_t p = 0; p < numPartitions; ++p) {
    const double* values = partitions_[p].data().data();
    for (std::uint32_t o = 0; o < numOutputs_; ++o) {
      const double* start = values + outputOffsets_[o];
      // Copies only the touched length: if the layout reserves 3 values but the partition's bins
      // brought at most 2, 2 are returned without the padding. A partition that never received a
      // bin yields empty sequences.
      result[p][o].assign(start, start + touched_[static_cast<std::size_t>(p) * numOutputs_ + o]);
    }
  }
  return result;
}

// The member templates are defined in this source file, so other translation units can link only
// against the criteria instantiated here; a new criterion needs its own line.
template class LeafAggregation<GiniImpurity>;
template class LeafAggregation<EntropyImpurity>;
template class LeafAggregation<SquaredErrorImpurity>;
template class LeafAggregation<PoissonImpurity>;

}  // namespace qvx::leaf_aggregate
