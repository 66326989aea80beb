// The Python class ClassificationQuorvexTree: constructor, fit, predict, predict_proba, the
// read-only properties and tree_export, in the order Python lists them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bindings/conversion.hpp"
#include "bindings/quorvex_tree_py.hpp"
#include "bindings/registration.hpp"

namespace qvx::bindings {

namespace {

using Wrapper = ClassificationQuorvexTreePy;
using Tree = ClassificationQuorvexTree;

// pybind11 pairs these parameters with the py::arg list in registerClassification by position
// alone. Many share the type UnsignedArg, so swapping two of them in one place still compiles and
// silently sends a keyword's value to the wrong setting; change both lists together.
std::unique_ptr<Wrapper> construct(const std::string& criterion, const py::object& numClasses,
                                   UnsignedArg numPartitions, UnsignedArg outerMinLeafSize,
                                   RealArg outerMinGainSplit, UnsignedArg outerMaxDepth, UnsignedArg outerMaxLeafNodes,
                                   UnsignedArg innerMinLeafSize, RealArg innerMinGainSplit, UnsignedArg innerMaxDepth,
                                   UnsignedArg innerMaxLeafNodes, UnsignedArg coordinateDescentMaxIters,
                                   UnsignedArg coordinateDescentPatience, bool coordinateDescentSmartInit,
                                   SeedArg randomState, const py::object& maxFeatures, UnsignedArg pairwiseCandidates,
                                   RealArg pairwisePenalty) {
  // The Python-side arguments are turned into plain C++ values before the estimator is built, so
  // an exception from a parser leaves no half-made object behind.
  const Criterion code = parseClassificationCriterion(criterion);
  FeatureSampler sampler = makeFeatureSampler(maxFeatures);
  std::vector<std::uint32_t> classCounts = parseNumClasses(numClasses);
  // growthLimits takes leaf size, gain, depth and leaf count in that order, once for the outer
  // level and once for the inner one. The class counts and the sampler are moved in and must not
  // be read afterwards.
  auto estimator = std::make_unique<ClassificationQuorvexTree>(
      code, std::move(classCounts), numPartitions.value,
      growthLimits(outerMinLeafSize, outerMinGainSplit, outerMaxDepth, outerMaxLeafNodes),
      growthLimits(innerMinLeafSize, innerMinGainSplit, innerMaxDepth, innerMaxLeafNodes),
      CoordinateDescentSettings{coordinateDescentMaxIters.value, coordinateDescentPatience.value,
                                coordinateDescentSmartInit},
      randomState.value, std::move(sampler), pairwiseCandidates.value, pairwisePenalty.value);
  // The wrapper receives the caller's text rather than the parsed code, because tree_export
  // reports the criterion from that text.
  return std::make_unique<Wrapper>(std::move(estimator), criterion);
}

const char* const kFitDoc =
    "Fit the routing tree. X is (n_samples, n_features) float32; y is uint class labels, 1-D (n_samples,) or 2-D "
    "(n_samples, n_outputs). Optional sample_weight is 1-D float32.";
const char* const kPredictDoc =
    "Predict class labels for X (shape (n_samples, n_features)). Returns (n_samples,) for a single output or "
    "(n_samples, n_outputs) for multi-output.";
const char* const kPredictProbaDoc =
    "Predict class probabilities for X. Single output: a (n_samples, n_classes) array. Multi-output: a list of such "
    "arrays, one per output.";

}  // namespace

void registerClassification(py::module_& module) {
  py::class_<Wrapper> cls(module, "ClassificationQuorvexTree");
  // num_classes has no default although criterion before it has one, so a caller who wants the
  // default "gini" must pass num_classes by keyword.
  cls.def(py::init(&construct), py::arg("criterion") = "gini", py::arg("num_classes"),
          py::arg("num_partitions") = 2u, py::arg("outer_min_leaf_size") = 1u, py::arg("outer_min_gain_split") = 1e-7,
          py::arg("outer_max_depth") = 0u, py::arg("outer_max_leaf_nodes") = 0u, py::arg("inner_min_leaf_size") = 1u,
          py::arg("inner_min_gain_split") = 1e-7, py::arg("inner_max_depth") = 0u,
          py::arg("inner_max_leaf_nodes") = 0u, py::arg("coordinate_descent_max_iters") = 10u,
          py::arg("coordinate_descent_patience") = 5u, py::arg("coordinate_descent_smart_init") = true,
          py::arg("random_state") = 42u, py::arg("max_features") = py::none(), py::arg("pairwise_candidates") = 0u,
          py::arg("pairwise_penalty") = 0.0);

  // fitWrapped calls labelMatrix while the interpreter lock is held and keeps its result in a
  // local until training returns.
  defineFit<Wrapper>(cls, labelMatrix, kFitDoc);

  cls.def(
      "predict",
      [](const Wrapper& self, const py::array& X) {
        // The inner lambda runs without the interpreter lock, so it must not create or touch
        // Python objects. Its result is held by value: once predictWrapped returns, the read guard
        // has ended and a new fit may rebuild the tree, but these labels no longer depend on it.
        const LabelMatrix labels = predictWrapped(
            self, "predict", X,
            [](const Tree& tree, const FloatMatrix& samples) { return tree.predict(samples); });
        return NumpyArrayOf<std::uint32_t>(matrixToArray(labels, /*flatten=*/true));
      },
      py::arg("X"), kPredictDoc);

  // The explicit return type is needed because one branch returns an array and the other a list,
  // and a lambda cannot deduce one type from both.
  cls.def(
      "predict_proba",
      [](const Wrapper& self, const py::array& X) -> py::object {
        const std::vector<arma::fmat> probabilities =
            predictWrapped(self, "predict_proba", X,
                           [](const Tree& tree, const FloatMatrix& samples) { return tree.predictProba(samples); });
        // The result's form follows the number of outputs: one matrix is returned bare, while
        // three give a list of three arrays. Flattening is off in both cases, so the class axis
        // stays even when there is a single output, unlike in predict.
        if (probabilities.size() == 1) return matrixToArray(probabilities.front(), /*flatten=*/false);
        py::list perOutput;
        for (const arma::fmat& output : probabilities) perOutput.append(matrixToArray(output, /*flatten=*/false));
        return perOutput;
      },
      py::arg("X"), kPredictProbaDoc);

  defineSizeProperties<Wrapper>(cls);
  // The list is built inside the read guard, so a fit in another thread cannot replace the counts
  // while they are being copied to Python.
  defineGuardedProperty<Wrapper>(cls, "classes_per_output",
                                 [](const Tree& tree) { return toList(tree.classesPerOutput()); });
  defineFitStateProperties<Wrapper>(cls);
  defineTreeExport<Wrapper>(cls);
  defineNoPickling<Wrapper>(cls);
}

}  // namespace qvx::bindings
