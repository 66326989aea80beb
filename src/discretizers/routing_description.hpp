// What a trained discretizer's plain-data description (InnerDiscretizer::describe) says about
// routing, read into one typed shape: the fast predictor compiles it and the tree export shows it,
// so neither needs to know the concrete discretizer classes.
#pragma once

#include <cstdint>
#include <vector>

#include "discretizers/inner_discretizer.hpp"
#include "discretizers/pair_discretizer.hpp"

namespace qvx {

// One test of a category chain: a sample whose `column` is active goes to `bin`.
struct CategoryLink {
  std::uint32_t column = 0;  // physical one-hot column
  std::uint32_t bin = 0;
};

struct RoutingDescription {
  enum class Shape {
    Thresholds,     // one continuous column cut at `thresholds`; non-finite values in the last bin
    CategoryChain,  // one-hot columns tested in `chain` order; no active column: the last bin
    PairTree,       // a pair tree over two logical features
    Other,          // a kind this reader does not know: route through binForValues
  };
  Shape shape = Shape::Other;
  std::vector<double> thresholds;      // Thresholds: inclusive upper bound per learned bin, the last +inf
  std::vector<CategoryLink> chain;     // CategoryChain: the tests in the order routing makes them
  std::uint32_t chainEndBin = 0;       // CategoryChain: the bin when some column but no tested one is active
  std::vector<PairTreeNode> pairTree;  // PairTree: the nodes in storage order, the root first
};

// Reads the description of a trained discretizer. A kind it does not know, or a description that
// does not read as its kind, gives Shape::Other; an untrained discretizer throws as describe() does.
RoutingDescription describeRouting(const InnerDiscretizer& discretizer);

// For every bin of a category chain, the routing columns that a sample with only that column
// active reaches, in routing order; `numBins` includes the reserved missing-category bin, whose
// list stays empty.
std::vector<std::vector<std::uint32_t>> chainBinCategories(const RoutingDescription& routing,
                                                           const std::vector<std::uint32_t>& routingColumns,
                                                           std::uint32_t numBins);

}  // namespace qvx
