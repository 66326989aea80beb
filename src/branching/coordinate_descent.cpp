// Randomised coordinate descent over the bins of one branch assignment.
#include "branching/coordinate_descent.hpp"

#include <algorithm>
#include <numeric>
#include <span>

namespace qvx {

// Randomised coordinate descent over bins. `order` is scratch reused across calls, so a pass
// allocates nothing; every move is one removeLeaf / addLeaf pair per candidate partition. With
// limits near 2^32 a pass count has no practical end: only `stop` ends such a search.
void coordinateDescent(BranchAssignment& assignment, Rng& rng, std::uint32_t maxIters, std::uint32_t patience,
                       bool holdOutLastBin, std::vector<std::uint32_t>& order, StopPoller& stop) {
  const auto numBins = static_cast<std::uint32_t>(assignment.assignments.size());
  const std::uint32_t k = assignment.numPartitions;
  if (numBins < 2) return;
  const std::uint32_t lastBin = numBins - 1;
  const std::uint32_t active = holdOutLastBin ? numBins - 1 : numBins;
  if (holdOutLastBin) assignment.removeLeaf(lastBin);

  if (maxIters > 0) {
    std::uint32_t passes = 0;
    std::uint32_t unchangedPasses = 0;
    while (true) {
      order.resize(active);
      std::iota(order.begin(), order.end(), 0u);
      shuffleFromFront(std::span<std::uint32_t>(order), rng);
      bool changed = false;
      stop.advance(active);
      for (const std::uint32_t bin : order) {
        // A move costs at least one update per partition; the absolute-error backends also
        // visit the bin's samples.
        stop.advance(static_cast<std::uint64_t>(k) * (1 + assignment.leafSampleCounts[bin]));
        double best = assignment.objective();
        const std::uint32_t current = assignment.assignments[bin];
        std::uint32_t target = current;
        assignment.removeLeaf(bin);
        for (std::uint32_t p = 0; p < k; ++p) {
          if (p == current) continue;
          assignment.addLeaf(bin, p);
          const double value = assignment.objective();
          // Strict improvement only: a bin never moves on a tie, and the first best partition wins.
          if (value < best) {
            best = value;
            target = p;
            changed = true;
          }
          assignment.removeLeaf(bin);
        }
        assignment.addLeaf(bin, target);
      }
      ++passes;
      unchangedPasses = changed ? 0 : unchangedPasses + 1;
      if (unchangedPasses >= patience || passes >= maxIters) break;
    }
  }

  if (holdOutLastBin) {
    // Start from the largest partition (lowest index among equals), then take the first strictly better one.
    const auto& counts = assignment.partitionSampleCounts;
    const auto start = static_cast<std::uint32_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    assignment.addLeaf(lastBin, start);
    double best = assignment.objective();
    assignment.removeLeaf(lastBin);
    std::uint32_t keep = start;
    for (std::uint32_t p = 0; p < k; ++p) {
      assignment.addLeaf(lastBin, p);
      const double value = assignment.objective();
      if (value < best) {
        best = value;
        keep = p;
      }
      assignment.removeLeaf(lastBin);
    }
    assignment.addLeaf(lastBin, keep);
  }
}

}  // namespace qvx
