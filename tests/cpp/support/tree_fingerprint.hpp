// A printable summary of a fitted tree's structure, for comparing two fits for equality.
#pragma once

#include <sstream>
#include <string>

#include "common/types.hpp"
#include "tree/quorvex_tree.hpp"

namespace qvx::testing {

// With `withValues` false only the structure is printed (no impurities or gains).
inline std::string treeFingerprint(const QuorvexTree& tree, bool withValues = true) {
  std::ostringstream out;
  out.precision(17);
  for (const ShapeFunctionNode& node : tree.nodes()) {
    out << node.id << (node.isLeaf ? " leaf" : " split") << " depth " << node.depth;
    if (withValues) out << " impurity " << node.impurity << " gain " << node.gain;
    if (!node.isLeaf) {
      out << " features";
      for (std::uint32_t f : node.features) out << ' ' << f;
      out << " map";
      for (std::uint32_t p : node.binToPartition) out << ' ' << p;
      out << " children";
      for (std::uint32_t c : tree.childIndices().at(node.id)) out << ' ' << c;
    }
    out << '\n';
  }
  return out.str();
}

// Every split node's bins of X, as its discretizer routes them: a discretizer trained on a copy
// of its rows must read the fit's column afterwards.
inline std::string routedBins(const QuorvexTree& tree, const FloatMatrix& X) {
  std::string bins;
  for (const ShapeFunctionNode& node : tree.nodes()) {
    if (node.isLeaf) continue;
    arma::Row<std::uint32_t> out;
    node.innerDiscretizer->binSamples(X, out);
    for (const std::uint32_t bin : out) bins += std::to_string(bin) + ',';
    bins += '\n';
  }
  return bins;
}

}  // namespace qvx::testing
