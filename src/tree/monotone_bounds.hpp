// The monotonic constraints of one fit: the direction of every logical feature and the value
// bounds every node inherits, narrowed at each constrained split to the midpoints between its
// children's values, so that every leaf below a child answers within that child's range.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "branching/monotone_search.hpp"
#include "tree/shape_function_node.hpp"

namespace qvx {

class MonotoneBounds {
 public:
  MonotoneBounds() = default;
  // One direction per logical feature (+1, -1 or 0); empty: the fit has no constraint.
  explicit MonotoneBounds(std::vector<std::int8_t> directions) : directions_(std::move(directions)) {
    active_ = std::any_of(directions_.begin(), directions_.end(), [](std::int8_t d) { return d != 0; });
  }

  bool active() const { return active_; }
  int direction(std::uint32_t feature) const { return feature < directions_.size() ? directions_[feature] : 0; }

  // The bounds of node `id`; the whole line for a node not yet given any (the root).
  ValueBounds of(std::uint32_t id) const { return id < bounds_.size() ? bounds_[id] : ValueBounds{}; }

  // Gives the children of a split node their bounds. A split on an unconstrained feature, or a pair
  // (which never reads a constrained column), passes the node's own down; a constrained split
  // meets neighbouring children at the midpoint of their answers (valueOf(child id) clipped into
  // the node's bounds), so that everything below child i answers between its neighbours' midpoints.
  template <typename ValueOf>
  void passToChildren(const ShapeFunctionNode& node, const std::vector<ShapeFunctionNode>& children,
                      ValueOf valueOf) {
    const ValueBounds parent = of(node.id);
    const int d = node.features.size() == 1 ? direction(node.feature) : 0;
    std::vector<double> values(children.size());
    // The children answer their values clipped into the node's bounds (what the search ordered), so
    // their midpoints stay inside the node's range and every child's range nests in it.
    for (std::size_t i = 0; i < children.size(); ++i) {
      values[i] = std::clamp(valueOf(children[i].id), parent.lower, parent.upper);
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
      ValueBounds child = parent;
      if (d != 0) {
        // For d = +1 the child before holds the smaller values, for d = -1 the larger ones.
        double& towardsPrevious = d > 0 ? child.lower : child.upper;
        double& towardsNext = d > 0 ? child.upper : child.lower;
        if (i > 0) towardsPrevious = boundsMidpoint(values[i - 1], values[i]);
        if (i + 1 < children.size()) towardsNext = boundsMidpoint(values[i], values[i + 1]);
      }
      const std::uint32_t id = children[i].id;
      if (bounds_.size() <= id) bounds_.resize(static_cast<std::size_t>(id) + 1);
      bounds_[id] = child;
    }
  }

  // Every node's answer clipped into its bounds once the tree is grown: clip(id, bounds).
  template <typename Clip>
  void clipAll(std::uint32_t numNodes, Clip clip) const {
    for (std::uint32_t id = 0; id < numNodes; ++id) clip(id, of(id));
  }

 private:
  std::vector<std::int8_t> directions_;
  std::vector<ValueBounds> bounds_;  // by node id
  bool active_ = false;
};

}  // namespace qvx
