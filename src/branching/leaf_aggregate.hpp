// Branch assignments for Gini, entropy and the target-sums criteria (squared error, ...):
// per-partition statistics (the criterion's statistics type) summed from the bins', updated in
// place as bins move.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "branching/branch_assignment.hpp"
#include "common/types.hpp"
#include "criteria/poisson_sums.hpp"
#include "criteria/statistics.hpp"

namespace qvx::leaf_aggregate {

// The aggregation interface the search reads. LeafStats is one output's statistic of one bin
// (a sequence of doubles). The aggregates are only ever added to and subtracted from, so after
// many moves they carry ordinary rounding drift.
template <typename LeafStats>
class LeafAggregationBranchAssignment : public BranchAssignment {
 public:
  using BranchAssignment::BranchAssignment;

  double objective() const override { return totalWeight_ > 0.0 ? weightedImpurity_ / totalWeight_ : 0.0; }

  // Per partition, per output: element-wise sums of the assigned bins' statistics, each sequence
  // as long as the longest one a bin ever brought to it (sequences grow with zeros, never shrink).
  virtual std::vector<std::vector<LeafStats>> partitionStats() const = 0;
  const std::vector<double>& partitionWeights() const { return partitionWeights_; }
  const std::vector<double>& partitionImpurity() const { return partitionImpurity_; }
  double weightedImpurity() const { return weightedImpurity_; }
  double totalWeight() const { return totalWeight_; }
  std::uint32_t numOutputs() const { return numOutputs_; }

 protected:
  double weightedImpurity_ = 0.0;
  double totalWeight_ = 0.0;
  std::uint32_t numOutputs_ = 0;
  std::vector<double> partitionWeights_;
  std::vector<double> partitionImpurity_;
};

extern template class LeafAggregationBranchAssignment<OutputStats>;

// The criteria: the statistics type of a partition, built for the bins' widths, and its impurity.
struct GiniImpurity {
  using Stats = ClassWeights;
  static Stats make(const std::vector<std::uint32_t>& widths) { return ClassWeights(widths); }
  static double impurity(const Stats& stats, double /*weight*/) { return stats.gini(); }
};
struct EntropyImpurity {
  using Stats = ClassWeights;
  static Stats make(const std::vector<std::uint32_t>& widths) { return ClassWeights(widths); }
  static double impurity(const Stats& stats, double /*weight*/) { return stats.entropy(); }
};
// Any per-output target sums (squared error's {sum w*y, sum w*y^2}, ...): bins hold one output's
// fixed-width slice of the sums (or nothing) per output, and the impurity is the sums' own, so a
// new criterion of this shape needs no objective code of its own.
template <TargetSums Sums>
struct SumsImpurity {
  using Stats = Sums;
  static Stats make(const std::vector<std::uint32_t>& widths) {
    return Sums(static_cast<std::uint32_t>(widths.size()));
  }
  static double impurity(const Stats& stats, double weight) { return stats.impurity(weight); }
};
using SquaredErrorImpurity = SumsImpurity<SquaredErrorSums>;
using PoissonImpurity = SumsImpurity<PoissonSums>;

// Per-partition statistics of type Criterion::Stats, updated in place as bins move.
template <typename Criterion>
class LeafAggregation : public LeafAggregationBranchAssignment<OutputStats> {
 public:
  using Stats = typename Criterion::Stats;

  // assignments: every bin assigned; leafStats: per bin, at least numOutputs sequences.
  LeafAggregation(std::vector<std::uint32_t>& assignments, std::uint32_t numPartitions, const BinStats& leafStats,
                  const std::vector<double>& leafWeights, const std::vector<std::uint32_t>& leafSampleCounts,
                  std::uint32_t numOutputs);

  void addLeaf(std::uint32_t leaf, std::uint32_t partition) override;
  void removeLeaf(std::uint32_t leaf) override;
  std::vector<std::vector<OutputStats>> partitionStats() const override;

 private:
  // One bin's statistics added to or subtracted from a partition's, read from the flat copy.
  void moveBinStats(std::uint32_t partition, std::uint32_t leaf, bool add);

  const std::vector<double>& leafWeights_;
  // The bins' statistics copied into one array (bin-major, then output): coordinate descent
  // visits bins in random order, and one contiguous read per move replaces three dependent
  // pointer loads per output. Bin b, output o spans [flatOffsets_[s], flatOffsets_[s + 1]) with
  // s = b * numOutputs + o.
  std::vector<double> flatStats_;
  std::vector<std::size_t> flatOffsets_;
  std::vector<std::uint32_t> outputOffsets_;  // where output o starts in a partition's Stats::data()
  std::vector<Stats> partitions_;
  // Per partition and output (partition-major): the longest sequence a bin brought to it.
  std::vector<std::uint32_t> touched_;
};

// The concrete kinds, distinguishable at run time.
using GiniBranchAssignment = LeafAggregation<GiniImpurity>;
using EntropyBranchAssignment = LeafAggregation<EntropyImpurity>;
using SquaredErrorBranchAssignment = LeafAggregation<SquaredErrorImpurity>;
using PoissonBranchAssignment = LeafAggregation<PoissonImpurity>;
extern template class LeafAggregation<GiniImpurity>;
extern template class LeafAggregation<EntropyImpurity>;
extern template class LeafAggregation<SquaredErrorImpurity>;
extern template class LeafAggregation<PoissonImpurity>;

}  // namespace qvx::leaf_aggregate
