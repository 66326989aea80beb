// The engine class Classifier: keyword-only constructor, fit, predict, predict_proba, apply,
// the read-only properties, tree_export and get_params.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bindings/conversion.hpp"
#include "bindings/quorvex_tree_py.hpp"
#include "common/errors.hpp"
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
using Wrapper = ClassifierPy;
using Tree = ClassificationQuorvexTree;

// Builds the dict behind node_answers: one integer class table for all outputs, and one
// probability table per output because outputs may differ in their number of classes. It creates
// Python objects throughout, so it must run with the interpreter lock held, and it leaves the
// check for a fitted tree to its caller.
py::dict nodeAnswersToPython(const Tree& tree) {
  const NodeAnswers answers = tree.nodeAnswers();
  const std::size_t numNodes = tree.numNodes();
  const std::uint32_t numOutputs = tree.numOutputs();
  // NumPy lays this array out row by row, so the flat index i below is node * numOutputs + output.
  // With 3 nodes and 2 outputs, answers.classes[3] lands in row 1, column 1. The loop is bounded
  // by the source's size, so that size must not exceed numNodes * numOutputs.
  py::array_t<std::int64_t> classes({static_cast<py::ssize_t>(numNodes), static_cast<py::ssize_t>(numOutputs)});
  std::int64_t* out = classes.mutable_data();
  for (std::size_t i = 0; i < answers.classes.size(); ++i) {
    // A node without counts (none in a fitted tree) reads as -1.
    out[i] = answers.classes[i] == NodeAnswers::kNoCounts ? -1 : static_cast<std::int64_t>(answers.classes[i]);
  }
  py::list proba;
  // With 5 nodes and classesPerOutput {2, 3}, the list receives a (5, 2) table and then a (5, 3)
  // table, in output order.
  for (std::uint32_t k = 0; k < numOutputs; ++k) {
    const std::uint32_t numClasses = tree.classesPerOutput().at(k);
    py::array_t<double> table({static_cast<py::ssize_t>(numNodes), static_cast<py::ssize_t>(numClasses)});
    // The copy writes as many values as answers.proba[k] holds, without a bounds check, and so
    // relies on exactly numNodes * numClasses of them, node after node.
    std::copy(answers.proba[k].begin(), answers.proba[k].end(), table.mutable_data());
    proba.append(std::move(table));
  }
  py::dict result;
  result["classes"] = std::move(classes);
  result["proba"] = std::move(proba);
  return result;
}

// The factory behind __init__. pybind11 passes the arguments by position, so this parameter list
// must keep the order of the py::arg list in registerClassifier. Swapping two neighbours of the
// same type, such as minBinFraction and smallNodeFraction, would still compile and silently
// exchange their meanings.
std::unique_ptr<Wrapper> construct(const std::string& criterion, const py::object& numClasses,
                                   UnsignedArg numPartitions, UnsignedArg outerMinLeafSize, RealArg outerMinGainSplit,
                                   UnsignedArg outerMaxDepth, UnsignedArg outerMaxLeafNodes,
                                   UnsignedArg innerMinLeafSize, RealArg innerMinGainSplit, UnsignedArg innerMaxDepth,
                                   UnsignedArg innerMaxLeafNodes, UnsignedArg coordinateDescentMaxIters,
                                   UnsignedArg coordinateDescentPatience, bool coordinateDescentSmartInit,
                                   SeedArg randomState, const py::object& maxFeatures, UnsignedArg pairwiseCandidates,
                                   RealArg pairwisePenalty, const std::string& leafPriority, bool maeRefine,
                                   const std::string& maeBackend, bool zeroWeightAbsent,
                                   const py::object& nJobs, const py::object& maxBins, RealArg leafSmoothing,
                                   RealArg minBinFraction, RealArg smallNodeFraction, RealArg sandwichPenalty,
                                   bool missingValueSplit, bool zeroGainSplits,

                                   UnsignedArg minSamplesSplit, RealArg minWeightFractionLeaf,
                                   RealArg minImpurityDecrease) {
  // Every field is overwritten below, so a Python caller gets the defaults written in
  // registerClassifier, not the member initialisers of EngineSettings. A new setting has to be
  // assigned here, or its argument would have no effect.
  EngineSettings settings;
  settings.criterion = criterion;
  settings.numClasses = numClasses;
  settings.numPartitions = numPartitions.value;
  // Outer and inner limits go through the same helper in the same order: leaf size, gain, depth,
  // leaf count.
  settings.outerLimits = bindings::growthLimits(outerMinLeafSize, outerMinGainSplit, outerMaxDepth, outerMaxLeafNodes);
  settings.innerLimits = bindings::growthLimits(innerMinLeafSize, innerMinGainSplit, innerMaxDepth, innerMaxLeafNodes);
  // Filled by position, so it depends on the declaration order of the fields in
  // CoordinateDescentSettings.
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
  // Also positional: the two doubles after the sample count would change places unnoticed if the
  // fields of SplitRequirements were reordered. The same holds for the three fractions of
  // nodeRelative below.
  settings.splitRequirements = {minSamplesSplit.value, minWeightFractionLeaf.value, minImpurityDecrease.value};
  settings.leafSmoothing = leafSmoothing.value;
  settings.nodeRelative = {minBinFraction.value, smallNodeFraction.value, sandwichPenalty.value};
  settings.missingValueSplit = missingValueSplit;
  settings.zeroGainSplits = zeroGainSplits;
  // Nothing has been checked across arguments up to here; makeClassifier validates the settings
  // and raises the errors that name an argument.
  return makeClassifier(std::move(settings));
}

const char* const kClassDoc =
    "Routing-tree classifier. Default settings grow the same tree as QuorvexTrees.ClassificationQuorvexTree; "
    "mae_refine and mae_backend only apply to regression. n_jobs threads train each node's candidate features (-1: all "
    "cores; None: one); the tree is the same for every n_jobs. max_bins (None or 2..255) fits on each "
    "continuous column quantised into at most that many quantile bins: faster on large data, cuts at bin edges. "
    "leaf_smoothing (a float >= 0, 0 for raw frequencies) is the m of an m-estimate: a node of class frequencies p and "
    "weight n, in units of the mean sample weight, answers (n p + m prior) / (n + m), prior being the root's weighted "
    "class distribution; it changes what the nodes answer (predict included), not the tree. "
    "inner_min_bin_fraction raises every bin's minimum to that fraction of its node's samples; "
    "inner_small_node_fraction caps inner_min_leaf_size at that fraction of the node (0: fixed); sandwich_penalty "
    "charges, as a fraction of the node's impurity, each run of bins a child takes between another child's bins. "
    "missing_value_split: a "
    "column whose present values at a node form one bin still splits its missing values off, and a categorical "
    "column's rows of no category train in its missing-value bin. zero_gain_splits: an "
    "impure node takes its best split even without gain (give outer_min_gain_split=0), after every gaining split "
    "under a leaf budget, and every inner tree's first cut is taken whatever its gain."
    " min_samples_split: a node of fewer samples is not split; min_weight_fraction_leaf (0..0.5): every child "
    "holds that share of the total weight at least; min_impurity_decrease: a split is taken only when "
    "N_t / N * (impurity - weighted child impurity) reaches it (weights N; outer_min_gain_split applies too).";
// The length of monotonic_cst is checked against the entries of features, not the columns of X: 3
// logical features over 5 columns take 3 values.
const char* const kFitDoc =
    "Fit the routing tree. X is (n_samples, n_columns); y holds class labels 0..k-1, 1-D (n_samples,) or 2-D "
    "(n_samples, n_outputs); sample_weight is 1-D or None. features lists the logical features; progress, if "
    "given, is called as progress(nodes_grown, leaves, elapsed_seconds). monotonic_cst, if given, holds -1, 0 or 1 "
    "per logical feature: the answer is non-increasing, free or non-decreasing along that continuous column.";
const char* const kPredictDoc =
    "Predict class labels for X. Returns (n_samples,) for a single output or (n_samples, n_outputs).";
const char* const kNodeAnswersDoc =
    "What every node answers, as predict and predict_proba give it for a sample reaching the node: a dict with "
    "'classes', an int64 array (n_nodes, n_outputs), and 'proba', one float64 array (n_nodes, n_classes) per output "
    "(the float32 probabilities predict_proba returns, widened).";
const char* const kPredictProbaDoc =
    "Predict class probabilities for X. Single output: a (n_samples, n_classes) array. Multi-output: a list of such "
    "arrays, one per output.";

}  // namespace

void registerClassifier(py::module_& module) {
  py::class_<Wrapper> cls(module, "Classifier", kClassDoc);
  // py::kw_only comes first, which makes every argument keyword-only and lets num_classes, which
  // has no default, follow one that has. Omitting num_classes is therefore a TypeError.
  cls.def(py::init(&construct), py::kw_only(), py::arg("criterion") = "gini", py::arg("num_classes"),
          py::arg("num_partitions") = 2u, py::arg("outer_min_leaf_size") = 1u, py::arg("outer_min_gain_split") = 1e-7,
          py::arg("outer_max_depth") = 0u, py::arg("outer_max_leaf_nodes") = 0u, py::arg("inner_min_leaf_size") = 1u,
          py::arg("inner_min_gain_split") = 1e-7, py::arg("inner_max_depth") = 0u, py::arg("inner_max_leaf_nodes") = 0u,
          py::arg("coordinate_descent_max_iters") = 10u, py::arg("coordinate_descent_patience") = 5u,
          py::arg("coordinate_descent_smart_init") = true, py::arg("random_state") = 42u,
          py::arg("max_features") = py::none(), py::arg("pairwise_candidates") = 0u, py::arg("pairwise_penalty") = 0.0,
          py::arg("leaf_priority") = "gain", py::arg("mae_refine") = false, py::arg("mae_backend") = "merge",
          py::arg("zero_weight_absent") = false, py::arg("n_jobs") = 1,
          py::arg("max_bins") = py::none(), py::arg("leaf_smoothing") = 0.0,
          py::arg("inner_min_bin_fraction") = 0.0, py::arg("inner_small_node_fraction") = 0.0,
          py::arg("sandwich_penalty") = 0.0,
          py::arg("missing_value_split") = false, py::arg("zero_gain_splits") = false,
          py::arg("min_samples_split") = 0u, py::arg("min_weight_fraction_leaf") = 0.0,
          py::arg("min_impurity_decrease") = 0.0);

  // engineFit calls this converter with the lock held, before training, and keeps the result alive
  // until the fit ends. The matrix must have one column per sample, since its n_cols is compared
  // with that of X.
  defineEngineFit<Wrapper>(cls, [](const py::array& y) { return bindings::labelMatrix(y); }, kFitDoc);

  cls.def(
      "predict",
      [](const Wrapper& self, const py::object& X) {
        const LabelMatrix labels = enginePredict(
            self, "predict", X, [](const Tree& tree, const FloatMatrix& samples) { return tree.predict(samples); });
        // Predicted labels are unsigned 32-bit, whereas node_answers uses int64 to have room for
        // its -1.
        return bindings::NumpyArrayOf<std::uint32_t>(bindings::matrixToArray(labels, /*flatten=*/true));
      },
      py::arg("X"), kPredictDoc);

  // The explicit py::object return type is needed because the lambda returns an array on one path
  // and a list on the other.
  cls.def(
      "predict_proba",
      [](const Wrapper& self, const py::object& X) -> py::object {
        const std::vector<arma::fmat> probabilities =
            enginePredict(self, "predict_proba", X,
                          [](const Tree& tree, const FloatMatrix& samples) { return tree.predictProba(samples); });
        // Not flattened, so a single output still gives a two-dimensional array with one column
        // per class.
        if (probabilities.size() == 1) return bindings::matrixToArray(probabilities.front(), /*flatten=*/false);
        py::list perOutput;
        for (const arma::fmat& output : probabilities) {
          perOutput.append(bindings::matrixToArray(output, /*flatten=*/false));
        }
        return perOutput;
      },
      py::arg("X"), kPredictProbaDoc);

  cls.def(
      "node_answers",
      [](const Wrapper& self) {
        // The check and the whole conversion run inside one guarded read, so the node count, class
        // counts and answers all describe the same tree, with no fit or prune in between.
        return bindings::guardedRead(self, "node_answers", [](const Tree& tree) {
          if (!tree.isFitted()) throwLogic("node_answers: model is not fitted");
          return nodeAnswersToPython(tree);
        });
      },
      kNodeAnswersDoc);

  defineApply<Wrapper>(cls);
  definePruning<Wrapper>(cls);
  bindings::defineSizeProperties<Wrapper>(cls);
  // Specific to the classifier, hence registered here and not in a shared helper. The caller
  // receives a Python list of its own, which a later fit does not alter.
  bindings::defineGuardedProperty<Wrapper>(cls, "classes_per_output",
                                           [](const Tree& tree) { return bindings::toList(tree.classesPerOutput()); });
  bindings::defineFitStateProperties<Wrapper>(cls);
  bindings::defineTreeExport<Wrapper>(cls);
  // The flag makes get_params include leaf_smoothing, which only the classifier has.
  defineGetParams<Wrapper>(cls, /*classifier=*/true);
  // The two functions are a pair: what classifierState writes, classifierFromState must be able to
  // read back, so change them together.
  definePickling<Wrapper>(cls, classifierState, classifierFromState);
}

}  // namespace qvx::engine
