// WeightedMAETree: a weighted multiset of target values (AVL tree with subtree weight sums) that
// answers its weighted median and mean absolute deviation in O(log n) as pairs come and go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qvx {

struct MedianAndDeviation {
  double median = 0.0;
  double deviation = 0.0;  // weighted mean absolute deviation around the median
};

class WeightedMAETree {
 public:
  WeightedMAETree() = default;
  ~WeightedMAETree() = default;
  WeightedMAETree(WeightedMAETree&&) noexcept = default;
  WeightedMAETree& operator=(WeightedMAETree&&) noexcept = default;
  WeightedMAETree(const WeightedMAETree&) = delete;
  WeightedMAETree& operator=(const WeightedMAETree&) = delete;

  // A weight of at most 1e-15 is ignored; a negative weight throws std::invalid_argument.
  void insert(double value, double weight);
  // Throws std::runtime_error when the value is absent or more weight is removed than present,
  // beyond rounding: a tolerance relative to the largest total weight the tree has held, so that
  // removing pairs that were inserted never throws, however different their weights. A total
  // left within that tolerance of zero counts as an empty tree.
  void erase(double value, double weight);
  // Pairs applied in order; a failing pair stops the batch with the earlier pairs applied.
  void insert_batch(std::span<const float> values, std::span<const float> weights);
  void remove_batch(std::span<const float> values, std::span<const float> weights);

  // (0, 0) for an empty tree or a total weight of at most 0.
  MedianAndDeviation medianAndDeviation() const;
  double meanAbsoluteDeviation() const;

  bool empty() const { return root_ == nullptr; }
  double totalWeight() const { return totalWeight_; }
  double totalWeightedSum() const { return totalWeightedSum_; }
  std::size_t distinctValues() const;
  std::int32_t height() const;
  // Test hook: throws std::logic_error naming the first broken invariant (key order, heights,
  // AVL balance, subtree aggregates, node weights above the ignore threshold).
  void checkInvariants() const;

 private:
  struct Node;
  using NodePtr = std::unique_ptr<Node>;
  struct Node {
    double key = 0.0;
    double weight = 0.0;              // total weight of this value, always above 1e-15
    double subtreeWeight = 0.0;       // weight plus both children's subtreeWeight
    double subtreeWeightedSum = 0.0;  // weight * key plus both children's subtreeWeightedSum
    std::int32_t height = 1;          // 1 for a node without children
    NodePtr left;                     // keys strictly smaller
    NodePtr right;                    // keys strictly larger
  };

  static void maintain(Node& node);
  static void rotateLeft(NodePtr& node);
  static void rotateRight(NodePtr& node);
  static void maintainAndRebalance(NodePtr& node);
  static void place(NodePtr& node, double value, double weight);
  // False when the value is absent; throws on an underflow beyond `tolerance`.
  static bool takeOut(NodePtr& node, double value, double weight, double tolerance);
  double roundingTolerance() const;
  static NodePtr detachSmallest(NodePtr& node);

  NodePtr root_;
  double totalWeight_ = 0.0;       // inserted minus removed weight, kept apart from the nodes
  double totalWeightedSum_ = 0.0;  // inserted minus removed weight * value
  double peakTotalWeight_ = 0.0;   // the largest totalWeight_ so far: the scale of rounding residues
};

}  // namespace qvx
