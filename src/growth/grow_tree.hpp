// The one growth loop shared by the routing tree and the inner trees: a frontier of elements
// that may still be split, and three callbacks supplied by the learner.
#pragma once

#include <memory>
#include <vector>

#include "common/types.hpp"
#include "growth/frontiers.hpp"

namespace qvx {

// T needs `depth`, `impurity` and `gain`.
//   canSplit(T&, minLeafSize) -> bool     stores the element's best split, true if it has one
//   makeChildren(T&) -> std::vector<T>    children with depth + 1 and their own impurity
//   attachChildren(T&, std::vector<T>&)   records the split in the learner's tree
template <typename T, typename CanSplit, typename MakeChildren, typename AttachChildren>
void growTree(const GrowthConfig& config, T root, CanSplit canSplit, MakeChildren makeChildren,
              AttachChildren attachChildren) {
  std::unique_ptr<frontiers::IFrontier<T>> frontier;
  if (config.maxLeafNodes != 0) {
    frontier = std::make_unique<frontiers::Heap<T>>();
  } else {
    frontier = std::make_unique<frontiers::Stack<T>>();
  }

  // Counts every element created and not split, including those never pushed.
  std::uint64_t leafCount = 0;
  if (root.impurity > config.epsilon && canSplit(root, config.minLeafSize)) {
    frontier->push(root);
    leafCount = 1;
  }

  while (!frontier->empty()) {
    if (config.maxLeafNodes != 0 && leafCount >= config.maxLeafNodes) break;
    T element = frontier->top();
    frontier->pop();
    if (config.epsilon >= element.impurity) continue;
    if (config.minGainSplit > element.gain + config.epsilon) continue;
    if (config.maxDepth != 0 && element.depth >= config.maxDepth) continue;

    std::vector<T> children = makeChildren(element);
    attachChildren(element, children);
    leafCount += children.size() - 1;

    for (T& child : children) {
      if (child.impurity > config.epsilon && (config.maxDepth == 0 || child.depth < config.maxDepth) &&
          canSplit(child, config.minLeafSize)) {
        frontier->push(child);
      }
    }
  }
}

}  // namespace qvx
