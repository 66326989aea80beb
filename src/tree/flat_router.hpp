// The compiled form of a fitted outer tree for prediction: one flat node array whose internal
// nodes read their routing columns straight from a sample's column of X and search plain arrays
// (thresholds, category tests, pair trees) without a virtual call, with every bin already mapped
// to the child node it leads to.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/fit_control.hpp"
#include "common/types.hpp"
#include "tree/flat_bounds.hpp"
#include "tree/shape_function_node.hpp"

namespace qvx {

class FlatRouter {
 public:
  // Compiles a fitted node array, or returns null when some internal node reachable from the
  // root cannot be compiled exactly (no discretizer, a bin, partition or child out of range, a
  // routing layout it does not recognise): prediction then routes node by node, which also
  // raises the errors such a tree deserves. `features` are the estimator's logical features.
  static std::unique_ptr<const FlatRouter> compile(const std::vector<ShapeFunctionNode>& nodes,
                                                   const std::vector<std::vector<std::uint32_t>>& childIndices,
                                                   std::uint32_t rootIndex, const std::vector<FeatureInfo>& features);

  // Rows X must have: one more than the largest routing column.
  std::uint32_t requiredRows() const { return requiredRows_; }
  // leaves[i] = id of the leaf column first + i of X reaches, for i < count; X.n_rows >=
  // requiredRows(). False when a discretizer routed through binForValues failed or gave a bin out
  // of range: the caller then routes node by node, which raises the error.
  bool route(const FloatMatrix& X, arma::uword first, arma::uword count, std::uint32_t* leaves, StopPoller& stop) const;

 private:
  // A leaf is compiled as a Thresholds node without bounds that leads to itself, so a block of
  // samples walks all-threshold trees without a branch on the node kind.
  enum class Kind : std::uint8_t { Leaf, Thresholds, CategoryChain, PairTree, Generic };
  struct Node {
    // What a Thresholds step reads comes first, within 32 bytes.
    Kind kind = Kind::Leaf;
    std::uint32_t column = 0;  // Thresholds: the row of X read
    std::uint32_t count = 0;   // entries at `begin` (Thresholds: kept bounds; CategoryChain: tests)
    // Into binChild_: the node id every bin leads to; for Thresholds, the node id of every
    // interval (count + 1 entries) and then of non-finite values.
    std::uint32_t binChildBegin = 0;
    FlatBounds::List bounds;  // Thresholds: the kept bounds in bounds_
    std::uint32_t numBins = 0;
    std::uint32_t begin = 0;         // into links_, pairNodes_ or generic_
    std::uint32_t columnsBegin = 0;  // into columns_: the routing columns (CategoryChain, PairTree, Generic)
    std::uint32_t numColumns = 0;
    std::uint32_t chainEndBin = 0;             // CategoryChain
    std::uint32_t axisOffsets[3] = {0, 0, 0};  // PairTree: routing positions of each axis
    bool axisCategorical[2] = {false, false};  // PairTree
  };
  // A category test by routing position rather than column.
  struct Link {
    std::uint32_t position = 0;
    std::uint32_t bin = 0;
  };
  // A pair tree node with its split column resolved to a routing position and a row of X.
  enum class PairStep : std::uint8_t {
    Leaf,
    Threshold,  // a threshold split whose axis is that one continuous column: missing = not finite
    General,    // anything else: the axis decides what is missing, then the split its side
  };
  struct PairNode {
    PairStep step = PairStep::Leaf;
    bool categorySplit = false;
    std::uint32_t axis = 0;
    std::uint32_t position = 0;
    std::uint32_t row = 0;  // the row of X at `position`
    double threshold = 0.0;
    std::uint32_t next[3] = {0, 0, 0};  // left, right, missing
    std::uint32_t bin = 0;
  };

  // Pair trees whose every step is one threshold on one continuous column become Thresholds
  // nodes of one bound each (left, right, missing), walked like every other level.
  void inlinePairTrees();
  // Thresholds: the interval of the value (count + 1 for a non-finite value).
  std::uint32_t intervalOf(const Node& node, float value) const;
  // The bin of a CategoryChain, PairTree or Generic node; numBins when a Generic discretizer fails.
  std::uint32_t binOf(const Node& node, const float* sample, std::vector<float>& values) const;
  std::uint32_t pairBinOf(const Node& node, const float* sample) const;

  std::vector<Node> nodes_;
  FlatBounds bounds_;
  std::vector<Link> links_;
  std::vector<PairNode> pairNodes_;
  std::vector<std::uint32_t> columns_;
  std::vector<std::uint32_t> binChild_;
  // Generic nodes keep their discretizer (shared with the fitted node) and route through it.
  std::vector<std::shared_ptr<InnerDiscretizer>> generic_;
  std::uint32_t root_ = 0;
  std::uint32_t requiredRows_ = 0;
};

}  // namespace qvx
