// What the classification and regression learners share: the fit reset, the growth of the tree
// from its root, and the split test (candidate features, one discretizer and one branch search
// per candidate, the pair pre-selection and evaluation).
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "branching/branch_search.hpp"
#include "common/constants.hpp"
#include "common/errors.hpp"
#include "common/fit_control.hpp"
#include "common/random.hpp"
#include "common/types.hpp"
#include "growth/frontiers.hpp"
#include "growth/grow_tree.hpp"
#include "tree/feature_bagging.hpp"
#include "tree/shape_function_node.hpp"

namespace qvx {

// One single-feature candidate as the pair pre-selection sees it.
struct SingleCandidate {
  std::uint32_t feature = 0;
  std::uint32_t numPartitions = 1;
  double childImpurity = 0.0;
  std::vector<std::uint32_t> samplePartitions;  // partition of every node sample
};

struct PairScore {
  double score = 0.0;
  std::uint32_t first = 0;
  std::uint32_t second = 0;
};

// Everything the split test reads from its estimator during one fit.
struct LearnerSettings {
  Criterion criterion;
  std::uint32_t numPartitions;
  GrowthLimits outerLimits;
  GrowthLimits innerLimits;
  CoordinateDescentSettings coordinateDescent;
  double epsilon;
  std::uint32_t pairwiseCandidates;
  double pairwisePenalty;
  LeafPriority leafPriority;
  AbsoluteErrorSettings absoluteError;
};

// The node's samples as a problem of their own: columns in the node's sample order.
template <typename Targets>
struct NodeProblem {
  FloatMatrix X;
  Targets y;
  WeightRow w;
  std::uint32_t numSamples = 0;
};

// The fit checks both learners share, run after their own and before anything changes; `context`
// ("ClassName::fit") starts the message, which names the Python argument at fault.
namespace fit_checks {

inline std::string describe(float value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// A negative, NaN or infinite weight has no meaning as a sample's share and gives nonsense trees.
inline void checkSampleWeights(const char* context, const WeightRow& weights) {
  for (arma::uword i = 0; i < weights.n_elem; ++i) {
    const float w = weights[i];
    if (!(std::isfinite(w) && w >= 0.0f)) {
      throwInvalid(std::string(context) + ": sample_weight must be finite and non-negative; sample " +
                                  std::to_string(i) + " has " + describe(w));
    }
  }
}

// Every listed column must exist in X, not only the one a discretizer reads first: routing reads
// them all.
inline void checkFeatureColumns(const char* context, const std::vector<FeatureInfo>& features, arma::uword numColumns) {
  for (std::size_t f = 0; f < features.size(); ++f) {
    for (const std::uint32_t column : features[f].columns) {
      if (column >= numColumns) {
        throwInvalid(std::string(context) + ": features[" + std::to_string(f) + "] lists column " +
                                    std::to_string(column) + " but X has " + std::to_string(numColumns) + " columns");
      }
    }
  }
}

}  // namespace fit_checks

// Leaf form of a node: no split, no discretizer, no per-bin data.
inline void resetToLeaf(ShapeFunctionNode& node) {
  node.isLeaf = true;
  node.gain = 0.0;
  node.splitPriority = 0.0;
  node.feature = 0;
  node.features.clear();
  node.sampleBins.clear();
  node.splitLeafStats.clear();
  node.splitClassCounts.clear();
  node.splitBinWeights.clear();
  node.splitBinSampleCounts.clear();
  node.innerDiscretizer.reset();
}

inline DiscretizerInputKind discretizerInputKind(const FeatureInfo& feature) {
  return feature.kind == kCategoricalFeature ? DiscretizerInputKind::Categorical : DiscretizerInputKind::Numeric;
}

inline IndexColumn allSampleIndices(std::uint32_t numSamples) {
  IndexColumn indices(numSamples);
  for (std::uint32_t i = 0; i < numSamples; ++i) indices[i] = i;
  return indices;
}

// One leaf per partition list, in partition order.
inline std::vector<ShapeFunctionNode> buildChildNodes(const ShapeFunctionNode& parent,
                                                      const std::vector<std::vector<std::uint32_t>>& lists,
                                                      std::uint32_t numPartitions) {
  std::vector<ShapeFunctionNode> children(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    ShapeFunctionNode& child = children[i];
    child.depth = parent.depth + 1;
    child.numPartitions = numPartitions;
    child.sampleIndices = IndexColumn(lists[i]);
  }
  return children;
}

// Columns of `source` listed in `indices`, in that order (indices are valid sample columns).
template <typename Matrix>
void gatherColumns(const Matrix& source, const IndexColumn& indices, Matrix& out) {
  out.set_size(source.n_rows, indices.n_elem);
  if (source.n_rows == 0) return;
  for (arma::uword i = 0; i < indices.n_elem; ++i) {
    std::memcpy(out.colptr(i), source.colptr(indices[i]), source.n_rows * sizeof(typename Matrix::elem_type));
  }
}

inline IndexColumn joinColumns(const FeatureInfo& first, const FeatureInfo& second) {
  return arma::join_cols(first.columns, second.columns);
}

// Derived provides, for one node problem P:
//   double nodeImpurity(const ShapeFunctionNode&)
//   std::unique_ptr<InnerDiscretizer> trainSingle(const P&, const FeatureInfo&)
//   std::unique_ptr<InnerDiscretizer> trainPair(const P&, const FeatureInfo&, const FeatureInfo&, const IndexColumn&)
//   void search(ShapeBranchAssignmentSearchResult&, const InnerDiscretizer&, const P&, double parentImpurity,
//               bool holdOutLastBin)
//   const AdoptionCallback& adoptionCallback()
//   double pairTotalWeight(const P&)
//   double jointImpurity(const P&, const std::vector<std::uint32_t>& cells, std::uint32_t numCells, double total)
//   void commitStats(ShapeFunctionNode&, ShapeBestBranchingState&)
template <typename Derived, typename Targets>
class OuterLearner {
 public:
  using Problem = NodeProblem<Targets>;

  OuterLearner(const LearnerSettings& settings, const FloatMatrix& X, const Targets& y, const WeightRow& weights,
               const std::vector<FeatureInfo>& features, const FeatureSampler& sampler, Rng& rng,
               const FitControl& control, const char* context)
      : settings_(settings),
        X_(X),
        y_(y),
        weights_(weights),
        features_(features),
        sampler_(sampler),
        rng_(rng),
        control_(control),
        stop_(control.shouldStop, context),
        started_(std::chrono::steady_clock::now()) {
    allFeatureIndices_.resize(features.size());
    std::iota(allFeatureIndices_.begin(), allFeatureIndices_.end(), 0u);
    for (arma::uword i = 0; i < weights.n_elem; ++i) totalWeight_ += weights[i];
  }

  // Reads the settings, weights, features, sampler, generator and fit control of `tree`, reset
  // for this fit; `context` ("ClassName::fit") starts the message of a stopped fit.
  template <typename Tree>
  OuterLearner(Tree& tree, const FloatMatrix& X, const Targets& y, const char* context)
      : OuterLearner(LearnerSettings{tree.criterion_, tree.numPartitions_, tree.outerLimits_, tree.innerLimits_,
                                     tree.coordinateDescent_, tree.growthConfig_.epsilon, tree.pairwiseCandidates_,
                                     tree.pairwisePenalty_, tree.options_.leafPriority, tree.options_.absoluteError},
                     X, y, tree.sampleWeights_, tree.features_, tree.featureSampler_, tree.rng_, tree.fitControl_,
                     context) {}

  bool canSplit(ShapeFunctionNode& node, std::uint32_t minLeafSize) {
    Derived& self = static_cast<Derived&>(*this);
    // A node's split test trains a discretizer per candidate: long enough to look at the clock.
    stop_.poll();
    const auto n = static_cast<std::uint32_t>(node.sampleIndices.n_elem);
    node.impurity = self.nodeImpurity(node);
    if (n < 2ull * minLeafSize || settings_.epsilon >= node.impurity) {
      resetToLeaf(node);
      return false;
    }

    ShapeBestBranchingState state;
    double nodeWeight = 0.0;
    {
      // The sub-problem and every losing candidate live only inside this scope.
      Problem problem;
      gatherColumns(X_, node.sampleIndices, problem.X);
      gatherColumns(y_, node.sampleIndices, problem.y);
      problem.w.set_size(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        problem.w[i] = weights_(node.sampleIndices[i]);
        nodeWeight += problem.w[i];
      }
      problem.numSamples = n;
      searchCandidates(self, problem, node.impurity, state);
    }

    if (!std::isfinite(state.score) || settings_.epsilon >= state.gain) {
      resetToLeaf(node);
      return false;
    }
    node.feature = state.feature;
    node.isLeaf = false;
    node.features = std::move(state.features);
    node.routingFeatures = std::move(state.routingFeatures);
    node.innerDiscretizer = std::move(state.innerDiscretizer);
    node.binToPartition = std::move(state.binToPartition);
    node.sampleBins = std::move(state.sampleBins);
    self.commitStats(node, state);
    node.splitBinWeights = std::move(state.splitBinWeights);
    node.splitBinSampleCounts = std::move(state.splitBinSampleCounts);
    node.numPartitions = state.numPartitions;
    node.gain = state.gain;
    node.splitPriority = splitPriority(state.gain, nodeWeight);
    return true;
  }

 protected:
  // The fit state both estimators reset alike once the arguments are checked; each learner then
  // clears its own per-node tables.
  template <typename Tree>
  static void resetFitState(Tree& tree, std::uint32_t numOutputs, const WeightRow& sampleWeights,
                            const std::vector<FeatureInfo>& features) {
    tree.numOutputs_ = numOutputs;
    tree.sampleWeights_ = sampleWeights;
    tree.features_ = features;
    tree.rng_.seed(tree.randomState_);
    tree.nodes_.clear();
    tree.childIndices_.clear();
    tree.fitted_ = false;
    tree.resetImportances(tree.features_.size());
  }

  // Runs `grow` (which fills the tree and finishes the fit). If it throws, a stopped fit
  // included, the estimator is first put back into the unfitted state of a new one, its own
  // per-node tables cleared by `clearTables`: a half-built tree is never left behind.
  template <typename Tree, typename Grow, typename ClearTables>
  static void growOrDiscard(Tree& tree, Grow grow, ClearTables clearTables) {
    try {
      grow();
    } catch (...) {
      tree.clearTree();
      tree.numOutputs_ = 1;
      tree.features_.clear();
      tree.sampleWeights_.reset();
      clearTables();
      throw;
    }
  }

  // A root over all samples; its impurity and statistics are the caller's.
  template <typename Tree>
  static ShapeFunctionNode makeRoot(const Tree& tree, std::uint32_t numSamples) {
    ShapeFunctionNode root;
    root.numPartitions = tree.numPartitions_;
    root.sampleIndices = allSampleIndices(numSamples);
    return root;
  }

  // Stores `root` as node 0 and grows the tree from it, reporting progress after every split
  // and once at the end; a leaf budget expands the node of the highest split priority first
  // (frontiers::HeapKey<ShapeFunctionNode>).
  template <typename Tree>
  void growFromRoot(Tree& tree, ShapeFunctionNode root) {
    Derived& self = static_cast<Derived&>(*this);
    tree.appendNode(root);
    tree.rootIndex_ = 0;
    std::uint64_t splits = 0;
    growTree(
        tree.growthConfig_, std::move(root),
        [this](ShapeFunctionNode& node, std::uint32_t minLeafSize) { return canSplit(node, minLeafSize); },
        [&self](ShapeFunctionNode& node) { return self.makeChildren(node); },
        [this, &tree, &splits](ShapeFunctionNode& node, std::vector<ShapeFunctionNode>& children) {
          tree.attachSplit(node, children);
          reportProgress(tree.nodes_.size(), ++splits);
        });
    reportProgress(tree.nodes_.size(), splits);
  }

  // Samples of weight 0 removed from X, y and the weights (columns kept in order); false, with
  // the outputs untouched, when no weight is 0.
  static bool dropZeroWeightSamples(const FloatMatrix& X, const Targets& y, const WeightRow& weights,
                                    FloatMatrix& keptX, Targets& keptY, WeightRow& keptWeights) {
    std::vector<std::uint32_t> kept;
    kept.reserve(weights.n_elem);
    for (arma::uword j = 0; j < weights.n_elem; ++j) {
      if (weights[j] != 0.0f) kept.push_back(static_cast<std::uint32_t>(j));
    }
    if (kept.size() == weights.n_elem) return false;
    const IndexColumn columns(kept);
    gatherColumns(X, columns, keptX);
    gatherColumns(y, columns, keptY);
    keptWeights.set_size(columns.n_elem);
    for (arma::uword i = 0; i < columns.n_elem; ++i) keptWeights[i] = weights[columns[i]];
    return true;
  }

  StopPoller& stopPoller() { return stop_; }

  const LearnerSettings& settings() const { return settings_; }
  const FloatMatrix& X() const { return X_; }
  const Targets& y() const { return y_; }
  const WeightRow& weights() const { return weights_; }
  Rng& rng() { return rng_; }

 private:
  // Candidates are trained and searched in sampler order; the generator is consumed in that
  // order, which is what makes a tree reproducible for a given seed.
  void searchCandidates(Derived& self, const Problem& problem, double impurity, ShapeBestBranchingState& state) {
    const std::uint32_t n = problem.numSamples;
    const bool pairsEnabled = settings_.pairwiseCandidates > 0;
    const std::vector<std::uint32_t> candidates = sampler_(allFeatureIndices_, rng_);
    std::vector<SingleCandidate> singles;

    for (std::uint32_t f : candidates) {
      stop_.poll();
      const FeatureInfo& feature = features_.at(f);
      std::unique_ptr<InnerDiscretizer> discretizer = self.trainSingle(problem, feature);
      if (discretizer->numLeaves() < 2) {
        if (pairsEnabled) singles.push_back(noSplitCandidate(f, impurity, n));
        continue;
      }
      ShapeBranchAssignmentSearchResult result;
      self.search(result, *discretizer, problem, impurity, /*holdOutLastBin=*/true);
      if (!result.found) {
        if (pairsEnabled) singles.push_back(noSplitCandidate(f, impurity, n));
        continue;
      }
      if (pairsEnabled) {
        singles.push_back({f, result.numPartitions, impurity - result.gain, samplePartitions(*discretizer, result, n)});
      }
      adoptSearchResult(result, state, f, n, feature.columns, std::move(discretizer), settings_.epsilon,
                        self.adoptionCallback());
    }

    if (pairsEnabled && singles.size() >= 2) {
      const std::vector<PairScore> pairs = selectPairs(self, problem, singles);
      singles.clear();
      singles.shrink_to_fit();
      evaluatePairs(self, problem, pairs, impurity, state);
    }
  }

  // The frontier key of a node whose best split has impurity decrease `gain`: CART's best-first
  // order weighs the decrease by the node's share of the total weight, so that a large impure node
  // is expanded before a tiny one with a slightly larger decrease.
  double splitPriority(double gain, double nodeWeight) const {
    if (settings_.leafPriority == LeafPriority::Gain) return gain;
    return totalWeight_ > 0.0 ? gain * (nodeWeight / totalWeight_) : 0.0;
  }

  static SingleCandidate noSplitCandidate(std::uint32_t feature, double impurity, std::uint32_t n) {
    return {feature, 1, impurity, std::vector<std::uint32_t>(n, 0)};
  }

  // Partition of each node sample through the bin whose sample list holds it; 0 when none does.
  static std::vector<std::uint32_t> samplePartitions(const InnerDiscretizer& discretizer,
                                                     const ShapeBranchAssignmentSearchResult& result,
                                                     std::uint32_t n) {
    std::vector<std::uint32_t> partitions(n, 0);
    const auto& leafSamples = discretizer.leafSamples();
    for (std::size_t b = 0; b < leafSamples.size(); ++b) {
      const std::uint32_t partition = result.binToPartition.at(b);
      for (std::uint32_t s : leafSamples[b]) partitions.at(s) = partition;
    }
    return partitions;
  }

  // Scores every pair of recorded candidates by the impurity of their joint partition cells
  // against the better of the two alone, and keeps the `pairwiseCandidates` lowest scores.
  std::vector<PairScore> selectPairs(Derived& self, const Problem& problem, std::vector<SingleCandidate>& singles) {
    std::stable_sort(singles.begin(), singles.end(),
                     [](const SingleCandidate& a, const SingleCandidate& b) { return a.feature < b.feature; });
    const double total = self.pairTotalWeight(problem);
    const std::uint32_t n = problem.numSamples;
    std::vector<std::uint32_t> cells(n);
    std::vector<PairScore> kept;
    for (std::size_t i = 0; i < singles.size(); ++i) {
      for (std::size_t j = i + 1; j < singles.size(); ++j) {
        const SingleCandidate& a = singles[i];
        const SingleCandidate& b = singles[j];
        stop_.advance(n);
        const std::uint32_t numCells = a.numPartitions * b.numPartitions;
        for (std::uint32_t s = 0; s < n; ++s) {
          cells[s] = a.samplePartitions[s] * b.numPartitions + b.samplePartitions[s];
          if (cells[s] >= numCells) throw std::runtime_error("pair pre-selection: sample partition out of range");
        }
        const double joint = total > 0.0 ? self.jointImpurity(problem, cells, numCells, total) : 0.0;
        keepPairScore(kept, {joint - std::min(a.childImpurity, b.childImpurity), a.feature, b.feature});
      }
    }
    return kept;
  }

  // Inserts into the list ordered by score, then first, then second, and truncates it.
  void keepPairScore(std::vector<PairScore>& kept, const PairScore& entry) const {
    auto before = [](const PairScore& a, const PairScore& b) {
      if (frontiers::totalOrderLess(a.score, b.score)) return true;
      if (frontiers::totalOrderLess(b.score, a.score)) return false;
      if (a.first != b.first) return a.first < b.first;
      return a.second < b.second;
    };
    kept.insert(std::upper_bound(kept.begin(), kept.end(), entry, before), entry);
    if (kept.size() > settings_.pairwiseCandidates) kept.resize(settings_.pairwiseCandidates);
  }

  void evaluatePairs(Derived& self, const Problem& problem, const std::vector<PairScore>& pairs, double impurity,
                     ShapeBestBranchingState& state) {
    for (const PairScore& pair : pairs) {
      stop_.poll();
      const FeatureInfo& first = features_.at(pair.first);
      const FeatureInfo& second = features_.at(pair.second);
      const IndexColumn columns = joinColumns(first, second);
      std::unique_ptr<InnerDiscretizer> discretizer = self.trainPair(problem, first, second, columns);
      if (discretizer->numLeaves() < 2) continue;
      ShapeBranchAssignmentSearchResult result;
      self.search(result, *discretizer, problem, impurity, /*holdOutLastBin=*/false);
      result.score += settings_.pairwisePenalty;
      if (adoptSearchResult(result, state, pair.first, problem.numSamples, columns, std::move(discretizer),
                            settings_.epsilon, self.adoptionCallback())) {
        state.features = {pair.first, pair.second};
      }
    }
  }

  void reportProgress(std::uint64_t nodes, std::uint64_t splits) {
    if (!control_.onProgress) return;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started_;
    control_.onProgress(FitProgress{nodes, nodes - splits, elapsed.count()});
  }

  LearnerSettings settings_;
  const FloatMatrix& X_;
  const Targets& y_;
  const WeightRow& weights_;
  const std::vector<FeatureInfo>& features_;
  const FeatureSampler& sampler_;
  Rng& rng_;
  const FitControl& control_;
  StopPoller stop_;
  std::chrono::steady_clock::time_point started_;
  std::vector<std::uint32_t> allFeatureIndices_;
  double totalWeight_ = 0.0;  // of all samples of the fit, in double
};

}  // namespace qvx
