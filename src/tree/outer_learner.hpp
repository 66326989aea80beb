// What the classification and regression learners share: the fit reset, the growth of the tree
// from its root, and the split test (candidate features, one discretizer and one branch search
// per candidate, then the pairs of the pre-selection).
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <memory>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

#include "branching/branch_search.hpp"
#include "branching/sample_routing.hpp"
#include "branching/search_adoption.hpp"
#include "common/fit_control.hpp"
#include "common/random.hpp"
#include "common/thread_pool.hpp"
#include "common/types.hpp"
#include "growth/frontiers.hpp"
#include "growth/grow_tree.hpp"
#include "tree/candidate_training.hpp"
#include "tree/feature_bagging.hpp"
#include "tree/fit_checks.hpp"
#include "tree/learner_settings.hpp"
#include "tree/node_building.hpp"
#include "tree/node_problem.hpp"
#include "tree/pair_preselection.hpp"
#include "tree/shape_function_node.hpp"

namespace qvx {

// The hooks a learner gives the shared split test and growth, for its node problem P:
//   nodeImpurity     the impurity of a node from the learner's own per-node statistics
//   trainSingle      a trained discretizer of one feature over the problem (may run on a worker
//                    thread, concurrently with other trainings: it only reads shared data)
//   trainPair        the same for a pair of features, reading `columns`
//   search           the best bin-to-partition map of a discretizer (on the fit's thread, in order)
//   adoptionCallback what the record keeps of an adopted discretizer's per-bin statistics
//   pairTotalWeight, jointImpurity  the pair pre-selection's score of joint partition cells
//   commitStats      moves the adopted statistics from the record into the node
//   makeChildren     the children of a split node with their impurities
template <typename L, typename P>
concept LearnerHooks =
    requires(L& learner, const ShapeFunctionNode& node, ShapeFunctionNode& splitNode, const P& problem,
             const FeatureInfo& feature, const IndexColumn& columns, ShapeBranchAssignmentSearchResult& result,
             const InnerDiscretizer& discretizer, double impurity, bool holdOutLastBin,
             const std::vector<std::uint32_t>& cells, std::uint32_t numCells, ShapeBestBranchingState& state) {
      { learner.nodeImpurity(node) } -> std::convertible_to<double>;
      { learner.trainSingle(problem, feature) } -> std::same_as<std::unique_ptr<InnerDiscretizer>>;
      { learner.trainPair(problem, feature, feature, columns) } -> std::same_as<std::unique_ptr<InnerDiscretizer>>;
      learner.search(result, discretizer, problem, impurity, holdOutLastBin);
      { learner.adoptionCallback() } -> std::convertible_to<const AdoptionCallback&>;
      { learner.pairTotalWeight(problem) } -> std::convertible_to<double>;
      { learner.jointImpurity(problem, cells, numCells, impurity) } -> std::convertible_to<double>;
      learner.commitStats(splitNode, state);
      { learner.makeChildren(splitNode) } -> std::same_as<std::vector<ShapeFunctionNode>>;
    };

// The split test and the growth both learners share; Derived (CRTP) satisfies LearnerHooks.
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
        context_(context),
        started_(std::chrono::steady_clock::now()) {
    static_assert(LearnerHooks<Derived, Problem>, "a learner must provide every hook of LearnerHooks");
    allFeatureIndices_.resize(features.size());
    std::iota(allFeatureIndices_.begin(), allFeatureIndices_.end(), 0u);
    for (arma::uword i = 0; i < weights.n_elem; ++i) totalWeight_ += weights[i];
    onlySingleColumns_ = settings.pairwiseCandidates == 0 &&
                         std::all_of(features.begin(), features.end(), [](const FeatureInfo& feature) {
                           return feature.kind == kContinuousFeature && feature.columns.n_elem == 1;
                         });
    // The fit's own thread trains too, hence numThreads - 1 workers; more workers than features
    // would only wait.
    const std::size_t workers = std::min<std::size_t>(settings.numThreads > 0 ? settings.numThreads - 1 : 0,
                                                      features.size());
    if (workers > 0) pool_ = std::make_unique<ThreadPool>(static_cast<std::uint32_t>(workers));
    // A node's candidates are known before its turn only when the sampler draws nothing; with pairs
    // or multi-column features a node runs further batches after its singles, which must not queue
    // behind a sibling's.
    using SamplerFunction = std::vector<std::uint32_t> (*)(std::span<const std::uint32_t>, Rng&);
    const SamplerFunction* function = sampler.template target<SamplerFunction>();
    trainsAhead_ = pool_ != nullptr && onlySingleColumns_ && function != nullptr && *function == &allFeatures;
  }

  // Reads the settings, weights, features, sampler, generator and fit control of `tree`, reset
  // for this fit; `context` ("ClassName::fit") starts the message of a stopped fit.
  template <typename Tree>
  OuterLearner(Tree& tree, const FloatMatrix& X, const Targets& y, const char* context)
      : OuterLearner(LearnerSettings{tree.criterion_, tree.numPartitions_, tree.outerLimits_, tree.innerLimits_,
                                     tree.coordinateDescent_, tree.growthConfig_.epsilon, tree.pairwiseCandidates_,
                                     tree.pairwisePenalty_, tree.options_.leafPriority, tree.options_.absoluteError,
                                     tree.options_.numThreads, tree.options_.nodeCopyLimitBytes},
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
      // The sub-problem and every losing candidate live only inside this scope. A node holding
      // every sample in order (the root) reads the fit's own arrays instead of a copy of them.
      std::unique_ptr<NodeBatch> batch = claimBatchAhead(node.id);
      if (!batch) batch = std::make_unique<NodeBatch>(*this, node.id, node.sampleIndices, /*ownSamples=*/false);
      for (std::uint32_t i = 0; i < n; ++i) nodeWeight += batch->problem.w[i];
      searchCandidates(self, *batch, node, minLeafSize, state);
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
          siblings_ = &children;  // split-tested next, in order, while the vector lives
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

  // The calling thread's poller: a training worker's own (which asks only whether the node's
  // training was cancelled), else the fit's, whose stop check only the fit's thread may run.
  StopPoller& stopPoller() {
    if (StopPoller* worker = workerStopPoller()) return *worker;
    return stop_;
  }

  const LearnerSettings& settings() const { return settings_; }
  const FloatMatrix& X() const { return X_; }
  // Histogram mode: the bin codes of X (same shape), gathered into every node problem; the caller
  // keeps them alive for the fit. Empty codes are exact mode.
  void setBinCodes(const BinCodeMatrix& codes) { codes_ = &codes; }
  const Targets& y() const { return y_; }
  const WeightRow& weights() const { return weights_; }
  Rng& rng() { return rng_; }

 private:
  // A node's problem and the training of its single candidates. A sibling's is started ahead, while
  // this thread still searches the node before it, and then owns a copy of its sample list: the
  // workers read it whatever becomes of the node.
  struct NodeBatch {
    NodeBatch(const OuterLearner& learner, std::uint32_t id, const IndexColumn& samples, bool ownSamples)
        : nodeId(id),
          ownedSamples(ownSamples ? samples : IndexColumn()),
          problem(learner.nodeProblem(ownSamples ? ownedSamples : samples)) {}
    NodeBatch(const NodeBatch&) = delete;
    NodeBatch& operator=(const NodeBatch&) = delete;

    std::uint32_t nodeId;
    IndexColumn ownedSamples;
    Problem problem;  // built in place: it may view ownedSamples or the fit's arrays
    std::vector<std::uint32_t> candidates;
    std::unique_ptr<CandidateTraining> training;
  };

  void startTraining(Derived& self, NodeBatch& batch, std::vector<std::uint32_t> candidates) {
    batch.candidates = std::move(candidates);
    batch.training = std::make_unique<CandidateTraining>(
        pool_.get(), batch.candidates.size(),
        [&self, &batch, this](std::size_t i) {
          return self.trainSingle(batch.problem, features_.at(batch.candidates[i]));
        },
        stop_, context_);
  }

  // The batch trained ahead for node `id`, if any; one trained ahead for another node is dropped.
  std::unique_ptr<NodeBatch> claimBatchAhead(std::uint32_t id) {
    std::unique_ptr<NodeBatch> batch = std::move(ahead_);
    if (batch && batch->nodeId != id) batch.reset();
    return batch;
  }

  // Starts training the candidates of the sibling split-tested after `node` when the growth will
  // test it: the workers then go on to it while this thread searches the last candidates here,
  // makes the children and gathers the next problem. Training draws nothing from the generator and
  // the sampler draws nothing here, so the tree is the same.
  void trainNextSiblingAhead(Derived& self, const ShapeFunctionNode& node, std::uint32_t minLeafSize) {
    if (!trainsAhead_ || siblings_ == nullptr) return;
    const std::vector<ShapeFunctionNode>& siblings = *siblings_;
    std::size_t next = 0;
    while (next < siblings.size() && &siblings[next] != &node) ++next;
    if (++next >= siblings.size()) return;
    const ShapeFunctionNode& sibling = siblings[next];
    const std::uint32_t maxDepth = settings_.outerLimits.maxDepth;
    if (!(sibling.impurity > settings_.epsilon) || (maxDepth != 0 && sibling.depth >= maxDepth) ||
        sibling.sampleIndices.n_elem < 2ull * minLeafSize) {
      return;
    }
    ahead_.reset();
    auto batch = std::make_unique<NodeBatch>(*this, sibling.id, sibling.sampleIndices, /*ownSamples=*/true);
    startTraining(self, *batch, sampler_(allFeatureIndices_, rng_));
    ahead_ = std::move(batch);
  }

  // The columns of a node's samples. Built in place (returned prvalues): a view must not be moved,
  // as moving a matrix over borrowed memory copies it.
  Problem nodeProblem(const IndexColumn& samples) const {
    const auto n = static_cast<std::uint32_t>(samples.n_elem);
    const bool binned = codes_ != nullptr && !codes_->is_empty();
    if (holdsAllSamplesInOrder(samples, X_.n_cols)) {
      return Problem{viewOf(X_), viewOf(y_), viewOf(weights_), n, binned ? viewOf(*codes_) : BinCodeMatrix()};
    }
    // A large node's candidates copy their own rows from the fit's X, so the fit never holds a
    // second copy of most of X; so do a pooled fit's, whose copies then run on the pool instead
    // of on this thread while the workers wait. A small node of a single-threaded fit is copied
    // whole, which keeps each candidate's reads in cache. Categorical and pair candidates, and
    // histogram mode, read the node's X whole.
    const auto bytes = static_cast<std::uint64_t>(X_.n_rows) * n * sizeof(float);
    if (!binned && onlySingleColumns_ && (pool_ != nullptr || bytes > settings_.nodeCopyLimitBytes)) {
      return Problem{FloatMatrix(), gathered(y_, samples), gathered(weights_, samples), n, BinCodeMatrix(), &X_,
                     &samples};
    }
    return Problem{gathered(X_, samples), gathered(y_, samples), gathered(weights_, samples), n,
                   binned ? gathered(*codes_, samples) : BinCodeMatrix()};
  }

  // Candidates are searched and adopted in sampler order on this thread; the generator is
  // consumed in that order, which is what makes a tree reproducible for a given seed. Their
  // discretizers may be trained ahead by the pool (training draws nothing from the generator).
  void searchCandidates(Derived& self, NodeBatch& batch, const ShapeFunctionNode& node, std::uint32_t minLeafSize,
                        ShapeBestBranchingState& state) {
    const Problem& problem = batch.problem;
    const double impurity = node.impurity;
    const std::uint32_t n = problem.numSamples;
    const bool pairsEnabled = settings_.pairwiseCandidates > 0;
    const std::vector<std::uint32_t> candidates = sampler_(allFeatureIndices_, rng_);
    std::vector<SingleCandidate> singles;

    {
      if (!batch.training) startTraining(self, batch, candidates);
      // Queued behind this node's training, the next sibling's starts once every candidate here is.
      trainNextSiblingAhead(self, node, minLeafSize);
      CandidateTraining& training = *batch.training;
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::uint32_t f = candidates[i];
        stop_.poll();
        const FeatureInfo& feature = features_.at(f);
        std::unique_ptr<InnerDiscretizer> discretizer = training.take(i);
        if (discretizer->numLeaves() < 2) {
          if (pairsEnabled) singles.push_back(noSplitCandidate(f, impurity, n));
          training.discard(std::move(discretizer));
          continue;
        }
        ShapeBranchAssignmentSearchResult result;
        self.search(result, *discretizer, problem, impurity, /*holdOutLastBin=*/true);
        if (!result.found) {
          if (pairsEnabled) singles.push_back(noSplitCandidate(f, impurity, n));
          training.discard(std::move(discretizer));
          continue;
        }
        if (pairsEnabled) {
          singles.push_back(
              {f, result.numPartitions, impurity - result.gain, samplePartitions(*discretizer, result, n)});
        }
        // A loser goes back to the training, whose workers free what they allocated.
        if (!beatsState(result, state, settings_.epsilon)) {
          training.discard(std::move(discretizer));
          continue;
        }
        adoptSearchResult(result, state, f, n, feature.columns, std::move(discretizer), settings_.epsilon,
                          self.adoptionCallback());
      }
      batch.training.reset();
    }

    if (pairsEnabled && singles.size() >= 2) {
      const std::vector<PairScore> pairs = selectPairs(self, problem, singles, settings_.pairwiseCandidates, stop_);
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

  void evaluatePairs(Derived& self, const Problem& problem, const std::vector<PairScore>& pairs, double impurity,
                     ShapeBestBranchingState& state) {
    std::vector<IndexColumn> columns;
    columns.reserve(pairs.size());
    for (const PairScore& pair : pairs) {
      columns.push_back(joinColumns(features_.at(pair.first), features_.at(pair.second)));
    }
    CandidateTraining training(
        pool_.get(), pairs.size(),
        [&](std::size_t i) {
          return self.trainPair(problem, features_.at(pairs[i].first), features_.at(pairs[i].second), columns[i]);
        },
        stop_, context_);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const PairScore& pair = pairs[i];
      stop_.poll();
      std::unique_ptr<InnerDiscretizer> discretizer = training.take(i);
      if (discretizer->numLeaves() < 2) continue;
      ShapeBranchAssignmentSearchResult result;
      self.search(result, *discretizer, problem, impurity, /*holdOutLastBin=*/false);
      result.score += settings_.pairwisePenalty;
      if (adoptSearchResult(result, state, pair.first, problem.numSamples, columns[i], std::move(discretizer),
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
  const BinCodeMatrix* codes_ = nullptr;
  const Targets& y_;
  const WeightRow& weights_;
  const std::vector<FeatureInfo>& features_;
  const FeatureSampler& sampler_;
  Rng& rng_;
  const FitControl& control_;
  StopPoller stop_;
  const char* context_;
  std::chrono::steady_clock::time_point started_;
  std::vector<std::uint32_t> allFeatureIndices_;
  double totalWeight_ = 0.0;  // of all samples of the fit, in double
  bool onlySingleColumns_ = false;  // every candidate one continuous column, and no pairs
  std::unique_ptr<ThreadPool> pool_;  // numThreads - 1 workers, or none; created once per fit
  bool trainsAhead_ = false;           // a sibling's candidates may be trained ahead (see NodeBatch)
  const std::vector<ShapeFunctionNode>* siblings_ = nullptr;  // the children being split-tested
  // Declared after the pool, so dropped (its workers stopped) while the pool still runs.
  std::unique_ptr<NodeBatch> ahead_;
};

}  // namespace qvx
