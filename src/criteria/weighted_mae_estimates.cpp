// WeightedMaeHalfTotals: removal sweeps over a doubly linked list in target order. Removing a
// sample unlinks it in O(1) and moves the weighted median by a few list steps, so a sweep is
// linear once the targets are sorted.
#include "criteria/weighted_mae_estimates.hpp"

#include <algorithm>

namespace qvx {

namespace {

// With weights of very different sizes the median can cross many light samples per removal;
// past this many steps per sample a sweep gives up rather than become quadratic.
constexpr std::uint64_t kMedianStepsPerSample = 16;

}  // namespace

bool WeightedMaeHalfTotals::accumulate(const float* targets, std::size_t stride, const float* weights,
                                       std::uint32_t m, double* prefix, double* suffix) {
  if (m == 0) return true;
  keys_.resize(m);
  // Built in sample order, as the sorter needs: equal targets stay in sample order.
  for (std::uint32_t k = 0; k < m; ++k) keys_[k] = KeyIndexSorter::pack(targets[k * stride], k);
  sorter_.sortIndexOrdered(keys_);
  fillNodes(targets, stride, weights, m, [&](std::uint32_t r) { return static_cast<std::uint32_t>(keys_[r]); });
  return sweep(m, true, prefix) && sweep(m, false, suffix);
}

bool WeightedMaeHalfTotals::accumulateInOrder(const float* targets, std::size_t stride, const float* weights,
                                              std::uint32_t m, const std::uint32_t* order, std::uint32_t firstIndex,
                                              double* prefix, double* suffix) {
  if (m == 0) return true;
  fillNodes(targets, stride, weights, m, [&](std::uint32_t r) { return order[r] - firstIndex; });
  return sweep(m, true, prefix) && sweep(m, false, suffix);
}

template <typename SampleAt>
void WeightedMaeHalfTotals::fillNodes(const float* targets, std::size_t stride, const float* weights,
                                      std::uint32_t m, SampleAt sampleAt) {
  nodeOf_.resize(m);
  nodes_.resize(m + 2);
  for (std::uint32_t r = 0; r < m; ++r) {
    const std::uint32_t sample = sampleAt(r);
    nodeOf_[sample] = r + 1;
    nodes_[r + 1].weight = weights[sample];
    nodes_[r + 1].target = targets[sample * stride];
  }
}

bool WeightedMaeHalfTotals::sweep(std::uint32_t m, bool fromEnd, double* totals) {
  const std::uint32_t tail = m + 1;
  ListNode* list = nodes_.data();
  // Samples of zero weight change no total and never hold the median: they are left out.
  std::uint32_t last = 0;
  double weight = 0.0, weighted = 0.0;
  for (std::uint32_t node = 1; node <= m; ++node) {
    if (!(list[node].weight > 0.0)) continue;
    list[last].next = node;
    list[node].previous = last;
    last = node;
    weight += list[node].weight;
    weighted += list[node].weight * list[node].target;
  }
  list[last].next = tail;
  list[tail].previous = last;

  // The median node: the first whose cumulative weight exceeds half; `below` and
  // `belowWeighted` total the listed samples before it.
  std::uint32_t median = list[0].next;
  double below = 0.0, belowWeighted = 0.0;
  std::uint64_t steps = 0;
  const std::uint64_t stepBudget = kMedianStepsPerSample * (static_cast<std::uint64_t>(m) + 1);
  auto settle = [&]() {
    const double half = weight / 2.0;
    while (median != tail && below + list[median].weight <= half) {
      below += list[median].weight;
      belowWeighted += list[median].weight * list[median].target;
      median = list[median].next;
      ++steps;
    }
    while (list[median].previous != 0 && below > half) {
      median = list[median].previous;
      below -= list[median].weight;
      belowWeighted -= list[median].weight * list[median].target;
      ++steps;
    }
  };
  auto record = [&](std::uint32_t slot) {
    if (weight <= 0.0 || list[0].next == tail) return;
    // Past the last node only through rounding: the largest target then stands for the median.
    const bool inside = median != tail;
    const double value = list[inside ? median : list[tail].previous].target;
    const double medianWeight = inside ? list[median].weight : 0.0;
    const double upToWeight = below + medianWeight;
    const double upToWeighted = belowWeighted + medianWeight * value;
    totals[slot] += value * upToWeight - upToWeighted + (weighted - upToWeighted) - value * (weight - upToWeight);
  };

  settle();
  record(fromEnd ? m : 0);
  for (std::uint32_t removed = 1; removed < m; ++removed) {
    const std::uint32_t node = nodeOf_[fromEnd ? m - removed : removed - 1];
    const double w = list[node].weight;
    if (w > 0.0) {
      const double wy = w * list[node].target;
      weight -= w;
      weighted -= wy;
      if (node == median) {
        median = list[median].next;
      } else if (node < median) {  // nodes are ranks + 1, so list order is index order
        below -= w;
        belowWeighted -= wy;
      }
      list[list[node].previous].next = list[node].next;
      list[list[node].next].previous = list[node].previous;
      settle();
      if (steps > stepBudget) return false;
    }
    record(fromEnd ? m - removed : removed);
  }
  return true;
}

}  // namespace qvx
