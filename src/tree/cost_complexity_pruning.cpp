// Weakest-link cost-complexity pruning: the collapse sequence over node risks, the risks of a
// fitted estimator, and the collapse of its node array into a compact pruned tree.
#include "tree/cost_complexity_pruning.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <set>
#include <sstream>
#include <utility>

#include "common/errors.hpp"

namespace qvx {
namespace {

constexpr std::uint32_t kNoParent = 0xFFFFFFFFu;

// The running state of the sequence, as the weakest-link algorithm keeps it: per node the risk
// of its current subtree's leaves and their count, and the internal nodes left keyed by g.
class WeakestLink {
 public:
  explicit WeakestLink(const PruningInput& input) : input_(input) {
    const std::size_t n = input.children.size();
    assert(input.risk.size() == n);
    parent_.assign(n, kNoParent);
    branchRisk_.assign(n, 0.0);
    leaves_.assign(n, 0);
    key_.assign(n, 0.0);
    collapsed_.assign(n, false);
    for (std::size_t i = 0; i < n; ++i) {
      for (const std::uint32_t child : input.children[i]) {
        assert(child > i && child < n);
        parent_[child] = static_cast<std::uint32_t>(i);
      }
    }
    // Children come after their parents, so one backward pass sums every subtree.
    for (std::size_t i = n; i-- > 0;) {
      if (input.children[i].empty()) {
        branchRisk_[i] = input.risk[i];
        leaves_[i] = 1;
        continue;
      }
      for (const std::uint32_t child : input.children[i]) {
        branchRisk_[i] += branchRisk_[child];
        leaves_[i] += leaves_[child];
      }
      enter(static_cast<std::uint32_t>(i));
    }
  }

  double totalRisk() const { return branchRisk_.empty() ? 0.0 : branchRisk_[0]; }
  bool done() const { return candidates_.empty(); }
  // The smallest g and its node; the set orders ties by node id, the lowest first.
  std::pair<double, std::uint32_t> weakest() const { return *candidates_.begin(); }

  void collapse(std::uint32_t node) {
    // The node and every internal node below it leave the candidates; a node collapsed earlier
    // is a leaf now and ends the walk.
    std::vector<std::uint32_t> stack{node};
    while (!stack.empty()) {
      const std::uint32_t current = stack.back();
      stack.pop_back();
      if (collapsed_[current] || input_.children[current].empty()) continue;
      candidates_.erase({key_[current], current});
      collapsed_[current] = true;
      for (const std::uint32_t child : input_.children[current]) stack.push_back(child);
    }
    // Updated in place along the ancestors rather than summed again: the risk added and the
    // leaves removed are the same for every ancestor.
    const double riskIncrease = input_.risk[node] - branchRisk_[node];
    const std::uint32_t leavesRemoved = leaves_[node] - 1;
    branchRisk_[node] = input_.risk[node];
    leaves_[node] = 1;
    for (std::uint32_t a = parent_[node]; a != kNoParent; a = parent_[a]) {
      candidates_.erase({key_[a], a});
      branchRisk_[a] += riskIncrease;
      leaves_[a] -= leavesRemoved;
      enter(a);
    }
  }

 private:
  void enter(std::uint32_t node) {
    key_[node] = (input_.risk[node] - branchRisk_[node]) / (static_cast<double>(leaves_[node]) - 1.0);
    candidates_.insert({key_[node], node});
  }

  const PruningInput& input_;
  std::vector<std::uint32_t> parent_;
  std::vector<double> branchRisk_;
  std::vector<std::uint32_t> leaves_;
  std::vector<double> key_;
  std::vector<bool> collapsed_;
  std::set<std::pair<double, std::uint32_t>> candidates_;
};

std::vector<double> nodeWeights(const QuorvexTree& tree) {
  const std::vector<ShapeFunctionNode>& nodes = tree.nodes();
  const auto& childIndices = tree.childIndices();
  std::vector<double> weight(nodes.size(), 0.0);
  if (nodes.empty()) return weight;
  for (const double w : nodes[tree.rootIndex()].splitBinWeights) weight[tree.rootIndex()] += w;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const ShapeFunctionNode& node = nodes[i];
    if (node.isLeaf) continue;
    const std::vector<std::uint32_t>& children = childIndices.at(i);
    for (std::size_t b = 0; b < node.binToPartition.size() && b < node.splitBinWeights.size(); ++b) {
      weight.at(children.at(node.binToPartition[b])) += node.splitBinWeights[b];
    }
  }
  return weight;
}

}  // namespace

PruningSequence weakestLinkSequence(const PruningInput& input, double maxAlpha) {
  PruningSequence sequence;
  WeakestLink state(input);
  sequence.initialImpurity = state.totalRisk();
  double previous = 0.0;
  while (!state.done()) {
    const auto [g, node] = state.weakest();
    // As the rule reads: collapse while the weakest link's g is at most alpha. Once one g exceeds
    // it, so does the raised alpha of every later step.
    if (g > maxAlpha) break;
    state.collapse(node);
    previous = std::max(previous, g);
    sequence.steps.push_back({node, previous, state.totalRisk()});
  }
  return sequence;
}

PruningInput pruningInput(const QuorvexTree& tree) {
  if (!tree.isFitted()) throwLogic("cost-complexity pruning: model is not fitted");
  if (tree.rootIndex() != 0) throwInternal("cost-complexity pruning: the root is not node 0");
  const std::vector<double> weight = nodeWeights(tree);
  const double total = weight.empty() ? 0.0 : weight[0];
  PruningInput input;
  input.children = tree.childIndices();
  input.risk.resize(tree.nodes().size());
  for (std::size_t i = 0; i < input.risk.size(); ++i) {
    // A root that is a leaf has no bins to weigh: its share is all of the weight.
    const double share = total > 0.0 ? weight[i] / total : 1.0;
    input.risk[i] = tree.nodes()[i].impurity * share;
  }
  return input;
}

PruningPath costComplexityPruningPath(const QuorvexTree& tree) {
  const PruningSequence sequence = weakestLinkSequence(pruningInput(tree));
  PruningPath path;
  path.alphas.push_back(0.0);
  path.impurities.push_back(sequence.initialImpurity);
  for (const PruningStep& step : sequence.steps) {
    path.alphas.push_back(step.alpha);
    path.impurities.push_back(step.impurity);
  }
  return path;
}

bool QuorvexTree::pruneCostComplexity(double ccpAlpha) {
  if (!std::isfinite(ccpAlpha) || ccpAlpha < 0.0) {
    std::ostringstream message;
    message << "ccp_alpha must be a finite number >= 0; got " << ccpAlpha;
    throwInvalid(message.str());
  }
  const PruningSequence sequence = weakestLinkSequence(pruningInput(*this), ccpAlpha);
  if (sequence.steps.empty()) return false;
  std::vector<bool> collapse(nodes_.size(), false);
  for (const PruningStep& step : sequence.steps) collapse[step.node] = true;
  collapseNodes(collapse);
  return true;
}

void QuorvexTree::collapseNodes(const std::vector<bool>& collapse) {
  const std::size_t n = nodes_.size();
  // Parents come before children, so one forward pass marks every node below a collapse.
  std::vector<bool> removed(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    if (!removed[i] && !collapse[i]) continue;
    for (const std::uint32_t child : childIndices_[i]) removed[child] = true;
  }
  std::vector<std::uint32_t> kept;
  std::vector<std::uint32_t> newId(n, 0);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (removed[i]) continue;
    newId[i] = static_cast<std::uint32_t>(kept.size());
    kept.push_back(i);
  }

  std::vector<ShapeFunctionNode> nodes;
  std::vector<std::vector<std::uint32_t>> children;
  nodes.reserve(kept.size());
  children.reserve(kept.size());
  for (const std::uint32_t old : kept) {
    ShapeFunctionNode& source = nodes_[old];
    if (collapse[old] && !source.isLeaf) {
      // Exactly what growth stores for a leaf: its place, impurity and the partition count.
      ShapeFunctionNode leaf;
      leaf.depth = source.depth;
      leaf.impurity = source.impurity;
      leaf.numPartitions = numPartitions_;
      nodes.push_back(std::move(leaf));
      children.emplace_back();
    } else {
      nodes.push_back(std::move(source));
      std::vector<std::uint32_t> mapped;
      for (const std::uint32_t child : childIndices_[old]) mapped.push_back(newId[child]);
      children.push_back(std::move(mapped));
    }
    nodes.back().id = newId[old];
  }

  discardCompiledPrediction();
  keepNodeTables(kept);
  nodes_ = std::move(nodes);
  childIndices_ = std::move(children);
  rootIndex_ = 0;

  const std::size_t numFeatures = featureImportances_.n_elem;
  resetImportances(numFeatures);
  for (const ShapeFunctionNode& node : nodes_) {
    if (!node.isLeaf) creditImportance(node);
  }
  finalizeImportances();
  compilePrediction();
}

namespace {

template <typename Table>
void keepEntries(Table& table, const std::vector<std::uint32_t>& kept) {
  // A table shorter than the node array (a hand-built model) keeps the entries it has.
  Table result;
  result.reserve(kept.size());
  for (const std::uint32_t old : kept) {
    if (old < table.size()) result.push_back(std::move(table[old]));
  }
  table = std::move(result);
}

}  // namespace

void ClassificationQuorvexTree::keepNodeTables(const std::vector<std::uint32_t>& kept) {
  keepEntries(classCounts_, kept);
}

void RegressionQuorvexTree::keepNodeTables(const std::vector<std::uint32_t>& kept) {
  keepEntries(leafRegressionStats_, kept);
  keepEntries(leafNumSamples_, kept);
  keepEntries(leafPredictions_, kept);
}

}  // namespace qvx
