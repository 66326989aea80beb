// The Python class RegressionQuorvexTree: constructor, fit, predict, the read-only properties
// and tree_export, in the order Python lists them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

#include "bindings/conversion.hpp"
#include "bindings/quorvex_tree_py.hpp"
#include "bindings/registration.hpp"

namespace qvx::bindings {

namespace {

using Wrapper = RegressionQuorvexTreePy;
using Tree = RegressionQuorvexTree;

// The order must match the py::arg list in registerRegression, since names are attached by
// position. Unlike the classification constructor there is no class count, so the two lists differ
// from the second parameter on and cannot be pasted across.
std::unique_ptr<Wrapper> construct(const std::string& criterion, UnsignedArg numPartitions,
                                   UnsignedArg outerMinLeafSize, RealArg outerMinGainSplit, UnsignedArg outerMaxDepth,
                                   UnsignedArg outerMaxLeafNodes, UnsignedArg innerMinLeafSize,
                                   RealArg innerMinGainSplit, UnsignedArg innerMaxDepth, UnsignedArg innerMaxLeafNodes,
                                   UnsignedArg coordinateDescentMaxIters, UnsignedArg coordinateDescentPatience,
                                   bool coordinateDescentSmartInit, SeedArg randomState, const py::object& maxFeatures,
                                   UnsignedArg pairwiseCandidates, RealArg pairwisePenalty) {
  // Only the parsed code reaches the estimator; the spelling the caller used is kept separately
  // for the export.
  const Criterion code = parseRegressionCriterion(criterion);
  FeatureSampler sampler = makeFeatureSampler(maxFeatures);
  // The smart-init flag is still forwarded inside the coordinate descent settings, which keeps the
  // settings structure the same for both estimators; the docstring below tells callers that it has
  // no effect here.
  auto estimator = std::make_unique<RegressionQuorvexTree>(
      code, numPartitions.value, growthLimits(outerMinLeafSize, outerMinGainSplit, outerMaxDepth, outerMaxLeafNodes),
      growthLimits(innerMinLeafSize, innerMinGainSplit, innerMaxDepth, innerMaxLeafNodes),
      CoordinateDescentSettings{coordinateDescentMaxIters.value, coordinateDescentPatience.value,
                                coordinateDescentSmartInit},
      randomState.value, std::move(sampler), pairwiseCandidates.value, pairwisePenalty.value);
  // Passing on the original text means that a model made with "mae" exports "mae", not another
  // name for the same criterion.
  return std::make_unique<Wrapper>(std::move(estimator), criterion);
}

const char* const kConstructorDoc =
    "Regression tree: inner bins are round-robin seeded. ``squared_error`` runs\n"
    "coordinate descent and keeps the map only if branch MSE improves clearly vs the seed;\n"
    "otherwise the snapshot is restored and the branch objective is rebuilt.\n"
    "``absolute_error`` / ``mae`` skip coordinate descent. coordinate_descent_smart_init\n"
    "is accepted for API parity with ClassificationQuorvexTree but ignored.";
const char* const kFitDoc =
    "Fit the routing tree. X is (n_samples, n_features) float32; y is float32 targets, 1-D (n_samples,) or 2-D "
    "(n_samples, n_outputs). Optional sample_weight is 1-D float32.";
const char* const kPredictDoc =
    "Predict targets for X. Returns (n_samples,) for a single output or (n_samples, n_outputs) for multi-output.";

}  // namespace

void registerRegression(py::module_& module) {
  py::class_<Wrapper> cls(module, "RegressionQuorvexTree");
  // Every parameter has a default, so the class can be created from Python with no arguments. A
  // new parameter needs a default too if that is to stay true.
  cls.def(py::init(&construct), py::arg("criterion") = "squared_error", py::arg("num_partitions") = 2u,
          py::arg("outer_min_leaf_size") = 1u, py::arg("outer_min_gain_split") = 1e-7, py::arg("outer_max_depth") = 0u,
          py::arg("outer_max_leaf_nodes") = 0u, py::arg("inner_min_leaf_size") = 1u,
          py::arg("inner_min_gain_split") = 1e-7, py::arg("inner_max_depth") = 0u,
          py::arg("inner_max_leaf_nodes") = 0u, py::arg("coordinate_descent_max_iters") = 10u,
          py::arg("coordinate_descent_patience") = 5u, py::arg("coordinate_descent_smart_init") = true,
          py::arg("random_state") = 42u, py::arg("max_features") = py::none(), py::arg("pairwise_candidates") = 0u,
          py::arg("pairwise_penalty") = 0.0, kConstructorDoc);

  // Whatever targetMatrixView returns is what fitWrapped stores as its target. That local lives
  // until the unlocked training call has returned, so an array held by the view outlives its use.
  // matrixOf must have an overload for the type returned here.
  defineFit<Wrapper>(cls, [](const py::array& y) { return targetMatrixView(y); }, kFitDoc);

  cls.def(
      "predict",
      [](const Wrapper& self, const py::array& X) {
        // Prediction fills a C++ matrix while the interpreter lock is released; the lambda must
        // therefore stay free of Python calls. Samples go in as a FloatMatrix, but the results are
        // double and stay so in the returned array.
        const arma::mat values = predictWrapped(
            self, "predict", X,
            [](const Tree& tree, const FloatMatrix& samples) { return tree.predict(samples); });
        // The lock is back by now, which creating the array requires. Flattening is what gives a
        // single-output model a result of shape (n_samples,) instead of (n_samples, 1).
        return NumpyArrayOf<double>(matrixToArray(values, /*flatten=*/true));
      },
      py::arg("X"), kPredictDoc);

  defineSizeProperties<Wrapper>(cls);
  defineFitStateProperties<Wrapper>(cls);
  // Like the other guarded properties, this fails at once if another thread is fitting the object.
  // The guard does not test whether the model has been fitted; that is left to the estimator's own
  // getter.
  defineGuardedProperty<Wrapper>(cls, "leaf_regression_stats",
                                 [](const Tree& tree) { return toList(tree.leafRegressionStats()); });
  // exportTree looks up this same vector by node position, so an index into the list is a position
  // among the nodes and not a running number of leaves.
  defineGuardedProperty<Wrapper>(cls, "leaf_num_samples",
                                 [](const Tree& tree) { return toList(tree.leafNumSamples()); });
  defineTreeExport<Wrapper>(cls);
  defineNoPickling<Wrapper>(cls);
}

}  // namespace qvx::bindings
