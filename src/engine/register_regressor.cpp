// The engine class Regressor: keyword-only constructor, fit, predict, apply, the read-only
// properties, tree_export and get_params.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

#include "bindings/conversion.hpp"
#include "bindings/quorvex_tree_py.hpp"
#include "engine/engine_estimators.hpp"
#include "engine/engine_members.hpp"
#include "engine/pruning_members.hpp"
#include "engine/registration.hpp"
#include "engine/state_conversion.hpp"

namespace qvx::engine {

namespace {

using bindings::RealArg;
using bindings::SeedArg;
using bindings::UnsignedArg;
using Wrapper = RegressorPy;
using Tree = RegressionQuorvexTree;

// pybind11 matches these parameters to the py::arg list in registerRegressor by position, not by
// name, so a parameter added, removed or moved here needs the same change at the same place there.
// The number wrappers are opened with .value below; maxFeatures, nJobs and maxBins stay Python
// objects and are passed on uninterpreted.
std::unique_ptr<Wrapper> construct(const std::string& criterion, UnsignedArg numPartitions,
                                   UnsignedArg outerMinLeafSize, RealArg outerMinGainSplit, UnsignedArg outerMaxDepth,
                                   UnsignedArg outerMaxLeafNodes, UnsignedArg innerMinLeafSize,
                                   RealArg innerMinGainSplit, UnsignedArg innerMaxDepth, UnsignedArg innerMaxLeafNodes,
                                   UnsignedArg coordinateDescentMaxIters, UnsignedArg coordinateDescentPatience,
                                   bool coordinateDescentSmartInit, SeedArg randomState, const py::object& maxFeatures,
                                   UnsignedArg pairwiseCandidates, RealArg pairwisePenalty,
                                   const std::string& leafPriority, bool maeRefine, const std::string& maeBackend,
                                   bool zeroWeightAbsent, const py::object& nJobs, const py::object& maxBins,
                                   RealArg minBinFraction, RealArg smallNodeFraction, RealArg sandwichPenalty,
                                   bool missingValueSplit, bool zeroGainSplits,

                                   UnsignedArg minSamplesSplit, RealArg minWeightFractionLeaf,
                                   RealArg minImpurityDecrease) {
  // No value is range-checked in this function. Fields without an assignment, such as the
  // classifier's numClasses and leafSmoothing, keep the defaults of EngineSettings.
  EngineSettings settings;
  settings.criterion = criterion;
  settings.numPartitions = numPartitions.value;
  // growthLimits takes the wrappers themselves, not their values. Its order is leaf size, gain,
  // depth, leaf nodes; depth and leaf nodes share one type, so swapping them would still compile.
  settings.outerLimits = bindings::growthLimits(outerMinLeafSize, outerMinGainSplit, outerMaxDepth, outerMaxLeafNodes);
  settings.innerLimits = bindings::growthLimits(innerMinLeafSize, innerMinGainSplit, innerMaxDepth, innerMaxLeafNodes);
  // Brace initialisation fills the members in declaration order: iterations, patience, smart
  // start. Reordering them in the struct would change what this line assigns.
  settings.coordinateDescent = {coordinateDescentMaxIters.value, coordinateDescentPatience.value,
                                coordinateDescentSmartInit};
  settings.randomState = randomState.value;
  settings.maxFeatures = maxFeatures;
  settings.pairwiseCandidates = pairwiseCandidates.value;
  settings.pairwisePenalty = pairwisePenalty.value;
  settings.leafPriority = leafPriority;
  settings.maeRefine = maeRefine;
  settings.maeBackend = maeBackend;
  settings.zeroWeightAbsent = zeroWeightAbsent;
  settings.nJobs = nJobs;
  settings.maxBins = maxBins;
  // Three doubles filled by position, so a swapped pair would compile unnoticed. readSettings sets
  // the same members by name: minBinFraction, smallNodeFraction, sandwichPenalty.
  settings.nodeRelative = {minBinFraction.value, smallNodeFraction.value, sandwichPenalty.value};
  settings.missingValueSplit = missingValueSplit;
  settings.zeroGainSplits = zeroGainSplits;
  // Also positional: the sample count comes first, then the weight fraction, then the impurity
  // decrease.
  settings.splitRequirements = {minSamplesSplit.value, minWeightFractionLeaf.value, minImpurityDecrease.value};
  // regressorFromState builds through the same makeRegressor, so a constructed estimator and one
  // restored from a state are made in the same way.
  return makeRegressor(std::move(settings));
}

// The compiler joins these adjacent literals without adding anything between them, so each join
// needs a space at the end of one piece or at the start of the next.
const char* const kClassDoc =
    "Routing-tree regressor. Default settings grow the same tree as QuorvexTrees.RegressionQuorvexTree; "
    "mae_refine runs coordinate descent on absolute-error maps, mae_backend chooses how they are scored. n_jobs "
    "threads train each node's candidate features (-1: all cores; None: one); the tree is the same for every n_jobs. max_bins (None or 2..255) fits on each "
    "continuous column quantised into at most that many quantile bins: faster on large data, cuts at bin edges. "
    "inner_min_bin_fraction raises every bin's minimum to that fraction of its node's samples; "
    "inner_small_node_fraction caps inner_min_leaf_size at that fraction of the node (0: fixed); sandwich_penalty "
    "charges, as a fraction of the node's impurity, each run of bins a child takes between another child's bins. "
    "missing_value_split: a column whose present values at a node form one bin still splits its missing values "
    "off, and a categorical column's rows of no category train in its missing-value bin. zero_gain_splits: an impure node takes its best split even without gain (give outer_min_gain_split=0), "
    "after every gaining split under a leaf budget, and every inner tree's first cut is taken whatever its gain."
    " min_samples_split: a node of fewer samples is not split; min_weight_fraction_leaf (0..0.5): every child "
    "holds that share of the total weight at least; min_impurity_decrease: a split is taken only when "
    "N_t / N * (impurity - weighted child impurity) reaches it (weights N; outer_min_gain_split applies too).";
const char* const kFitDoc =
    "Fit the routing tree. X is (n_samples, n_columns); y holds float targets, 1-D (n_samples,) or 2-D "
    "(n_samples, n_outputs); sample_weight is 1-D or None. features lists the logical features; progress, if "
    "given, is called as progress(nodes_grown, leaves, elapsed_seconds). monotonic_cst, if given, holds -1, 0 or 1 "
    "per logical feature: the answer is non-increasing, free or non-decreasing along that continuous column.";
const char* const kPredictDoc =
    "Predict targets for X. Returns (n_samples,) for a single output or (n_samples, n_outputs).";

}  // namespace

// Registers the class first and then adds its members to cls. The define* templates are
// instantiated for Wrapper and supply the members that need no regressor code; fit and predict get
// lambdas for the parts that depend on real-valued targets.
void registerRegressor(py::module_& module) {
  // The class_ holder defaults to std::unique_ptr<Wrapper>, the type that construct and
  // regressorFromState return, so Python takes over ownership without a copy.
  py::class_<Wrapper> cls(module, "Regressor", kClassDoc);
  // kw_only makes each argument after it keyword-only: Regressor(num_partitions=3) works,
  // Regressor("squared_error") raises a TypeError. Defaults are stored as Python objects at
  // registration and go through the same argument converters as a caller's values, so each must be
  // acceptable to its parameter's type: 2u for an UnsignedArg, py::none() for a py::object.
  cls.def(py::init(&construct), py::kw_only(), py::arg("criterion") = "squared_error", py::arg("num_partitions") = 2u,
          py::arg("outer_min_leaf_size") = 1u, py::arg("outer_min_gain_split") = 1e-7, py::arg("outer_max_depth") = 0u,
          py::arg("outer_max_leaf_nodes") = 0u, py::arg("inner_min_leaf_size") = 1u,
          py::arg("inner_min_gain_split") = 1e-7, py::arg("inner_max_depth") = 0u, py::arg("inner_max_leaf_nodes") = 0u,
          py::arg("coordinate_descent_max_iters") = 10u, py::arg("coordinate_descent_patience") = 5u,
          py::arg("coordinate_descent_smart_init") = true, py::arg("random_state") = 42u,
          py::arg("max_features") = py::none(), py::arg("pairwise_candidates") = 0u, py::arg("pairwise_penalty") = 0.0,
          py::arg("leaf_priority") = "gain", py::arg("mae_refine") = false, py::arg("mae_backend") = "merge",
          py::arg("zero_weight_absent") = false, py::arg("n_jobs") = 1,
          py::arg("max_bins") = py::none(), py::arg("inner_min_bin_fraction") = 0.0,
          py::arg("inner_small_node_fraction") = 0.0, py::arg("sandwich_penalty") = 0.0,
          py::arg("missing_value_split") = false, py::arg("zero_gain_splits") = false,
          py::arg("min_samples_split") = 0u, py::arg("min_weight_fraction_leaf") = 0.0,
          py::arg("min_impurity_decrease") = 0.0);

  // The lambda is the regressor's own part of fit: it turns y into a matrix view of targets, with
  // one column per output, before the shared fit code uses it.
  defineEngineFit<Wrapper>(
      cls, [](const py::array& y) { return bindings::targetMatrixView(y, ReadOnlyInput::Copy); }, kFitDoc);

  cls.def(
      "predict",
      [](const Wrapper& self, const py::object& X) {
        // The lambda receives the tree and the samples already converted to a FloatMatrix, so
        // routing compares single precision values, while the predictions come back as doubles.
        const arma::mat values = enginePredict(
            self, "predict", X, [](const Tree& tree, const FloatMatrix& samples) { return tree.predict(samples); });
        // Flattening gives the documented shapes: 100 samples with one output return (100,), with
        // three outputs (100, 3).
        return bindings::NumpyArrayOf<double>(bindings::matrixToArray(values, /*flatten=*/true));
      },
      py::arg("X"), kPredictDoc);

  defineApply<Wrapper>(cls);
  definePruning<Wrapper>(cls);
  bindings::defineSizeProperties<Wrapper>(cls);
  bindings::defineFitStateProperties<Wrapper>(cls);
  // The lambda is handed the tree by the guarded property instead of reaching into the wrapper
  // itself, and builds a Python list from the statistics on each read.
  bindings::defineGuardedProperty<Wrapper>(
      cls, "leaf_regression_stats", [](const Tree& tree) { return bindings::toList(tree.leafRegressionStats()); });
  bindings::defineGuardedProperty<Wrapper>(cls, "leaf_num_samples",
                                           [](const Tree& tree) { return bindings::toList(tree.leafNumSamples()); });
  bindings::defineTreeExport<Wrapper>(cls);
  // The flag must agree with the one regressorState and regressorFromState pass, since get_params
  // and the state share their setting names.
  defineGetParams<Wrapper>(cls, /*classifier=*/false);
  // The two functions are a pair: what regressorState writes, regressorFromState must accept, so a
  // setting added to one side has to be added to the other.
  definePickling<Wrapper>(cls, regressorState, regressorFromState);
}

}  // namespace qvx::engine
