// The one growth loop shared by the routing tree and the inner trees: a frontier of elements
// that may still be split, and three callbacks supplied by the learner.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/types.hpp"
#include "growth/frontiers.hpp"

namespace qvx {

// An element of the growth loop: a frontier element (keyed for a leaf budget) that knows its
// depth, its impurity and the gain of the split canSplit stored in it.
template <typename T>
concept GrowthElement = frontiers::KeyedElement<T> && requires(const T& element) {
  { element.depth } -> std::convertible_to<std::uint32_t>;
  { element.impurity } -> std::convertible_to<double>;
  { element.gain } -> std::convertible_to<double>;
};

// canSplit(T&, minLeafSize) -> bool: stores the element's best split, true if it has one.
template <typename F, typename T>
concept SplitTest = requires(F& canSplit, T& element, std::uint32_t minLeafSize) {
  { canSplit(element, minLeafSize) } -> std::convertible_to<bool>;
};

// makeChildren(T&) -> std::vector<T>: children with depth + 1 and their own impurity.
template <typename F, typename T>
concept ChildMaker = requires(F& makeChildren, T& element) {
  { makeChildren(element) } -> std::same_as<std::vector<T>>;
};

// attachChildren(T&, std::vector<T>&): records the split in the learner's tree.
template <typename F, typename T>
concept ChildAttacher = requires(F& attachChildren, T& element, std::vector<T>& children) {
  attachChildren(element, children);
};

// Whether growTree asks canSplit about `child`, a child just made (canSplit may still refuse it).
template <GrowthElement T>
bool growthTestsChild(const GrowthConfig& config, const T& child) {
  return child.impurity > config.epsilon && (config.maxDepth == 0 || child.depth < config.maxDepth);
}

// Whether the gain of `element`'s stored split is too small for growTree to take it.
template <GrowthElement T>
bool gainTooSmall(const GrowthConfig& config, const T& element) {
  if (config.rootAtAnyGain && element.depth == 0) return false;
  return config.minGainSplit > element.gain + config.epsilon;
}

template <GrowthElement T, SplitTest<T> CanSplit, ChildMaker<T> MakeChildren, ChildAttacher<T> AttachChildren>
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
    if (gainTooSmall(config, element)) continue;
    if (config.maxDepth != 0 && element.depth >= config.maxDepth) continue;

    std::vector<T> children = makeChildren(element);
    attachChildren(element, children);
    leafCount += children.size() - 1;

    for (T& child : children) {
      if (growthTestsChild(config, child) && canSplit(child, config.minLeafSize)) {
        frontier->push(child);
      }
    }
  }
}

}  // namespace qvx
