// The generic growth loop on scripted elements (which callbacks run, in which order, under
// leaf budgets, depth limits and gain checks) and the heap frontier against the standard heap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "growth/grow_tree.hpp"

namespace qvx {
namespace {

// Growth runs here on scripted elements instead of data: Script hands growTree three callbacks
// that answer from maps of gains and impurities and record what was called. A test fills the maps,
// runs the loop and compares log or expanded with a sequence worked out by hand. Ids tie this
// together: the root is 0 and children are numbered as they are created, so the node behind an id
// depends on the expansion order. The later tests drive the frontiers directly, comparing the heap
// with the standard heap procedures and checking NaNs, signed zeros and custom keys.
struct Toy {
  std::uint32_t depth = 0;
  double impurity = 1.0;
  double gain = 0.0;
  std::uint32_t id = 0;
};

// canSplit succeeds with the scripted gain for ids in `gains`; every split makes
// `childrenPerSplit` children with fresh ids and impurity 1 (or the scripted one).
struct Script {
  std::map<std::uint32_t, double> gains;
  std::map<std::uint32_t, double> impurities;
  std::uint32_t childrenPerSplit = 2;
  std::vector<std::string> log;
  std::vector<std::uint32_t> expanded;
  std::vector<std::uint32_t> minLeafSizes;
  std::uint32_t nextId = 1;

  // Nothing is reset here: a second run on the same Script would append to the old log and number
  // children from where the first run stopped.
  void run(const GrowthConfig& config, Toy root = {}) {
    growTree(
        config, root,
        [this](Toy& e, std::uint32_t minLeafSize) {
          log.push_back("canSplit " + std::to_string(e.id));
          minLeafSizes.push_back(minLeafSize);
          const auto found = gains.find(e.id);
          // An id without a scripted gain refuses to split, which is what ends growth when no
          // limit does: later children get fresh ids outside the map.
          if (found == gains.end()) return false;
          e.gain = found->second;
          return true;
        },
        [this](Toy& e) {
          log.push_back("make " + std::to_string(e.id));
          std::vector<Toy> children(childrenPerSplit);
          for (Toy& child : children) {
            child.id = nextId++;
            child.depth = e.depth + 1;
            const auto found = impurities.find(child.id);
            child.impurity = found == impurities.end() ? 1.0 : found->second;
          }
          return children;
        },
        [this](Toy& e, std::vector<Toy>& children) {
          log.push_back("attach " + std::to_string(e.id) + " with " + std::to_string(children.size()));
          expanded.push_back(e.id);
        });
  }

  // A split replaces one leaf by childrenPerSplit leaves, a net gain of childrenPerSplit - 1. Two
  // three-way splits give 1 + 2 * 2 = 5.
  std::size_t leaves() const { return 1 + expanded.size() * (childrenPerSplit - 1); }
};

GrowthConfig config(std::uint32_t maxLeafNodes = 0, std::uint32_t maxDepth = 0, double minGainSplit = 0.0,
                    std::uint32_t minLeafSize = 1) {
  // The aggregate is filled by position, in an order unlike the parameters above. Zero for
  // maxLeafNodes or maxDepth means no limit; rootAtAnyGain is not listed, so tests that need it
  // set it afterwards.
  return {minLeafSize, minGainSplit, maxDepth, maxLeafNodes, kEpsilon};
}

TEST(GrowTree, RootThatCannotSplitGivesAOneNodeTree) {
  struct Case {
    std::string name;
    double rootImpurity;
    bool rootSplits;
    std::vector<std::string> expectedLog;
  } cases[] = {
      {"pure root: canSplit is not even asked", 0.0, true, {}},
      {"root impurity equal to epsilon", kEpsilon, true, {}},
      {"canSplit refuses", 1.0, false, {"canSplit 0"}},
  };
  for (const Case& c : cases) {
    Script script;
    // With a gain scripted, canSplit would accept the root, so an empty log can come only from the
    // impurity test, which must also reject a value equal to epsilon.
    if (c.rootSplits) script.gains[0] = 1.0;
    Toy root;
    root.impurity = c.rootImpurity;
    script.run(config(), root);
    EXPECT_EQ(script.log, c.expectedLog) << c.name;
  }
}

TEST(GrowTree, LeafBudgetIsTestedBeforeEverySplit) {
  Script one;
  one.gains = {{0, 1.0}};
  one.run(config(/*maxLeafNodes=*/1));
  EXPECT_EQ(one.log, std::vector<std::string>{"canSplit 0"}) << "a budget of one leaf never splits the root";

  Script three;
  three.childrenPerSplit = 3;
  for (std::uint32_t id = 0; id < 20; ++id) three.gains[id] = 1.0 + id;
  // The budget is compared with the leaves before a split, not after it: 1 and 3 are below 4, so
  // both splits go ahead and the tree ends with 5 leaves, one over the budget.
  three.run(config(/*maxLeafNodes=*/4));
  EXPECT_EQ(three.expanded.size(), 2u);
  EXPECT_EQ(three.leaves(), 5u) << "3 leaves after the root, 5 after one more split, then the budget stops";
}

TEST(GrowTree, DepthLimitStopsChildrenFromBeingExamined) {
  Script script;
  for (std::uint32_t id = 0; id < 10; ++id) script.gains[id] = 1.0;
  script.run(config(0, /*maxDepth=*/1, 0.0, /*minLeafSize=*/7));
  EXPECT_EQ(script.log, (std::vector<std::string>{"canSplit 0", "make 0", "attach 0 with 2"}));
  // The single entry shows both that minLeafSize reaches the callback unchanged and that the
  // children, whose gains are scripted, were never asked.
  EXPECT_EQ(script.minLeafSizes, std::vector<std::uint32_t>{7});
}

TEST(GrowTree, BudgetExpandsLargestGainFirstAndNoBudgetGoesDepthFirstLastChildFirst) {
  // Root -> 1 (0.5), 2 (0.9); 2 -> 3 (0.1), 4 (0.7); every later child cannot split.
  const std::map<std::uint32_t, double> gains{{0, 2.0}, {1, 0.5}, {2, 0.9}, {3, 0.1}, {4, 0.7}};
  Script bestFirst;
  bestFirst.gains = gains;
  // A non-zero budget selects best-first order. Five two-way splits end at 6 leaves, so 100 never
  // cuts growth short and the order alone is tested.
  bestFirst.run(config(/*maxLeafNodes=*/100));
  EXPECT_EQ(bestFirst.expanded, (std::vector<std::uint32_t>{0, 2, 4, 1, 3}));

  Script depthFirst;
  depthFirst.gains = gains;
  depthFirst.run(config());
  // Without a budget the last pushed child is popped first: 2 precedes 1, its children 4 and 3
  // follow, and 1 waits until that whole subtree is done.
  EXPECT_EQ(depthFirst.expanded, (std::vector<std::uint32_t>{0, 2, 4, 3, 1}));
}

TEST(GrowTree, GainAndImpurityAreCheckedAtPopTime) {
  // Against a minimum gain of 0.5: node 1 falls short, node 2 meets it exactly, node 3 falls short
  // by one rounding step (within epsilon, so it splits) and node 4 by two epsilons. All four were
  // examined; popped last child first, 3 and 2 split.
  Script script;
  script.childrenPerSplit = 4;
  script.gains = {{0, 1.0}, {1, 0.4}, {2, 0.5}, {3, std::nextafter(0.5, 0.0)}, {4, 0.5 - 2 * kEpsilon}};
  script.run(config(0, 0, /*minGainSplit=*/0.5));
  EXPECT_EQ(script.expanded, (std::vector<std::uint32_t>{0, 3, 2}));
  // Being logged by canSplit but not by make places the gain check between the two callbacks: a
  // node too weak to split has still been examined.
  for (const char* examined : {"canSplit 1", "canSplit 4"}) {
    EXPECT_NE(std::find(script.log.begin(), script.log.end(), examined), script.log.end()) << examined;
  }
  for (const char* dropped : {"make 1", "make 4"}) {
    EXPECT_EQ(std::find(script.log.begin(), script.log.end(), dropped), script.log.end()) << dropped;
  }

  // A pure child is never examined.
  Script pure;
  // Node 1 has a gain that would let it split, so its absence from the log is due to its zero
  // impurity.
  pure.gains = {{0, 1.0}, {1, 1.0}, {2, 1.0}};
  pure.impurities = {{1, 0.0}};
  pure.run(config());
  EXPECT_EQ(std::find(pure.log.begin(), pure.log.end(), "canSplit 1"), pure.log.end());
  EXPECT_EQ(pure.expanded.front(), 0u);
  EXPECT_EQ(std::count(pure.expanded.begin(), pure.expanded.end(), 1u), 0);
}

TEST(GrowTree, RootAtAnyGainExemptsTheRootAloneFromTheMinimumGain) {
  // Against a minimum gain of 0.5, every scripted gain is 0: only the root may split, and only
  // when rootAtAnyGain is set; its impure children are examined and stay leaves.
  struct Case {
    std::string name;
    bool rootAtAnyGain;
    std::uint32_t maxLeafNodes;
    std::vector<std::uint32_t> expanded;
  } cases[] = {
      {"off", false, 0, {}},
      {"on, depth-first", true, 0, {0}},
      {"on, under a leaf budget", true, 10, {0}},
  };
  for (const Case& c : cases) {
    Script script;
    // Scripted zeros make canSplit succeed for the root and both children. Only the minimum gain
    // can then hold the children back, which a missing entry would not show.
    script.gains = {{0, 0.0}, {1, 0.0}, {2, 0.0}};
    GrowthConfig limits = config(c.maxLeafNodes, 0, /*minGainSplit=*/0.5);
    limits.rootAtAnyGain = c.rootAtAnyGain;
    script.run(limits);
    EXPECT_EQ(script.expanded, c.expanded) << c.name;
    if (c.rootAtAnyGain) {
      EXPECT_NE(std::find(script.log.begin(), script.log.end(), "canSplit 2"), script.log.end()) << c.name;
    }
  }
  // A pure root is never split, whatever the option.
  Script pure;
  pure.gains = {{0, 0.0}};
  GrowthConfig limits = config(0, 0, 0.5);
  limits.rootAtAnyGain = true;
  Toy root;
  root.impurity = 0.0;
  pure.run(limits, root);
  EXPECT_TRUE(pure.expanded.empty());
}

TEST(GrowTree, CallbackExceptionsPropagate) {
  auto canSplit = [](Toy& e, std::uint32_t) {
    e.gain = 1.0;
    return true;
  };
  // The return type must be spelled out: a lambda that only throws would be deduced as returning
  // void, not a vector of children.
  auto failingChildren = [](Toy&) -> std::vector<Toy> { throw std::runtime_error("boom"); };
  auto attach = [](Toy&, std::vector<Toy>&) {};
  EXPECT_THROW(growTree(config(), Toy{}, canSplit, failingChildren, attach), std::runtime_error);
}

// The payload is a unique tag, so that two items with equal gains can still be told apart when the
// pop order is compared.
struct Keyed {
  double gain = 0.0;
  int payload = 0;
};

TEST(HeapFrontier, PopsInTheOrderOfTheStandardHeapProceduresIncludingTiesAndNaNs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double pool[] = {0.0, -0.0, 1.0, 1.0, 2.5, -3.0, inf, -inf, nan, -nan, 1.0, 2.5};
  // Plain < on doubles is not a strict weak ordering once NaNs are present, and the standard heap
  // procedures require one.
  auto less = [](const Keyed& a, const Keyed& b) { return frontiers::totalOrderLess(a.gain, b.gain); };

  std::mt19937 gen(17);
  for (int round = 0; round < 50; ++round) {
    frontiers::Heap<Keyed> heap;
    std::vector<Keyed> reference;
    int payload = 0;
    for (int step = 0; step < 60; ++step) {
      // About two steps in three push, so the heap tends to grow within a round and pops meet many
      // equal keys. An empty heap forces a push, so top is never read from one.
      if (reference.empty() || gen() % 3 != 0) {
        const Keyed item{pool[gen() % std::size(pool)], payload++};
        heap.push(item);
        reference.push_back(item);
        std::push_heap(reference.begin(), reference.end(), less);
      } else {
        ASSERT_EQ(heap.top().payload, reference.front().payload) << "round " << round << " step " << step;
        heap.pop();
        // pop_heap only moves the top element to the back; pop_back then removes it. The tops are
        // compared before either structure changes.
        std::pop_heap(reference.begin(), reference.end(), less);
        reference.pop_back();
      }
      ASSERT_EQ(heap.size(), reference.size());
    }
  }
}

TEST(HeapFrontier, TotalOrderPutsPositiveNaNOnTopAndNegativeNaNAtTheBottom) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  frontiers::Heap<Keyed> heap;
  const double gains[] = {1.0, -nan, inf, -inf, nan, 0.0};
  for (int i = 0; i < 6; ++i) heap.push({gains[i], i});
  std::vector<int> order;
  while (!heap.empty()) {
    order.push_back(heap.top().payload);
    heap.pop();
  }
  // Payloads are positions in gains, so 4, 2, 0, 5, 3, 1 reads NaN, infinity, 1, 0, minus
  // infinity, negative NaN.
  EXPECT_EQ(order, (std::vector<int>{4, 2, 0, 5, 3, 1}));
  // Neither zero is less than the other, so they tie, unlike in the IEEE total order, which puts
  // -0.0 below 0.0.
  EXPECT_FALSE(frontiers::totalOrderLess(-0.0, 0.0));
  EXPECT_FALSE(frontiers::totalOrderLess(0.0, -0.0));

  frontiers::Stack<Keyed> stack;
  stack.push({1.0, 1});
  stack.push({0.0, 2});
  // The stack ignores gains: the item pushed last is on top although its gain is the lower one.
  EXPECT_EQ(stack.top().payload, 2);
}

// An element type that names its own heap key: the heap orders by it, not by the gain.
struct Ranked {
  double gain = 0.0;
  double rank = 0.0;
  int payload = 0;
};

}  // namespace

// An explicit specialization must stand in a namespace enclosing its template, so the unnamed
// namespace is closed above and reopened below. It must also precede the first use of the heap
// with Ranked.
template <>
struct frontiers::HeapKey<Ranked> {
  static double of(const Ranked& element) { return element.rank; }
};

namespace {

TEST(HeapFrontier, OrdersByTheKeyTheElementTypeNames) {
  frontiers::Heap<Ranked> heap;
  heap.push({0.9, 1.0, 0});
  heap.push({0.1, 3.0, 1});
  heap.push({0.5, 2.0, 2});
  std::vector<int> order;
  while (!heap.empty()) {
    order.push_back(heap.top().payload);
    heap.pop();
  }
  // Ranks 1, 3, 2 give payloads 1, 2, 0; ordering by the gains 0.9, 0.1, 0.5 would give 0, 2, 1.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
}

}  // namespace
}  // namespace qvx
