// Test helper: the four growth limits every inner discretizer's train() takes, in its argument order.
#pragma once

#include <cstdint>

namespace qvx::testing {

// No default values: the discretizer tests train with different minimum gains, so each names all
// four (a brace list `{}` or a default-constructed value does not compile).
struct InnerLimits {
  constexpr InnerLimits(std::uint32_t minLeafSize, double minGainSplit, std::uint32_t maxDepth,
                        std::uint32_t maxLeafNodes)
      : minLeafSize(minLeafSize), minGainSplit(minGainSplit), maxDepth(maxDepth), maxLeafNodes(maxLeafNodes) {}

  std::uint32_t minLeafSize;
  double minGainSplit;
  std::uint32_t maxDepth;      // 0: no limit
  std::uint32_t maxLeafNodes;  // 0: no limit
};

}  // namespace qvx::testing
