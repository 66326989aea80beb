// Estimates of the least total absolute deviation of every prefix and every suffix of a sequence
// of weighted targets, in O(m log m): one sort of the targets, then two sweeps that remove the
// samples one by one from a list in target order while a pointer follows the weighted median.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/radix_sort.hpp"

namespace qvx {

// The scratch is kept between calls, so repeated estimates allocate nothing once it has grown.
class WeightedMaeHalfTotals {
 public:
  // Adds to prefix[j] (j = 1 .. m) the least total absolute deviation (weight x mean absolute
  // deviation around the weighted median) of samples 0 .. j - 1 and to suffix[k] (k = 0 .. m - 1)
  // that of samples k .. m - 1; prefix[0] and suffix[m] are not written. Sample k has target
  // targets[k * stride] and weight weights[k]; targets are finite, weights finite and
  // non-negative. Only rounding separates an estimate from the exact value (a few times
  // m * epsilon * weight x largest |target|). Returns false, with the totals partly added, when
  // the weights are so uneven that following the median would cost more than a few steps per
  // sample: the caller then needs another way.
  bool accumulate(const float* targets, std::size_t stride, const float* weights, std::uint32_t m, double* prefix,
                  double* suffix);
  // The same with the samples' order already known: sample order[r] - firstIndex is the r-th in
  // the order of (target, sample) that accumulate() sorts into (equal targets by sample, -0 == +0).
  bool accumulateInOrder(const float* targets, std::size_t stride, const float* weights, std::uint32_t m,
                         const std::uint32_t* order, std::uint32_t firstIndex, double* prefix, double* suffix);

 private:
  // Lists the samples in rank order; sampleAt(r) is the sample of rank r.
  template <typename SampleAt>
  void fillNodes(const float* targets, std::size_t stride, const float* weights, std::uint32_t m, SampleAt sampleAt);
  // Starts with every sample of positive weight listed, then removes them in the given direction
  // (from the end for prefixes, from the start for suffixes), adding each state's total to its slot.
  bool sweep(std::uint32_t m, bool fromEnd, double* totals);

  std::vector<std::uint64_t> keys_;  // sort keys: target, then sample (KeyIndexSorter::pack)
  KeyIndexSorter sorter_;
  std::vector<std::uint32_t> nodeOf_;               // sample -> list node (rank + 1)
  // A list node's weight, target and links together: a removal touches a node and its two
  // neighbours at places unrelated to the sample order, so each costs one cache line.
  struct ListNode {
    double weight;
    double target;
    std::uint32_t next;
    std::uint32_t previous;
  };
  std::vector<ListNode> nodes_;  // node 0 heads the list, m + 1 ends it
};

}  // namespace qvx
