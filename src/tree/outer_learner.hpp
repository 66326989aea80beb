// What the classification and regression learners share: the fit reset, the growth of the tree
// from its root, and the split test (candidate features, one discretizer and one branch search
// per candidate, then the pairs of the pre-selection).
#pragma once

#include <algorithm>
#include <chrono>
#include <limits>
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
#include "tree/monotone_bounds.hpp"
#include "tree/node_building.hpp"
#include "tree/node_problem.hpp"
#include "tree/pair_preselection.hpp"
#include "tree/shape_function_node.hpp"
#include "tree/split_admission.hpp"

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
//   searchMonotone   the search of a constrained candidate (branching/monotone_search.hpp)
//   nodeValue        the value monotonic constraints order, of a node with statistics
//   clipNodeAnswer   a node's answer clipped into its bounds, once the tree is grown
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
      learner.searchMonotone(result, discretizer, impurity, std::declval<const MonotoneSplitRule&>());
      { learner.nodeValue(std::uint32_t{}) } -> std::convertible_to<double>;
      learner.clipNodeAnswer(std::uint32_t{}, ValueBounds{});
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
    nodeLimits_ = settings.outerLimits;
    nodeLimits_.minChildWeight = settings.splitRequirements.minWeightFractionLeaf * totalWeight_;
    minLeafWeight_ = nodeLimits_.minChildWeight;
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
                                     tree.options_.numThreads, tree.options_.nodeCopyLimitBytes,
                                     tree.options_.splitRequirements},
                     X, y, tree.sampleWeights_, tree.features_, tree.featureSampler_, tree.rng_, tree.fitControl_,
                     context) {
    histogramLimitBytes_ = tree.options_.histogramSubtractionLimitBytes;
    missingValueSplit_ = tree.options_.missingValueSplit;
    zeroGainSplits_ = tree.options_.zeroGainSplits;
    monotone_ = MonotoneBounds(tree.options_.monotonicConstraints);
  }

  bool canSplit(ShapeFunctionNode& node, std::uint32_t minLeafSize) {
    Derived& self = static_cast<Derived&>(*this);
    // A node's split test trains a discretizer per candidate: long enough to look at the clock.
    stop_.poll();
    const auto n = static_cast<std::uint32_t>(node.sampleIndices.n_elem);
    node.impurity = self.nodeImpurity(node);
    const SplitRequirements& required = settings_.splitRequirements;
    if (n < 2ull * minLeafSize || n < required.minSamplesSplit || settings_.epsilon >= node.impurity) {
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
      nodeLimits_.minGainSplit = nodeMinGain(nodeWeight);
      if (keepHistograms_) current_.assign(X_.n_rows, {});
      searchCandidates(self, *batch, node, state);
    }

    const bool gains = state.gain > settings_.epsilon;
    if (!std::isfinite(state.score) || !(gains || takesWithoutGain(state, n, zeroGainSplits_))) {
      current_.clear();
      resetToLeaf(node);
      return false;
    }
    holdHistograms(node.id);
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
    // A split without gain credits no importance, and a leaf budget expands it after every split that gains.
    node.gain = gains ? state.gain : 0.0;
    node.splitPriority = gains ? splitPriority(state.gain, nodeWeight) : zeroGainPriority(nodeWeight, totalWeight_);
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
    growth_ = &tree.growthConfig_;
    growTree(
        tree.growthConfig_, std::move(root),
        [this](ShapeFunctionNode& node, std::uint32_t minLeafSize) { return canSplit(node, minLeafSize); },
        [&self](ShapeFunctionNode& node) { return self.makeChildren(node); },
        [this, &self, &tree, &splits](ShapeFunctionNode& node, std::vector<ShapeFunctionNode>& children) {
          // A batch trained ahead and not claimed is stale, and may read the histograms replaced next.
          ahead_.reset();
          tree.attachSplit(node, children);  // gives the children their ids
          prepareChildHistograms(node.id, children);
          if (monotone_.active()) {
            monotone_.passToChildren(node, children, [&self](std::uint32_t id) { return self.nodeValue(id); });
          }
          siblings_ = &children;  // split-tested next, in order, while the vector lives
          reportProgress(tree.nodes_.size(), ++splits);
        });
    if (monotone_.active()) {
      monotone_.clipAll(static_cast<std::uint32_t>(tree.nodes_.size()),
                        [&self](std::uint32_t id, const ValueBounds& bounds) { self.clipNodeAnswer(id, bounds); });
    }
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
  // The outer limits as they apply to the node under test: the searches read these.
  const GrowthLimits& nodeLimits() const { return nodeLimits_; }
  // The least weight of a bin of an inner tree: that of a child, a constant of the fit (read by the
  // training workers too).
  double minLeafWeight() const { return minLeafWeight_; }
  const FloatMatrix& X() const { return X_; }
  // Histogram mode: the bin codes of X (same shape), gathered into every node problem; the caller
  // keeps them alive for the fit. Empty codes are exact mode.
  void setBinCodes(const BinCodeMatrix& codes) {
    codes_ = &codes;
    keepHistograms_ = !codes.is_empty() && histogramLimitBytes_ > 0;
  }

  // Histogram mode, called by trainSingle before a candidate trains: a univariate discretizer gets
  // the feature's histogram when the node was given one, and keeps the one it scans by bins.
  void offerHistogram(InnerDiscretizer& discretizer, const Problem& problem, const FeatureInfo& feature) const {
    if (!keepHistograms_ || feature.kind != kContinuousFeature || feature.columns.n_elem != 1) return;
    auto* univariate = dynamic_cast<HistogramDiscretizer*>(&discretizer);
    if (univariate == nullptr) return;
    const BinHistogram<HistogramStats>* given = nullptr;
    if (problem.histograms != nullptr) {
      const BinHistogram<HistogramStats>& histogram = problem.histograms->at(feature.columns(0));
      if (!histogram.empty()) given = &histogram;
    }
    univariate->setBinHistogram(given, /*keep=*/true);
  }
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
          problem(learner.nodeProblem(ownSamples ? ownedSamples : samples)) {
      problem.histograms = learner.givenHistograms(id);
    }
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

  // Whether a child of the expansion under way will search a split: the growth tests it, and it
  // holds the samples of two leaves and of min_samples_split, which canSplit asks first.
  bool willSearch(const ShapeFunctionNode& child) const {
    return growthTestsChild(*growth_, child) && child.sampleIndices.n_elem >= 2ull * growth_->minLeafSize &&
           child.sampleIndices.n_elem >= settings_.splitRequirements.minSamplesSplit;
  }

  // Starts training the candidates of the sibling split-tested after `node` when the growth will
  // test it: the workers then go on to it while this thread searches the last candidates here,
  // makes the children and gathers the next problem. Training draws nothing from the generator and
  // the sampler draws nothing here, so the tree is the same.
  void trainNextSiblingAhead(Derived& self, const ShapeFunctionNode& node) {
    if (!trainsAhead_ || siblings_ == nullptr) return;
    const std::vector<ShapeFunctionNode>& siblings = *siblings_;
    std::size_t next = 0;
    while (next < siblings.size() && &siblings[next] != &node) ++next;
    if (++next >= siblings.size()) return;
    const ShapeFunctionNode& sibling = siblings[next];
    if (!willSearch(sibling)) return;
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
    // A node's candidates copy their own rows from the fit's X, so the fit never holds a second
    // copy of X, and a pooled fit's copies run on the pool instead of on this thread while the
    // workers wait. A single-threaded fit may copy nodes up to nodeCopyLimitBytes whole (none by
    // default). Categorical and pair candidates, and histogram mode, read the node's X whole.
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
  void searchCandidates(Derived& self, NodeBatch& batch, const ShapeFunctionNode& node,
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
      trainNextSiblingAhead(self, node);
      CandidateTraining& training = *batch.training;
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::uint32_t f = candidates[i];
        stop_.poll();
        const FeatureInfo& feature = features_.at(f);
        std::unique_ptr<InnerDiscretizer> discretizer = training.take(i);
        if (keepHistograms_) captureHistogram(*discretizer, feature);
        // A constrained column is never offered to the pairs: a pair's cells are not ordered along it.
        const int direction = monotone_.direction(f);
        const bool pairable = pairsEnabled && direction == 0;
        if (discretizer->numLeaves() < 2 && !offersMissingSplit(*discretizer, missingValueSplit_, direction)) {
          if (pairable) singles.push_back(noSplitCandidate(f, impurity, n));
          training.discard(std::move(discretizer));
          continue;
        }
        ShapeBranchAssignmentSearchResult result;
        if (direction != 0) {
          self.searchMonotone(result, *discretizer, impurity,
                              MonotoneSplitRule{direction, monotone_.of(node.id), discretizer->numLeaves()});
        } else {
          self.search(result, *discretizer, problem, impurity, /*holdOutLastBin=*/true);
        }
        if (!result.found) {
          if (pairable) singles.push_back(noSplitCandidate(f, impurity, n));
          training.discard(std::move(discretizer));
          continue;
        }
        if (pairable) {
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

  // The least own decrease of a split of a node of weight `nodeWeight`: the outer minimum, or the
  // weighted requirement's N / N_t * minImpurityDecrease where that is larger.
  double nodeMinGain(double nodeWeight) const {
    const double weighted = settings_.splitRequirements.minImpurityDecrease;
    if (!(weighted > 0.0)) return settings_.outerLimits.minGainSplit;
    if (!(nodeWeight > 0.0)) return std::numeric_limits<double>::infinity();
    return std::max(settings_.outerLimits.minGainSplit, weighted * (totalWeight_ / nodeWeight));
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

  // ---- Histogram mode: the sibling subtraction ----
  // A node's histograms (per feature, the per-bin counts and statistics its univariate candidates
  // scanned) are taken from its candidates as they are searched (current_). When the node splits
  // they wait with it in the frontier (waiting_, by node id) as long as all waiting ones hold at
  // most histogramLimitBytes_ together; when it is expanded, every child but the one with the most
  // samples sums its histograms from its own samples for the features the node holds, and the
  // largest takes the node's less its siblings' (pending_). The children's split tests follow at
  // once and take them; what a child does not train (a feature it does not sample, one it does not
  // scan by bins, a child that stays a leaf) is freed at the next expansion. All of it runs on the
  // fit's thread in growth order, so the model is the same for every thread count.
  using HistogramStats = typename HistogramTypes<Targets>::Stats;
  using HistogramDiscretizer = typename HistogramTypes<Targets>::Discretizer;
  using Histograms = NodeHistograms<Targets>;

  void captureHistogram(InnerDiscretizer& discretizer, const FeatureInfo& feature) {
    auto* univariate = dynamic_cast<HistogramDiscretizer*>(&discretizer);
    if (univariate == nullptr) return;
    BinHistogram<HistogramStats> histogram = univariate->takeBinHistogram();
    univariate->setBinHistogram(nullptr, false);
    if (!histogram.empty()) current_.at(feature.columns(0)) = std::move(histogram);
  }

  static std::uint64_t bytesOf(const Histograms& histograms) {
    std::uint64_t bytes = 0;
    for (const auto& histogram : histograms) bytes += histogram.bytes();
    return bytes;
  }

  const Histograms* givenHistograms(std::uint32_t nodeId) const {
    for (const auto& [id, histograms] : pending_) {
      if (id == nodeId) return &histograms;
    }
    return nullptr;
  }

  // The split node's histograms wait with it, within the byte limit.
  void holdHistograms(std::uint32_t nodeId) {
    Histograms histograms = std::move(current_);
    current_.clear();
    const std::uint64_t bytes = bytesOf(histograms);
    if (bytes == 0 || heldBytes_ + bytes > histogramLimitBytes_) return;
    if (waiting_.size() <= nodeId) waiting_.resize(static_cast<std::size_t>(nodeId) + 1);
    waiting_[nodeId] = std::move(histograms);
    heldBytes_ += bytes;
  }

  void prepareChildHistograms(std::uint32_t parentId, const std::vector<ShapeFunctionNode>& children) {
    pending_.clear();
    if (parentId >= waiting_.size() || waiting_[parentId].empty()) return;
    Histograms parent = std::move(waiting_[parentId]);
    Histograms().swap(waiting_[parentId]);
    heldBytes_ -= bytesOf(parent);

    std::size_t largest = 0;
    for (std::size_t i = 1; i < children.size(); ++i) {
      if (children[i].sampleIndices.n_elem > children[largest].sampleIndices.n_elem) largest = i;
    }
    // Subtraction pays only when the largest child will search a split.
    if (!willSearch(children[largest])) return;

    std::vector<std::uint32_t> rows;
    for (std::size_t r = 0; r < parent.size(); ++r) {
      if (!parent[r].empty()) rows.push_back(static_cast<std::uint32_t>(r));
    }
    std::vector<Histograms> summed(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (i != largest) summed[i] = sumHistograms(children[i].sampleIndices, rows, parent);
    }
    Histograms subtracted(parent.size());
    std::vector<const BinHistogram<HistogramStats>*> siblings;
    for (const std::uint32_t r : rows) {
      siblings.clear();
      for (std::size_t i = 0; i < children.size(); ++i) {
        if (i != largest) siblings.push_back(&summed[i][r]);
      }
      subtracted[r] = subtractSiblings(parent[r], siblings);
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
      pending_.emplace_back(children[i].id, i == largest ? std::move(subtracted) : std::move(summed[i]));
    }
  }

  // The histograms of `samples` for the given rows of X, summed in sample order per bin: the order
  // a child's own bin scan adds them in, with the operations of its accumulator, so the sums are
  // the ones it would make. One pass over the samples (each sample's codes are contiguous) into a
  // flat table of every row's bins, small enough to stay in cache.
  Histograms sumHistograms(const IndexColumn& samples, const std::vector<std::uint32_t>& rows,
                           const Histograms& parent) {
    constexpr std::size_t kCodes = kNoBinCode;
    const HistogramStats& layout = parent[rows.front()].zero;
    const std::size_t stride = parent[rows.front()].stride;
    const std::size_t slots = rows.size() * kCodes;
    sumValues_.assign(slots * stride, 0.0);
    sumWeights_.assign(slots, 0.0);
    sumCounts_.assign(slots, 0);
    const BinCodeMatrix& codes = *codes_;
    for (arma::uword k = 0; k < samples.n_elem; ++k) {
      const std::uint32_t s = samples[k];
      const double w = weights_.is_empty() ? 1.0 : static_cast<double>(weights_[s]);
      const std::uint8_t* column = codes.colptr(s);
      for (std::size_t j = 0; j < rows.size(); ++j) {
        const std::uint8_t code = column[rows[j]];
        if (code == kNoBinCode) continue;
        const std::size_t slot = j * kCodes + code;
        sumWeights_[slot] += w;
        layout.addToValues(sumValues_.data() + slot * stride, y_, s, w);
        ++sumCounts_[slot];
      }
    }
    Histograms out(parent.size());
    for (std::size_t j = 0; j < rows.size(); ++j) {
      BinHistogram<HistogramStats>& histogram = out[rows[j]];
      histogram.stride = stride;
      histogram.zero = layout;
      for (std::size_t code = 0; code < kCodes; ++code) {
        const std::size_t slot = j * kCodes + code;
        if (sumCounts_[slot] == 0) continue;
        histogram.append(static_cast<std::uint8_t>(code), sumCounts_[slot], sumWeights_[slot],
                         sumValues_.data() + slot * stride);
      }
    }
    return out;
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
  GrowthLimits nodeLimits_;   // the outer limits with the node's minimum gain and the child weight
  double minLeafWeight_ = 0.0;  // of every child and every learned bin
  bool onlySingleColumns_ = false;  // every candidate one continuous column, and no pairs
  bool missingValueSplit_ = false;  // EstimatorOptions::missingValueSplit of the fit
  bool zeroGainSplits_ = false;     // EstimatorOptions::zeroGainSplits of the fit
  std::unique_ptr<ThreadPool> pool_;  // numThreads - 1 workers, or none; created once per fit
  // Histogram mode's sibling subtraction (see captureHistogram).
  std::uint64_t histogramLimitBytes_ = 0;
  bool keepHistograms_ = false;
  Histograms current_;                                         // the node under test's
  std::vector<Histograms> waiting_;                            // by node id, split nodes' not yet expanded
  std::uint64_t heldBytes_ = 0;                                // by waiting_
  std::vector<std::pair<std::uint32_t, Histograms>> pending_;  // the last expansion's children's, by id
  std::vector<double> sumValues_, sumWeights_;                 // per row summed and code (sumHistograms)
  std::vector<std::uint32_t> sumCounts_;
  MonotoneBounds monotone_;  // the fit's constraints and the nodes' bounds
  bool trainsAhead_ = false;           // a sibling's candidates may be trained ahead (see NodeBatch)
  const std::vector<ShapeFunctionNode>* siblings_ = nullptr;  // the children being split-tested
  const GrowthConfig* growth_ = nullptr;                      // the tree's, while it grows
  // Declared after the pool and the histograms, so dropped (its workers stopped) while the pool
  // still runs and before the histograms its training may read.
  std::unique_ptr<NodeBatch> ahead_;
};

}  // namespace qvx
