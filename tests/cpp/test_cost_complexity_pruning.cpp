// Weakest-link pruning: hand-worked multiway trees, the sequence against brute force on random
// trees, and pruned fits that restore as valid models and refuse a bad alpha.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/random.hpp"
#include "support/expect_error.hpp"
#include "support/fit_inputs.hpp"
#include "tree/cost_complexity_pruning.hpp"
#include "tree/model_state.hpp"

namespace qvx {
namespace {

// Checks the order in which a multiway tree's inner nodes collapse as the complexity penalty
// grows. The sequence function runs on hand-worked trees, then on random trees against a slow
// recomputation that shares none of its code. The last test goes through fitted estimators: it
// reads the pruning path, prunes at one of its alphas, then describes and restores the result.
// Throughout, g(t) is a node's risk minus the risk of the leaves below it, divided by the number
// of those leaves minus one.
constexpr double kInf = std::numeric_limits<double>::infinity();

// One collapse: the node that becomes a leaf, the alpha at which it does, and the summed risk of
// the leaves left afterwards.
struct ExpectedStep {
  std::uint32_t node;
  double alpha;
  double impurity;
};

// initialImpurity is the leaf risk before any collapse; in threeWay that is 0.125 + 0.0625 +
// 0.0625 + 0.125 = 0.375, whatever the root's risk. maxAlpha is inclusive: 0.0625 still admits a
// step at 0.0625, 0.0624 does not.
struct SequenceCase {
  std::string name;
  PruningInput input;
  double maxAlpha;
  double initialImpurity;
  std::vector<ExpectedStep> steps;
};

// Risks are dyadic, so every g below is exact.
PruningInput threeWay(double rootRisk) {
  // 0 -> {1, 2, 3}, 1 -> {4, 5}
  return {{{1, 2, 3}, {4, 5}, {}, {}, {}, {}}, {rootRisk, 0.25, 0.125, 0.0625, 0.0625, 0.125}};
}

// At first g(1) = g(2) = 0.25 - 0.125 = 0.125, below g(0) = (0.75 - 0.25) / 3. Once both have
// collapsed the root has two leaves, so g(0) = (0.75 - 0.5) / 1 = 0.25.
const PruningInput kTwins{{{1, 2}, {3, 4}, {5, 6}, {}, {}, {}, {}}, {0.75, 0.25, 0.25, 0.0625, 0.0625, 0.0625, 0.0625}};

TEST(WeakestLinkSequence, HandWorkedTrees) {
  const SequenceCase cases[] = {
      // g(1) = (0.25 - 0.1875) / 1, g(0) = (0.75 - 0.375) / 3; then g(0) = (0.75 - 0.4375) / 2.
      {"inner node first", threeWay(0.75), kInf, 0.375, {{1, 0.0625, 0.4375}, {0, 0.15625, 0.75}}},
      // g(0) = (0.5 - 0.375) / 3 < g(1): the root goes first and takes node 1 with it.
      {"root first", threeWay(0.5), kInf, 0.375, {{0, 0.125 / 3, 0.5}}},
      {"stops at an alpha equal to a step's", threeWay(0.75), 0.0625, 0.375, {{1, 0.0625, 0.4375}}},
      {"stops below the first step", threeWay(0.75), 0.0624, 0.375, {}},
      // Nodes 1 and 2 have the same g: the lower id collapses first.
      {"ties to the lowest id", kTwins, kInf, 0.25, {{1, 0.125, 0.375}, {2, 0.125, 0.5}, {0, 0.25, 0.75}}},
      {"a root alone", {std::vector<std::vector<std::uint32_t>>(1), {0.5}}, kInf, 0.5, {}},
  };
  for (const SequenceCase& c : cases) {
    const PruningSequence sequence = weakestLinkSequence(c.input, c.maxAlpha);
    EXPECT_EQ(sequence.initialImpurity, c.initialImpurity) << c.name;
    // Stops the test on a length mismatch, since the loop below indexes both vectors by the same
    // i.
    ASSERT_EQ(sequence.steps.size(), c.steps.size()) << c.name;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(sequence.steps[i].node, c.steps[i].node) << c.name << ", step " << i;
      EXPECT_DOUBLE_EQ(sequence.steps[i].alpha, c.steps[i].alpha) << c.name << ", step " << i;
      EXPECT_DOUBLE_EQ(sequence.steps[i].impurity, c.steps[i].impurity) << c.name << ", step " << i;
    }
  }
}

// With a 64-bit draw, the shift leaves 53 bits, as many as a double's significand holds, so the
// product is exact and lies in [0, 1).
double uniform01(Rng& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

// A random tree of 2- to 4-way splits, children after parents; a node's risk is at least its
// children's sum, as impurity decreasing splits give.
PruningInput randomTree(Rng& rng) {
  PruningInput input{std::vector<std::vector<std::uint32_t>>(1), {1.0}};
  // The node list doubles as the work queue: children are appended while open moves forward, so a
  // parent's id is below its children's. The size is checked only between splits, so a tree can
  // end with up to 43 nodes.
  for (std::size_t open = 0; open < input.children.size() && input.children.size() < 40; ++open) {
    // The root is exempt, so every tree has at least one inner node and the sequence at least one
    // step.
    if (open > 0 && uniform01(rng) < 0.35) continue;
    const std::uint32_t arity = 2 + static_cast<std::uint32_t>(uniformBelow(rng, 3));
    std::vector<double> shares(arity);
    double sum = 0.0;
    for (double& share : shares) sum += (share = 0.1 + uniform01(rng));
    // The children together keep 30% to 99% of the parent's risk, so each split lowers it and g
    // stays positive.
    const double kept = input.risk[open] * (0.3 + 0.69 * uniform01(rng));
    for (std::uint32_t k = 0; k < arity; ++k) {
      // The current size is the id of the child appended on the next line, so this must come
      // first. children[open] is indexed afresh each time because that append may reallocate the
      // vector.
      input.children[open].push_back(static_cast<std::uint32_t>(input.children.size()));
      input.children.emplace_back();
      input.risk.push_back(kept * shares[k] / sum);
    }
  }
  return input;
}

// Every step from scratch: the subtree sums of the current tree and the node of smallest g.
PruningSequence bruteForce(const PruningInput& input) {
  std::set<std::uint32_t> collapsed;
  struct Sums {
    double risk = 0.0;
    std::uint32_t leaves = 0;
  };
  // Adds up risk and leaf count below a node. A collapsed node counts as one leaf with its own
  // risk, and nothing beneath it is visited. The lambda receives itself as self because it cannot
  // name itself.
  const auto sums = [&](auto&& self, std::uint32_t node) -> Sums {
    if (input.children[node].empty() || collapsed.count(node) != 0) return {input.risk[node], 1};
    Sums total;
    for (const std::uint32_t child : input.children[node]) {
      const Sums part = self(self, child);
      total.risk += part.risk;
      total.leaves += part.leaves;
    }
    return total;
  };
  // Collects the nodes that can still collapse. The root is among them until it collapses itself,
  // which empties the list and ends the outer loop.
  const auto inner = [&](auto&& self, std::uint32_t node, std::vector<std::uint32_t>& out) -> void {
    if (input.children[node].empty() || collapsed.count(node) != 0) return;
    out.push_back(node);
    for (const std::uint32_t child : input.children[node]) self(self, child, out);
  };
  PruningSequence sequence;
  sequence.initialImpurity = sums(sums, 0).risk;
  double previous = 0.0;
  for (;;) {
    std::vector<std::uint32_t> candidates;
    inner(inner, 0, candidates);
    if (candidates.empty()) return sequence;
    std::uint32_t weakest = 0;
    double smallest = kInf;
    for (const std::uint32_t t : candidates) {
      const Sums below = sums(sums, t);
      // A candidate has at least two leaves below it, so the divisor is never zero.
      const double g = (input.risk[t] - below.risk) / (below.leaves - 1.0);
      // Candidates arrive in depth-first order, not by id, so equal g needs the explicit id
      // comparison to pick the lowest.
      if (g < smallest || (g == smallest && t < weakest)) {
        smallest = g;
        weakest = t;
      }
    }
    collapsed.insert(weakest);
    // Keeps the alphas from decreasing: if rounding makes a later g slightly smaller than an
    // earlier one, the earlier alpha is repeated.
    previous = std::max(previous, smallest);
    sequence.steps.push_back({weakest, previous, sums(sums, 0).risk});
  }
}

// Without a maximum alpha the sequence must run down to the root. Nodes must match exactly; alphas
// and impurities get a tolerance, since adding the same doubles in another order can round
// differently.
TEST(WeakestLinkSequence, MatchesBruteForceOnRandomTrees) {
  Rng rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    const PruningInput input = randomTree(rng);
    const PruningSequence expected = bruteForce(input);
    const PruningSequence actual = weakestLinkSequence(input);
    ASSERT_EQ(actual.steps.size(), expected.steps.size()) << "trial " << trial;
    for (std::size_t i = 0; i < expected.steps.size(); ++i) {
      EXPECT_EQ(actual.steps[i].node, expected.steps[i].node) << "trial " << trial << ", step " << i;
      EXPECT_NEAR(actual.steps[i].alpha, expected.steps[i].alpha, 1e-12) << "trial " << trial << ", step " << i;
      EXPECT_NEAR(actual.steps[i].impurity, expected.steps[i].impurity, 1e-12) << "trial " << trial;
    }
  }
}

struct FitData {
  FloatMatrix X;
  LabelMatrix labels;
  FloatMatrix targets;
};

// Samples are columns, features rows. Labels and targets come from one signal, so both kinds of
// tree learn the same structure: features 0.3 and 0.4 with a noise draw of 0.5 give 0.3 + 0.2 +
// 0.2 = 0.7, which is class 1 and target 0.7. The fixed seed makes the data repeatable.
FitData noisyData(std::uint32_t n) {
  Rng rng(5);
  FitData data{FloatMatrix(2, n), LabelMatrix(1, n), FloatMatrix(1, n)};
  for (std::uint32_t j = 0; j < n; ++j) {
    data.X(0, j) = static_cast<float>(uniform01(rng));
    data.X(1, j) = static_cast<float>(uniform01(rng));
    const double signal = data.X(0, j) + 0.5 * data.X(1, j) + 0.4 * uniform01(rng);
    data.labels(0, j) = signal < 0.6 ? 0u : (signal < 1.0 ? 1u : 2u);
    data.targets(0, j) = static_cast<float>(signal);
  }
  return data;
}

// Prunes at the middle of the path and checks the pruned model: as many leaves as the path
// says, a valid model by the restore's structural checks, and the same answers once restored.
template <typename Tree, typename Targets>
void checkPrunedFit(Tree tree, Tree restored, const FitData& data, const Targets& y, const std::string& name) {
  tree.fit(data.X, y, testing::unitWeights(data.X.n_cols), {testing::continuous(0), testing::continuous(1)});
  const PruningPath path = costComplexityPruningPath(tree);
  // At least four entries put the middle index at 2 or higher, away from the start of the path.
  ASSERT_GE(path.alphas.size(), 4u) << name;
  const std::size_t step = path.alphas.size() / 2;
  const std::uint32_t leavesBefore = tree.numLeaves();
  ASSERT_TRUE(tree.pruneCostComplexity(path.alphas[step])) << name;
  EXPECT_LT(tree.numLeaves(), leavesBefore) << name;
  // The pruned tree's own path must start where the original path stood at this step, which ties
  // the path's reported impurities to what pruning really does.
  EXPECT_DOUBLE_EQ(costComplexityPruningPath(tree).impurities.front(), path.impurities[step]) << name;
  // Pruning has to shrink the node count and the child table together.
  EXPECT_EQ(tree.numNodes(), tree.childIndices().size()) << name;
  const PlainRecord state = ModelState::describe(tree);
  // restored is a second, unfitted tree built with the same arguments, so whatever it predicts
  // comes from the record alone.
  ModelState::restore(restored, PlainReader(state, "model"));
  EXPECT_EQ(ModelState::describe(restored), state) << name;
  // The tolerance is zero: restoring must reproduce predictions exactly. The conversion to a
  // double matrix lets one comparison serve both labels and regression values.
  EXPECT_TRUE(arma::approx_equal(arma::conv_to<arma::mat>::from(tree.predict(data.X)),
                                 arma::conv_to<arma::mat>::from(restored.predict(data.X)), "absdiff", 0.0))
      << name;
  testing::expectError<std::invalid_argument>([&] { tree.pruneCostComplexity(-0.5); },
                                              "ccp_alpha must be a finite number >= 0; got -0.5", name);
}

TEST(CostComplexityPruning, PrunedFitsAreValidModels) {
  const FitData data = noisyData(300);
  GrowthLimits inner;
  inner.maxLeafNodes = 4;
  inner.minLeafSize = 3;
  for (const Criterion criterion : {Criterion::Gini, Criterion::Entropy}) {
    // Called twice per criterion, giving one tree to fit and a separate blank one to restore into.
    const auto make = [&] { return ClassificationQuorvexTree(criterion, {3}, 3, {}, inner, {}, 7, {}, 0, 0.0); };
    checkPrunedFit(make(), make(), data, data.labels, "classification " + std::to_string(int(criterion)));
  }
  for (const Criterion criterion : {Criterion::SquaredError, Criterion::AbsoluteError}) {
    const auto make = [&] { return RegressionQuorvexTree(criterion, 3, {}, inner, {}, 7, {}, 0, 0.0); };
    checkPrunedFit(make(), make(), data, data.targets, "regression " + std::to_string(int(criterion)));
  }
}

}  // namespace
}  // namespace qvx
