// The three absolute-error branch assignments: shared validation and objective bookkeeping, then
// merged sorted lists, sort-on-demand and weighted trees as the ways of keeping partition values.
#include "branching/absolute_error_branch_assignment.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>
#include <stdexcept>
#include <utility>

#include "common/errors.hpp"
#include "common/radix_sort.hpp"
#include "criteria/weighted_mae_summary.hpp"

namespace qvx {
namespace {

// NaN targets order last, so every sort below uses a strict weak order.
inline bool valueLess(float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// Positions of `values` ordered by value; equal values keep their positions' order, which makes the
// result independent of the sort implementation. The order is that of valueLess with ties by
// position, taken as one integer sort of (value key, position): -0 and +0 share a key, NaNs share
// the largest. The keys are distinct, so the radix sort gives the one sorted order. `keys` and
// `sorter` are scratch.
void sortPositionsByValue(std::span<const float> values, std::vector<std::uint32_t>& order,
                          std::vector<std::uint64_t>& keys, KeyIndexSorter& sorter) {
  // Each key packs the value's key in the upper 32 bits and the position in the lower 32, so one
  // integer comparison settles value first and position second. If 2.0 stands at positions 0 and
  // 3, the upper halves match and the lower halves 0 and 3 decide.
  keys.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t bits = std::isnan(values[i]) ? 0xFFFFFFFFu : orderedFloatKey(values[i]);
    keys[i] = (std::uint64_t{bits} << 32) | static_cast<std::uint32_t>(i);
  }
  sorter.sortIndexOrdered(keys);
  order.resize(values.size());
  // Narrowing to 32 bits drops the value key and leaves the position.
  for (std::size_t i = 0; i < keys.size(); ++i) order[i] = static_cast<std::uint32_t>(keys[i]);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared bookkeeping

AbsoluteErrorBranchAssignmentBase::AbsoluteErrorBranchAssignmentBase(
    std::vector<std::uint32_t>& assignments, std::uint32_t numPartitions,
    const std::vector<std::vector<std::vector<float>>>& leafYs, const std::vector<std::vector<float>>& leafWs,
    const std::vector<double>& leafWeights, const std::vector<std::uint32_t>& leafSampleCounts)
    : BranchAssignment(assignments, numPartitions, leafSampleCounts),
      leafYs(leafYs),
      leafWs(leafWs),
      leafWeights(leafWeights) {
  // All per-bin inputs are indexed by the same bin number, so their lengths are checked before any
  // element is read.
  const std::size_t numBins = assignments.size();
  if (leafYs.size() != numBins || leafWs.size() != numBins || leafWeights.size() != numBins) {
    throwInternal("assignments, leafYs, leafWs, and leafWeights must have the same length");
  }
  if (leafSampleCounts.size() != numBins) {
    throwInternal("leafSampleCounts must have the same length as bin statistics");
  }
  // Leading bins may be empty, so the first bin with output lists sets the count. If no bin has
  // any, numOutputs stays 0 and every loop over outputs is skipped.
  for (const auto& outputs : leafYs) {
    if (!outputs.empty()) {
      numOutputs = static_cast<std::uint32_t>(outputs.size());
      break;
    }
  }
  for (std::size_t i = 0; i < numBins; ++i) {
    // Every bin must start out assigned: the marker numPartitions, which removeLeaf() writes
    // later, is rejected here. The check also keeps the indexing by partition below within range.
    if (assignments[i] >= numPartitions) throwInternal("assignments[i] must be a valid partition index");
    for (const auto& values : leafYs[i]) {
      // A bin has one weight list shared by all its outputs, so every output list must match its
      // length.
      if (values.size() != leafWs[i].size()) {
        throwInternal("leafYs[i][o] and leafWs[i] must have the same length");
      }
    }
  }

  // The losses stay at zero for now. They come from computePartitionLoss(), which is pure virtual
  // here and reads storage that the derived class has not built yet.
  partitionWeights.assign(numPartitions, 0.0);
  partitionLoss.assign(numPartitions, 0.0);
  for (std::size_t i = 0; i < numBins; ++i) {
    partitionWeights[assignments[i]] += leafWeights[i];
    partitionSampleCounts[assignments[i]] += leafSampleCounts[i];
  }
}

// Adds to the running sums without resetting them, so it must run exactly once, at the end of a
// derived constructor when the partition values are in place. With weights 3 and 1 and losses 2
// and 6, weightedLoss becomes 12 and totalWeight 4, giving an objective of 3.
void AbsoluteErrorBranchAssignmentBase::computeInitialObjective() {
  for (std::uint32_t p = 0; p < numPartitions; ++p) {
    totalWeight += partitionWeights[p];
    partitionLoss[p] = computePartitionLoss(p);
    weightedLoss += partitionLoss[p] * partitionWeights[p];
  }
}

// A bin without output lists contributes 0 outputs, and lists beyond numOutputs are ignored, so
// indexes into the per-partition storage stay in range.
std::uint32_t AbsoluteErrorBranchAssignmentBase::binOutputs(std::uint32_t leaf) const {
  return std::min(static_cast<std::uint32_t>(leafYs[leaf].size()), numOutputs);
}

double AbsoluteErrorBranchAssignmentBase::objective() const {
  // With every bin removed there is no weight to divide by, and the objective is 0.
  return totalWeight > 0.0 ? weightedLoss / totalWeight : 0.0;
}

void AbsoluteErrorBranchAssignmentBase::addLeaf(std::uint32_t leaf, std::uint32_t partition) {
  // The partition's old share must leave the sum while its old loss and weight are both still
  // stored. A partition of weight 2 and loss 1.5 takes out 3; if a bin of weight 1 raises the loss
  // to 2, the last line puts back 6.
  weightedLoss -= partitionLoss[partition] * partitionWeights[partition];
  partitionWeights[partition] += leafWeights[leaf];
  totalWeight += leafWeights[leaf];
  partitionSampleCounts[partition] += leafSampleCounts[leaf];
  insertBinValues(leaf, partition);
  // Recorded before the loss: the sorting implementation finds a partition's bins through it.
  assignments[leaf] = partition;
  partitionLoss[partition] = computePartitionLoss(partition);
  weightedLoss += partitionLoss[partition] * partitionWeights[partition];
}

void AbsoluteErrorBranchAssignmentBase::removeLeaf(std::uint32_t leaf) {
  // Read before the entry is overwritten below; every later step needs the partition the bin is
  // leaving.
  const std::uint32_t partition = assignments[leaf];
  // A removed bin holds numPartitions, so removing it a second time stops here, before any total
  // has changed.
  if (partition >= numPartitions) throwInternal("removeLeaf: leaf is not assigned to a valid partition");
  weightedLoss -= partitionLoss[partition] * partitionWeights[partition];
  totalWeight -= leafWeights[leaf];
  partitionWeights[partition] -= leafWeights[leaf];
  partitionSampleCounts[partition] -= leafSampleCounts[leaf];
  eraseBinValues(leaf, partition);
  // Marks the bin unassigned. This has to come before the loss, because the sorting implementation
  // would otherwise still collect the bin's values.
  assignments[leaf] = numPartitions;
  partitionLoss[partition] = computePartitionLoss(partition);
  weightedLoss += partitionLoss[partition] * partitionWeights[partition];
}

// ---------------------------------------------------------------------------------------------
// Merged sorted lists

AbsoluteErrorBranchAssignment::AbsoluteErrorBranchAssignment(
    std::vector<std::uint32_t>& assignments, std::uint32_t numPartitions,
    const std::vector<std::vector<std::vector<float>>>& leafYs, const std::vector<std::vector<float>>& leafWs,
    const std::vector<double>& leafWeights, const std::vector<std::uint32_t>& leafSampleCounts)
    : AbsoluteErrorBranchAssignmentBase(assignments, numPartitions, leafYs, leafWs, leafWeights, leafSampleCounts) {
  const std::size_t numBins = assignments.size();
  std::vector<std::uint32_t> order;
  std::vector<std::uint64_t> keys;
  KeyIndexSorter sorter;
  sortedLeafYs.resize(numBins);
  sortedLeafWs.resize(numBins);
  // Each bin is sorted once here, so that adding it to a partition later is a linear merge and
  // needs no sort.
  for (std::uint32_t b = 0; b < numBins; ++b) {
    const std::uint32_t outputs = binOutputs(b);
    sortedLeafYs[b].resize(outputs);
    sortedLeafWs[b].resize(outputs);
    for (std::uint32_t o = 0; o < outputs; ++o) {
      const std::vector<float>& values = leafYs[b][o];
      sortPositionsByValue(values, order, keys, sorter);
      auto& ys = sortedLeafYs[b][o];
      auto& ws = sortedLeafWs[b][o];
      ys.resize(order.size());
      ws.resize(order.size());
      // Weights follow their values, and since each output can order the samples differently, each
      // output gets its own weight copy. Values {3, 1} with weights {5, 7} give order {1, 0},
      // hence {1, 3} and {7, 5}.
      for (std::size_t i = 0; i < order.size(); ++i) {
        ys[i] = values[order[i]];
        ws[i] = leafWs[b][order[i]];
      }
    }
  }

  // Appending every bin in index order and sorting stably by value gives exactly the lists that
  // merging the bins one by one would give (earlier bins first among equal values), in
  // O(n log n) instead of O(bins x n).
  partitionYs.assign(numPartitions, std::vector<std::vector<float>>(numOutputs));
  partitionWs.assign(numPartitions, std::vector<std::vector<float>>(numOutputs));
  partitionLeafIds.assign(numPartitions, std::vector<std::vector<std::uint32_t>>(numOutputs));
  for (std::uint32_t b = 0; b < numBins; ++b) {
    const std::uint32_t p = assignments[b];
    for (std::uint32_t o = 0; o < binOutputs(b); ++o) {
      const auto& ys = sortedLeafYs[b][o];
      partitionYs[p][o].insert(partitionYs[p][o].end(), ys.begin(), ys.end());
      partitionWs[p][o].insert(partitionWs[p][o].end(), sortedLeafWs[b][o].begin(), sortedLeafWs[b][o].end());
      // One bin id per value keeps the three lists parallel; eraseBinValues() finds a bin's
      // entries through these ids.
      partitionLeafIds[p][o].insert(partitionLeafIds[p][o].end(), ys.size(), b);
    }
  }
  for (std::uint32_t p = 0; p < numPartitions; ++p) {
    for (std::uint32_t o = 0; o < numOutputs; ++o) {
      auto& ys = partitionYs[p][o];
      // A partition with a single bin, or with bins whose ranges happen to follow one another, is
      // already in order and needs no sort.
      if (std::is_sorted(ys.begin(), ys.end(), valueLess)) continue;
      // Equal values keep their appended position, which is bin order, so the lower bin index
      // comes first.
      sortPositionsByValue(ys, order, keys, sorter);
      mergedYs_.resize(order.size());
      mergedWs_.resize(order.size());
      mergedLeafIds_.resize(order.size());
      for (std::size_t i = 0; i < order.size(); ++i) {
        mergedYs_[i] = ys[order[i]];
        mergedWs_[i] = partitionWs[p][o][order[i]];
        mergedLeafIds_[i] = partitionLeafIds[p][o][order[i]];
      }
      // The swap hands the old list back as scratch for the next round, which is resized before it
      // is filled again.
      ys.swap(mergedYs_);
      partitionWs[p][o].swap(mergedWs_);
      partitionLeafIds[p][o].swap(mergedLeafIds_);
    }
  }
  computeInitialObjective();
}

// Merges the bin's sorted values into the partition's sorted lists, output by output, with values,
// weights and bin ids moving in step. Both inputs must already be ascending under valueLess.
void AbsoluteErrorBranchAssignment::insertBinValues(std::uint32_t leaf, std::uint32_t partition) {
  for (std::uint32_t o = 0; o < binOutputs(leaf); ++o) {
    const auto& binYs = sortedLeafYs[leaf][o];
    const auto& binWs = sortedLeafWs[leaf][o];
    if (binYs.empty()) continue;
    auto& ys = partitionYs[partition][o];
    auto& ws = partitionWs[partition][o];
    auto& ids = partitionLeafIds[partition][o];
    // An empty partition takes the bin's lists as they are, with no merge.
    if (ys.empty()) {
      ys.assign(binYs.begin(), binYs.end());
      ws.assign(binWs.begin(), binWs.end());
      ids.assign(binYs.size(), leaf);
      continue;
    }
    const std::size_t n = ys.size();
    const std::size_t m = binYs.size();
    mergedYs_.resize(n + m);
    mergedWs_.resize(n + m);
    mergedLeafIds_.resize(n + m);
    std::size_t i = 0, j = 0, k = 0;
    // On equal values the partition's entry goes first.
    while (i < n && j < m) {
      // The bin's value goes first only when strictly smaller. Merging {1, 2} into {1, 3} gives
      // the partition's 1, the bin's 1, then 2 and 3. Two NaNs count as equal here, so they follow
      // the same rule.
      if (!valueLess(binYs[j], ys[i])) {
        mergedYs_[k] = ys[i];
        mergedWs_[k] = ws[i];
        mergedLeafIds_[k++] = ids[i++];
      } else {
        mergedYs_[k] = binYs[j];
        mergedWs_[k] = binWs[j++];
        mergedLeafIds_[k++] = leaf;
      }
    }
    // At most one of the two tail loops does any work, since the merge stops when either side runs
    // out.
    for (; i < n; ++i, ++k) {
      mergedYs_[k] = ys[i];
      mergedWs_[k] = ws[i];
      mergedLeafIds_[k] = ids[i];
    }
    for (; j < m; ++j, ++k) {
      mergedYs_[k] = binYs[j];
      mergedWs_[k] = binWs[j];
      mergedLeafIds_[k] = leaf;
    }
    ys.swap(mergedYs_);
    ws.swap(mergedWs_);
    ids.swap(mergedLeafIds_);
  }
}

// Compacts each list in place by dropping the entries whose id is `leaf`. The survivors keep their
// order, so no new sort is needed. For an output the bin lacks, no id matches and the list stays
// unchanged.
void AbsoluteErrorBranchAssignment::eraseBinValues(std::uint32_t leaf, std::uint32_t partition) {
  for (std::uint32_t o = 0; o < numOutputs; ++o) {
    auto& ys = partitionYs[partition][o];
    if (ys.empty()) continue;
    auto& ws = partitionWs[partition][o];
    auto& ids = partitionLeafIds[partition][o];
    std::size_t kept = 0;
    for (std::size_t i = 0; i < ys.size(); ++i) {
      if (ids[i] == leaf) continue;
      // The write index never passes the read index, so no entry is overwritten before it is read.
      // Ids {0, 2, 0, 1} without bin 0 become {2, 1}, with kept ending at 2.
      ys[kept] = ys[i];
      ws[kept] = ws[i];
      ids[kept++] = ids[i];
    }
    ys.resize(kept);
    ws.resize(kept);
    ids.resize(kept);
  }
}

// Sums the deviations over the outputs without averaging them. It depends on the lists being
// ascending, which the constructor, the merge and the compaction all preserve.
double AbsoluteErrorBranchAssignment::computePartitionLoss(std::uint32_t partition) {
  double loss = 0.0;
  for (std::uint32_t o = 0; o < numOutputs; ++o) {
    loss += summarizeSortedWeightedMae(partitionYs[partition][o], partitionWs[partition][o]).deviation;
  }
  return loss;
}

// ---------------------------------------------------------------------------------------------
// Sort on demand

AbsoluteErrorBranchAssignmentSort::AbsoluteErrorBranchAssignmentSort(
    std::vector<std::uint32_t>& assignments, std::uint32_t numPartitions,
    const std::vector<std::vector<std::vector<float>>>& leafYs, const std::vector<std::vector<float>>& leafWs,
    const std::vector<double>& leafWeights, const std::vector<std::uint32_t>& leafSampleCounts)
    : AbsoluteErrorBranchAssignmentBase(assignments, numPartitions, leafYs, leafWs, leafWeights, leafSampleCounts) {
  // There is no storage to fill: the values are collected through assignments[], which the base
  // constructor has already checked.
  computeInitialObjective();
}

// Nothing to do: addLeaf() records the bin in assignments[] before it asks for the loss, and that
// entry is all this class needs.
void AbsoluteErrorBranchAssignmentSort::insertBinValues(std::uint32_t, std::uint32_t) {}

// Likewise, the marker written by removeLeaf() is enough to keep the bin out of the next
// collection.
void AbsoluteErrorBranchAssignmentSort::eraseBinValues(std::uint32_t, std::uint32_t) {}

// Scans all bins for each output and sorts what it finds, so the cost of a move depends on the
// whole partition, not just on the moved bin.
double AbsoluteErrorBranchAssignmentSort::computePartitionLoss(std::uint32_t partition) {
  double loss = 0.0;
  for (std::uint32_t o = 0; o < numOutputs; ++o) {
    collectedYs_.clear();
    collectedWs_.clear();
    for (std::size_t b = 0; b < assignments.size(); ++b) {
      // Unassigned bins hold numPartitions and so match no partition. A bin with too few output
      // lists is skipped for this output only.
      if (assignments[b] != partition || o >= leafYs[b].size()) continue;
      collectedYs_.insert(collectedYs_.end(), leafYs[b][o].begin(), leafYs[b][o].end());
      // The bin's weights are appended again for every output, which keeps them paired with that
      // output's values.
      collectedWs_.insert(collectedWs_.end(), leafWs[b].begin(), leafWs[b].end());
    }
    // Zero or one value needs no ordering.
    if (collectedYs_.size() < 2) {
      loss += summarizeWeightedMae(collectedYs_, collectedWs_).deviation;
      continue;
    }
    sortPositionsByValue(collectedYs_, order_, keys_, sorter_);
    sortedYs_.resize(order_.size());
    sortedWs_.resize(order_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) {
      sortedYs_[i] = collectedYs_[order_[i]];
      sortedWs_[i] = collectedWs_[order_[i]];
    }
    loss += summarizeSortedWeightedMae(sortedYs_, sortedWs_).deviation;
  }
  return loss;
}

// ---------------------------------------------------------------------------------------------
// Weighted trees

AbsoluteErrorBranchAssignmentBst::AbsoluteErrorBranchAssignmentBst(
    std::vector<std::uint32_t>& assignments, std::uint32_t numPartitions,
    const std::vector<std::vector<std::vector<float>>>& leafYs, const std::vector<std::vector<float>>& leafWs,
    const std::vector<double>& leafWeights, const std::vector<std::uint32_t>& leafSampleCounts)
    : AbsoluteErrorBranchAssignmentBase(assignments, numPartitions, leafYs, leafWs, leafWeights, leafSampleCounts),
      partitionTrees(static_cast<std::size_t>(numPartitions) * numOutputs) {
  // The base constructor has run before partitionTrees is sized, so numOutputs is known and the
  // assignments are valid. All trees must be filled before the initial losses are taken.
  for (std::uint32_t b = 0; b < assignments.size(); ++b) insertBinValues(b, assignments[b]);
  computeInitialObjective();
}

void AbsoluteErrorBranchAssignmentBst::insertBinValues(std::uint32_t leaf, std::uint32_t partition) {
  for (std::uint32_t o = 0; o < binOutputs(leaf); ++o) {
    // The partition is widened before multiplying, so the index is computed in std::size_t. With 2
    // outputs, partition 3 and output 1 use tree 7.
    partitionTrees[static_cast<std::size_t>(partition) * numOutputs + o].insert_batch(leafYs[leaf][o], leafWs[leaf]);
  }
}

void AbsoluteErrorBranchAssignmentBst::eraseBinValues(std::uint32_t leaf, std::uint32_t partition) {
  for (std::uint32_t o = 0; o < binOutputs(leaf); ++o) {
    // Passes the same values and weights that insertBinValues() added. They are read through
    // references to the caller's data, so that data must not change while the bin is assigned.
    partitionTrees[static_cast<std::size_t>(partition) * numOutputs + o].remove_batch(leafYs[leaf][o], leafWs[leaf]);
  }
}

// Reads the trees alone and not assignments[], so the insert or erase for the move has to be done
// first, as addLeaf() and removeLeaf() do.
double AbsoluteErrorBranchAssignmentBst::computePartitionLoss(std::uint32_t partition) {
  double loss = 0.0;
  for (std::uint32_t o = 0; o < numOutputs; ++o) {
    loss += partitionTrees[static_cast<std::size_t>(partition) * numOutputs + o].meanAbsoluteDeviation();
  }
  return loss;
}

}  // namespace qvx
