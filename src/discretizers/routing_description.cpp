// Reading the routing part of the discretizers' descriptions (the layouts their describe()
// documents) into RoutingDescription.
#include "discretizers/routing_description.hpp"

#include <exception>
#include <string>

#include "common/constants.hpp"
#include "common/plain_data.hpp"

namespace qvx {
namespace {

// Passed as the bound for fields whose real limit depends on the node count; the readers below
// compare the links they follow with n themselves.
constexpr std::uint32_t kMax = 0xFFFFFFFFu;

// Turns linked nodes into a list in visiting order, which can differ from storage order: with next
// links 0 to 2 to 1 and node 1 a leaf, the chain holds the tests of nodes 0 and 2, and chainEndBin
// is bin[1].
RoutingDescription readChain(const PlainReader& reader) {
  const std::vector<std::uint32_t> isLeaf = reader.indices("is_leaf", 1);
  const std::vector<std::uint32_t> bin = reader.indices("bin", kMax);
  const std::vector<std::uint32_t> column = reader.indices("column", kMax);
  const std::vector<std::uint32_t> next = reader.indices("next", kMax);
  const std::size_t n = isLeaf.size();
  RoutingDescription routing;
  if (n == 0 || bin.size() != n || column.size() != n || next.size() != n) return routing;
  // Walked from node 0 as routing does; a chain that does not end in a leaf is not a chain.
  std::size_t node = 0;
  // A chain that visits no node twice reaches its leaf within n visits, so this bound also ends a
  // walk whose next links form a cycle.
  for (std::size_t visited = 0; visited < n; ++visited) {
    if (isLeaf[node] == 1) {
      routing.chainEndBin = bin[node];
      routing.shape = RoutingDescription::Shape::CategoryChain;
      return routing;
    }
    routing.chain.push_back({column[node], bin[node]});
    // The link is checked before it serves as an index; breaking out drops the partly filled chain
    // and gives Shape::Other.
    if (next[node] >= n) break;
    node = next[node];
  }
  return {};
}

// The fields are parallel arrays with one entry per node, so their lengths must agree before the
// loop indexes them together.
RoutingDescription readPairTree(const PlainReader& reader) {
  const std::vector<std::uint32_t> isLeaf = reader.indices("is_leaf", 1);
  const std::size_t n = isLeaf.size();
  const std::vector<std::uint32_t> axis = reader.indices("axis", 1);
  const std::vector<std::uint32_t> kind = reader.indices("split_kind", 1);
  const std::vector<std::uint32_t> column = reader.indices("column", kMax);
  const std::vector<double> threshold = reader.reals("threshold");
  const std::vector<std::uint32_t> left = reader.indices("left", kMax);
  const std::vector<std::uint32_t> right = reader.indices("right", kMax);
  const std::vector<std::uint32_t> missing = reader.indices("missing", kMax);
  const std::vector<std::uint32_t> bin = reader.indices("bin", kMax);
  for (const std::size_t size : {axis.size(), kind.size(), column.size(), threshold.size(), left.size(), right.size(),
                                 missing.size(), bin.size()}) {
    if (size != n) return {};
  }
  if (n == 0) return {};
  RoutingDescription routing;
  routing.pairTree.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    PairTreeNode& node = routing.pairTree[i];
    node.isLeaf = isLeaf[i] == 1;
    node.axis = axis[i];
    node.kind = kind[i];
    node.column = column[i];
    node.threshold = threshold[i];
    node.left = left[i];
    node.right = right[i];
    node.missing = missing[i];
    node.bin = bin[i];
    // Only inner nodes have their links checked. A leaf may hold out-of-range links, so code that
    // walks the nodes must test isLeaf first.
    if (!node.isLeaf && (node.left >= n || node.right >= n || node.missing >= n)) return {};
  }
  routing.shape = RoutingDescription::Shape::PairTree;
  return routing;
}

}  // namespace

RoutingDescription describeRouting(const InnerDiscretizer& discretizer) {
  // Outside the try on purpose: the exception of an untrained discretizer must reach the caller
  // and not become Shape::Other.
  const PlainRecord description = discretizer.describe();
  const PlainReader reader(description, "discretizer");
  try {
    const std::string& kind = reader.text("kind");
    if (kind == "univariate") {
      RoutingDescription routing;
      routing.thresholds = reader.reals("thresholds");
      routing.shape = RoutingDescription::Shape::Thresholds;
      return routing;
    }
    if (kind == "categorical") return readChain(reader);
    if (kind == "pair") return readPairTree(reader);
  } catch (const std::invalid_argument&) {
    // Not in the layout this reader knows: the kind routes through its own binForValues.
  }
  return {};
}

// With chain tests 5 to bin 0 and 4 to bin 1, chainEndBin 2, numBins 4 and routing columns 4, 5,
// 6, the lists are {5}, {4}, {6} and an empty one.
std::vector<std::vector<std::uint32_t>> chainBinCategories(const RoutingDescription& routing,
                                                           const std::vector<std::uint32_t>& routingColumns,
                                                           std::uint32_t numBins) {
  std::vector<std::vector<std::uint32_t>> categories(numBins);
  for (const std::uint32_t column : routingColumns) {
    std::uint32_t bin = routing.chainEndBin;
    for (const CategoryLink& link : routing.chain) {
      if (link.column == column) {
        bin = link.bin;
        // The first matching test decides, as in routing, so a later link for the same column has
        // no effect.
        break;
      }
    }
    // The checked access throws std::out_of_range if a bin is not below numBins.
    categories.at(bin).push_back(column);
  }
  return categories;
}

}  // namespace qvx
