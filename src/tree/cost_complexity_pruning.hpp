// Weakest-link cost-complexity pruning over whole nodes of a fitted routing tree: the sequence
// of subtrees that collapsing the internal node of smallest g(t) gives, and its path of alphas.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "tree/quorvex_tree.hpp"

namespace qvx {

// What weakest-link pruning reads of a tree. Node 0 is the root and every child comes after its
// parent (the order growth and restore both guarantee).
struct PruningInput {
  std::vector<std::vector<std::uint32_t>> children;  // per node, its children; empty for a leaf
  std::vector<double> risk;  // per node, R(t): its impurity times its share of the training weight
};

// One collapse of the sequence.
struct PruningStep {
  std::uint32_t node = 0;  // the internal node made a leaf (its subtree goes)
  // g(node) when it collapsed, raised to the previous step's alpha if rounding put it below:
  // the smallest alpha whose pruned tree includes this step, so alphas never decrease.
  double alpha = 0.0;
  double impurity = 0.0;  // total risk of the leaves once the node has collapsed
};

struct PruningSequence {
  double initialImpurity = 0.0;  // total risk of the leaves of the whole tree
  std::vector<PruningStep> steps;
};

// The collapses in order: g(t) = (R(t) - R(T_t)) / (leaves(T_t) - 1) over the internal nodes t
// left, the smallest first, ties to the lowest node id. Stops before the first step whose g
// exceeds maxAlpha (with the default, at the root alone).
PruningSequence weakestLinkSequence(const PruningInput& input,
                                    double maxAlpha = std::numeric_limits<double>::infinity());

// The pruning input of a fitted estimator. A node's weight is the sum of its parent's bin
// weights routed to it (the root's, of its own bins), so both tasks and every criterion read
// the same training weights the split search saw.
PruningInput pruningInput(const QuorvexTree& tree);

// The path of a fitted estimator: alphas (0 first) and total leaf impurities of every tree of
// the sequence, from the tree itself to its root alone.
struct PruningPath {
  std::vector<double> alphas;
  std::vector<double> impurities;
};
PruningPath costComplexityPruningPath(const QuorvexTree& tree);

}  // namespace qvx
