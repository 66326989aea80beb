// WeightedMAETree: AVL insertion and removal with subtree aggregates, and the median query that
// walks one root-to-leaf path instead of visiting every value.
#include "criteria/weighted_mae_tree.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/constants.hpp"
#include "common/errors.hpp"

namespace qvx {
namespace {

// Weights at or below this are treated as absent: such pairs are ignored and such nodes removed.
constexpr double kIgnoredWeight = 1e-15;
// Adding and removing weights of very different sizes (1e9 and 1e-3 on one value) leaves
// residues of the order of the double epsilon times the largest total: this share of it bounds
// them with a wide margin, while a real excess (removing what was never inserted) is far above.
constexpr double kRelativeRoundingTolerance = 1e-9;

// NaN keys order after every number and equal to each other, so that a NaN target gets a node of
// its own (and can be erased again) instead of breaking the search-tree order.
inline bool keyLess(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

}  // namespace

void WeightedMAETree::maintain(Node& node) {
  const std::int32_t hl = node.left ? node.left->height : 0;
  const std::int32_t hr = node.right ? node.right->height : 0;
  node.height = 1 + std::max(hl, hr);
  node.subtreeWeight = node.weight + (node.left ? node.left->subtreeWeight : 0.0) +
                       (node.right ? node.right->subtreeWeight : 0.0);
  node.subtreeWeightedSum = node.weight * node.key + (node.left ? node.left->subtreeWeightedSum : 0.0) +
                            (node.right ? node.right->subtreeWeightedSum : 0.0);
}

void WeightedMAETree::rotateLeft(NodePtr& node) {
  NodePtr pivot = std::move(node->right);
  node->right = std::move(pivot->left);
  maintain(*node);
  pivot->left = std::move(node);
  maintain(*pivot);
  node = std::move(pivot);
}

void WeightedMAETree::rotateRight(NodePtr& node) {
  NodePtr pivot = std::move(node->left);
  node->left = std::move(pivot->right);
  maintain(*node);
  pivot->right = std::move(node);
  maintain(*pivot);
  node = std::move(pivot);
}

void WeightedMAETree::maintainAndRebalance(NodePtr& node) {
  maintain(*node);
  const auto heightOf = [](const NodePtr& n) { return n ? n->height : 0; };
  const std::int32_t balance = heightOf(node->left) - heightOf(node->right);
  if (balance > 1) {
    if (heightOf(node->left->left) < heightOf(node->left->right)) rotateLeft(node->left);
    rotateRight(node);
  } else if (balance < -1) {
    if (heightOf(node->right->right) < heightOf(node->right->left)) rotateRight(node->right);
    rotateLeft(node);
  }
}

void WeightedMAETree::place(NodePtr& node, double value, double weight) {
  if (!node) {
    node = std::make_unique<Node>();
    node->key = value;
    node->weight = weight;
    node->subtreeWeight = weight;
    node->subtreeWeightedSum = weight * value;
    node->height = 1;
    return;
  }
  if (keyLess(value, node->key)) {
    place(node->left, value, weight);
  } else if (keyLess(node->key, value)) {
    place(node->right, value, weight);
  } else {
    node->weight += weight;
  }
  maintainAndRebalance(node);
}

WeightedMAETree::NodePtr WeightedMAETree::detachSmallest(NodePtr& node) {
  if (!node->left) {
    NodePtr smallest = std::move(node);
    node = std::move(smallest->right);
    return smallest;
  }
  NodePtr smallest = detachSmallest(node->left);
  maintainAndRebalance(node);
  return smallest;
}

bool WeightedMAETree::takeOut(NodePtr& node, double value, double weight, double tolerance) {
  if (!node) return false;
  if (keyLess(value, node->key)) {
    if (!takeOut(node->left, value, weight, tolerance)) return false;
  } else if (keyLess(node->key, value)) {
    if (!takeOut(node->right, value, weight, tolerance)) return false;
  } else {
    const double remaining = node->weight - weight;
    // Checked before anything changes, so a failed erase leaves the tree as it was.
    if (remaining < -tolerance) throwInternal("WeightedMAETree::erase: weight underflow");
    if (remaining > kIgnoredWeight) {
      node->weight = remaining;
    } else if (!node->left || !node->right) {
      node = std::move(node->left ? node->left : node->right);
      return true;
    } else {
      NodePtr successor = detachSmallest(node->right);
      successor->left = std::move(node->left);
      successor->right = std::move(node->right);
      node = std::move(successor);
    }
  }
  maintainAndRebalance(node);
  return true;
}

void WeightedMAETree::insert(double value, double weight) {
  if (weight < 0.0) throwInvalid("WeightedMAETree::insert: negative weight");
  if (weight <= kIgnoredWeight) return;
  place(root_, value, weight);
  totalWeight_ += weight;
  totalWeightedSum_ += weight * value;
  peakTotalWeight_ = std::max(peakTotalWeight_, totalWeight_);
}

double WeightedMAETree::roundingTolerance() const {
  return std::max(kIgnoredWeight, kRelativeRoundingTolerance * peakTotalWeight_);
}

void WeightedMAETree::erase(double value, double weight) {
  if (weight < 0.0) throwInvalid("WeightedMAETree::erase: negative weight");
  if (weight <= kIgnoredWeight) return;
  const double tolerance = roundingTolerance();
  // An absent value whose weight is within rounding went with an earlier residue: a node is
  // removed once its weight rounds to (almost) nothing, and this is what was left of it.
  if (!takeOut(root_, value, weight, tolerance) && weight > tolerance) {
    throwInternal("WeightedMAETree::erase: key not found");
  }
  totalWeight_ -= weight;
  totalWeightedSum_ -= weight * value;
  // A tree emptied but for rounding residues is empty: a residue total would divide residue sums
  // into a meaningless deviation.
  if (!root_ || std::abs(totalWeight_) <= tolerance) {
    totalWeight_ = 0.0;
    totalWeightedSum_ = 0.0;
  }
  if (std::abs(totalWeightedSum_) < kIgnoredWeight) totalWeightedSum_ = 0.0;
}

void WeightedMAETree::insert_batch(std::span<const float> values, std::span<const float> weights) {
  if (values.size() != weights.size()) {
    throwInvalid("WeightedMAETree::insert_batch: ys/ws size mismatch");
  }
  for (std::size_t i = 0; i < values.size(); ++i) insert(values[i], weights[i]);
}

void WeightedMAETree::remove_batch(std::span<const float> values, std::span<const float> weights) {
  if (values.size() != weights.size()) {
    throwInvalid("WeightedMAETree::remove_batch: ys/ws size mismatch");
  }
  for (std::size_t i = 0; i < values.size(); ++i) erase(values[i], weights[i]);
}

MedianAndDeviation WeightedMAETree::medianAndDeviation() const {
  const double total = totalWeight_;
  const double weightedSum = totalWeightedSum_;
  if (!root_ || total <= 0.0) return {};
  const double half = total / 2.0;

  // The first value in increasing order whose cumulative weight strictly exceeds half.
  const Node* medianNode = nullptr;
  double before = 0.0;
  double prefix = 0.0;
  for (const Node* node = root_.get(); node != nullptr;) {
    const double c = prefix + (node->left ? node->left->subtreeWeight : 0.0);
    if (c > half) {
      node = node->left.get();
    } else if (c + node->weight > half) {
      medianNode = node;
      before = c;
      break;
    } else {
      prefix = c + node->weight;
      node = node->right.get();
    }
  }
  if (medianNode == nullptr) {  // only through rounding: the largest value
    medianNode = root_.get();
    while (medianNode->right) medianNode = medianNode->right.get();
    before = total - medianNode->weight;
  }

  const double e = medianNode->key;
  double m = e;
  if (std::abs(before - half) <= kHalfTieTolerance) {
    const Node* predecessor = nullptr;
    for (const Node* node = root_.get(); node != nullptr;) {
      if (keyLess(node->key, e)) {
        predecessor = node;
        node = node->right.get();
      } else {
        node = node->left.get();
      }
    }
    if (predecessor != nullptr) m = (predecessor->key + e) / 2.0;
  }

  // Weight and weighted sum of the keys strictly below m.
  double weightBelow = 0.0;
  double sumBelow = 0.0;
  for (const Node* node = root_.get(); node != nullptr;) {
    if (keyLess(node->key, m)) {
      weightBelow += node->weight + (node->left ? node->left->subtreeWeight : 0.0);
      sumBelow += node->weight * node->key + (node->left ? node->left->subtreeWeightedSum : 0.0);
      node = node->right.get();
    } else {
      node = node->left.get();
    }
  }

  double weightAt = 0.0;
  double sumAt = 0.0;
  if (std::abs(m - e) <= kHalfTieTolerance) {
    weightAt = medianNode->weight;
    sumAt = medianNode->weight * e;
  } else {
    for (const Node* node = root_.get(); node != nullptr;) {
      if (keyLess(m, node->key)) {
        node = node->left.get();
      } else if (keyLess(node->key, m)) {
        node = node->right.get();
      } else {
        weightAt = node->weight;
        sumAt = node->weight * node->key;
        break;
      }
    }
  }

  const double deviation =
      ((weightedSum - sumBelow - sumAt) - (total - weightBelow - weightAt) * m + (weightBelow * m - sumBelow)) / total;
  return {m, deviation};
}

double WeightedMAETree::meanAbsoluteDeviation() const { return medianAndDeviation().deviation; }

namespace {

template <typename NodeT>
std::size_t countNodes(const NodeT* node) {
  return node ? 1 + countNodes(node->left.get()) + countNodes(node->right.get()) : 0;
}

// Returns the subtree height; lower/upper bound the keys allowed in this subtree.
template <typename NodeT>
std::int32_t checkSubtree(const NodeT* node, const double* lower, const double* upper) {
  if (!node) return 0;
  const auto fail = [&](const std::string& what) {
    throwLogic("WeightedMAETree invariant broken at key " + std::to_string(node->key) + ": " + what);
  };
  if ((lower && !keyLess(*lower, node->key)) || (upper && !keyLess(node->key, *upper))) fail("key order");
  if (!(node->weight > kIgnoredWeight)) fail("node weight not above 1e-15");
  const std::int32_t hl = checkSubtree(node->left.get(), lower, &node->key);
  const std::int32_t hr = checkSubtree(node->right.get(), &node->key, upper);
  if (std::abs(hl - hr) > 1) fail("child heights differ by more than 1");
  if (node->height != 1 + std::max(hl, hr)) fail("stored height");
  // The aggregates are recomputed in exactly this order, so they must match bit for bit.
  const double weight = node->weight + (node->left ? node->left->subtreeWeight : 0.0) +
                        (node->right ? node->right->subtreeWeight : 0.0);
  const double weightedSum = node->weight * node->key + (node->left ? node->left->subtreeWeightedSum : 0.0) +
                             (node->right ? node->right->subtreeWeightedSum : 0.0);
  if (!(weight == node->subtreeWeight)) fail("subtreeWeight");
  if (!(weightedSum == node->subtreeWeightedSum) && !std::isnan(weightedSum)) fail("subtreeWeightedSum");
  return node->height;
}

}  // namespace

std::size_t WeightedMAETree::distinctValues() const { return countNodes(root_.get()); }

std::int32_t WeightedMAETree::height() const { return root_ ? root_->height : 0; }

void WeightedMAETree::checkInvariants() const { checkSubtree(root_.get(), nullptr, nullptr); }

}  // namespace qvx
